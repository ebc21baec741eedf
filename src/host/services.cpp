/*
 * Maps a modem-manager result code to its text by table position, writing the text into the
 * caller's buffer.
 */
#include "host/services.h"

#include <cstdio>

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
    // Codes 0 to 13 index the table; any other code is printed as unsigned, so -1 gives "rc
    // 4294967295".
    if (code >= 0 && code < kNamed) {
        std::snprintf(buffer, kZqvmmTextSize, "%s", kZqvmmTexts[code]);
    } else {
        std::snprintf(buffer, kZqvmmTextSize, "rc %u", static_cast<unsigned>(code));
    }
    return buffer;
}

}  // namespace zqv
