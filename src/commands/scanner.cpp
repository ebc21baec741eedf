#include "commands/scanner.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/hex.h"

namespace zqv {

namespace {

// Blank, or one of \t \n \v \f \r (9 to 13).
bool IsSpace(char c) { return Scanner::IsWhite(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word != '\0'; ++word, ++text) {
        if (Lower(*text) != *word) return false;
    }
    return true;
}

const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) ++p;
    return p;
}

// Sign and decimal digits at `p`; saturates at the 32-bit range.
std::size_t ParseInt(const char* p, int32_t* value) {
    const char* start = p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsDigit(*p)) return 0;
    int64_t n = 0;
    for (; IsDigit(*p); ++p) {
        if (n <= INT64_C(1) << 40) n = n * 10 + (*p - '0');
    }
    if (negative) n = -n;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    *value = static_cast<int32_t>(n);
    return static_cast<std::size_t>(p - start);
}

// Short plain decimals go straight to float. A decimal of at most seven
// digits is exactly a float or lies at least 3e-15 (relative) away from the
// midpoint between two floats; the product of its digits and the nearest
// double to 10^-n is off by at most 2.3e-16, so rounding that product to float
// gives the correctly rounded float, the one the general conversion below gives.
constexpr int kFloatDigits = 7;
constexpr double kInversePowersOfTen[kFloatDigits + 1] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};

// The length of the short plain decimal (sign, digits, point, no exponent)
// at `text`, and its value; 0 when there is none or it is longer.
std::size_t ParseShortDecimal(const char* text, float* value) {
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Unsigned arithmetic: a longer run of digits wraps harmlessly and is refused below.
    uint64_t mantissa = 0;
    const char* integer = p;
    for (; IsDigit(*p); ++p) mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    const auto integerDigits = p - integer;
    std::ptrdiff_t fractionDigits = 0;
    if (*p == '.') {
        const char* fraction = ++p;
        for (; IsDigit(*p); ++p) mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        fractionDigits = p - fraction;
    }
    const auto digits = integerDigits + fractionDigits;
    if (digits == 0 || digits > kFloatDigits || *p == 'e' || *p == 'E') return 0;
    const auto magnitude = static_cast<float>(static_cast<double>(mantissa) * kInversePowersOfTen[fractionDigits]);
    *value = negative ? -magnitude : magnitude;
    return static_cast<std::size_t>(p - text);
}

// The power of ten of the first significant digit of a decimal real in
// [begin, end) (digits, optional point, optional exponent), saturated.
int64_t DecimalExponent(const char* begin, const char* end) {
    int64_t position = 0;  // of the first significant digit, relative to the point
    bool found = false;
    bool afterPoint = false;
    int64_t integerDigits = 0;
    const char* p = begin;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            afterPoint = true;
            continue;
        }
        if (!found && *p != '0') {
            found = true;
            position = afterPoint ? position - 1 : 0;
        } else if (!found && afterPoint) {
            --position;
        }
        if (found && !afterPoint) ++integerDigits;
    }
    if (!found) return 0;
    int64_t exponent = integerDigits > 0 ? integerDigits - 1 : position;
    if (p < end) {
        int32_t e = 0;
        ParseInt(p + 1, &e);
        exponent += e;
    }
    return exponent;
}

