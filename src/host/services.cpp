#include "host/services.h"

#include <cstdio>
#include <cstring>

namespace zqv {

namespace {
constexpr const char* kZqvmmTexts[] = {
    "no error",          "TEMP_ERROR",       "RECOVERY_ERROR",       "writing error",   "modem not responding",
    "not initialised",   "conn. broken",     "ill. conn. reference", "ZQVMM terminated", "comm. error",
    "illegal dialref",   "no free modem",    "connection timeout",   "no free connection",
};
}  // namespace

const char* ZqvmmErrorText(int32_t code, char* buffer) {
    constexpr int32_t kNamed = static_cast<int32_t>(sizeof kZqvmmTexts / sizeof kZqvmmTexts[0]);
    if (code >= 0 && code < kNamed) {
        std::snprintf(buffer, kZqvmmTextSize, "%s", kZqvmmTexts[code]);
    } else {
        std::snprintf(buffer, kZqvmmTextSize, "rc %u", static_cast<unsigned>(code));
    }
    return buffer;
}

int32_t RawFromFloat(float value) {
    int32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

int32_t RawFromInt16(int16_t value) {
    const uint32_t word = static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16;
    return static_cast<int32_t>(word);
}

}  // namespace zqv
