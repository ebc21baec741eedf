// The driver's one reader of hexadecimal digits: the frame check of the link
// and the answer scanner of the commands both read through it. Digits only:
// no blanks, sign or "0x" prefix.
#pragma once

#include <cstdint>

namespace zqv {

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `width` hexadecimal digits at `p` into *value, which saturates at
// `limit`. Returns how many digits were read (0: none at `p`).
constexpr int ParseHex(const char* p, int width, uint64_t limit, uint64_t* value) {
    uint64_t n = 0;
    int count = 0;
    for (; count < width && HexDigit(p[count]) >= 0; ++count) {
        const auto digit = static_cast<uint64_t>(HexDigit(p[count]));
        n = n > (limit - digit) / 16 ? limit : n * 16 + digit;
    }
    *value = n;
    return count;
}

static_assert(HexDigit('f') == 15 && HexDigit('G') == -1);

}  // namespace zqv