// A decimal real (sign, digits, point, exponent; "inf", "infinity", "nan")
// at `text`, converted once, straight to T (float or double), rounded to
// nearest as strtof and strtod round. Beyond T's range: infinity when large,
// zero when tiny. Returns its length, 0 when no real starts there.
template <typename T>
std::size_t ParseRealAs(const char* text, T* value) {
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (StartsWithNoCase(p, "inf")) {
        p += StartsWithNoCase(p, "infinity") ? 8 : 3;
        *value = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
        return static_cast<std::size_t>(p - text);
    }
    if (StartsWithNoCase(p, "nan")) {
        *value = std::numeric_limits<T>::quiet_NaN();
        return static_cast<std::size_t>(p + 3 - text);
    }
    const char* digits = p;
    bool any = false;
    while (IsDigit(*p)) {
        ++p;
        any = true;
    }
    if (*p == '.') {
        ++p;
        while (IsDigit(*p)) {
            ++p;
            any = true;
        }
    }
    if (!any) return 0;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (IsDigit(*e)) {
            while (IsDigit(*e)) ++e;
            p = e;
        }
    }
    T magnitude = 0;
    const auto parsed = std::from_chars(digits, p, magnitude, std::chars_format::general);
    if (parsed.ec == std::errc::result_out_of_range) {
        magnitude = DecimalExponent(digits, p) < 0 ? T(0) : std::numeric_limits<T>::infinity();
    } else if (parsed.ec != std::errc()) {
        return 0;
    }
    *value = negative ? -magnitude : magnitude;
    return static_cast<std::size_t>(p - text);
}

}  // namespace

std::size_t ParseReal(const char* text, double* value) { return ParseRealAs(text, value); }

double TextToReal(const char* text) {
    double value = 0.0;
    return ParseReal(SkipSpace(text), &value) > 0 ? value : 0.0;
}

int32_t TextToInt(const char* text) {
    int32_t value = 0;
    return ParseInt(SkipSpace(text), &value) > 0 ? value : 0;
}

std::size_t FormatFixed6(double value, char* out, std::size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    const char* special = nullptr;
    if (std::isnan(value)) special = std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) special = value < 0 ? "-inf" : "inf";
    if (special != nullptr) {
        const std::size_t n = std::strlen(special);
        if (size <= n) return 0;
        std::memcpy(out, special, n + 1);
        return n;
    }
    const auto r = std::to_chars(out, out + size - 1, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) return 0;
    *r.ptr = '\0';
    return static_cast<std::size_t>(r.ptr - out);
}

int SkipEchoedName(Scanner& scan) {
    char name[kEchoedNameMax + 1];
    const int fields = scan.Space().Token(name, sizeof name) ? 1 : 0;
    scan.Space().Literal(',');
    return fields;
}

void CleanQuotes(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '"') *text = ' ';
    }
}

bool Scanner::Token(char* out, std::size_t size) {
    if (failed_) return false;
    const char* p = SkipSpace(at_);
    const char* start = p;
    while (*p != '\0' && !IsSpace(*p)) ++p;
    const auto n = static_cast<std::size_t>(p - start);
    if (n == 0 || n >= size) return Fail();
    std::memcpy(out, start, n);
    out[n] = '\0';
    at_ = p;
    return true;
}

bool Scanner::Int(int32_t* out) {
    if (failed_) return false;
    const char* p = SkipSpace(at_);
    const std::size_t n = ParseInt(p, out);
    if (n == 0) return Fail();
    at_ = p + n;
    return true;
}

bool Scanner::Float(float* out) {
    if (failed_) return false;
    const char* p = SkipSpace(at_);
    if (const std::size_t n = ParseShortDecimal(p, out); n > 0) {
        at_ = p + n;
        return true;
    }
    const std::size_t n = ParseRealAs(p, out);
    if (n == 0) return Fail();
    at_ = p + n;
    return true;
}

bool Scanner::Hex(uint32_t* out, int width) {
    if (failed_) return false;
    const char* p = SkipSpace(at_);
    uint64_t value = 0;
    const int n = ParseHex(p, width, UINT32_MAX, &value);
    if (n == 0) return Fail();
    *out = static_cast<uint32_t>(value);
    at_ = p + n;
    return true;
}

bool Scanner::Hex(uint64_t* out) {
    if (failed_) return false;
    const char* p = SkipSpace(at_);
    uint64_t value = 0;
    const int n = ParseHex(p, std::numeric_limits<int>::max(), UINT64_MAX, &value);
    if (n == 0) return Fail();
    *out = value;
    at_ = p + n;
    return true;
}

}  // namespace zqv
