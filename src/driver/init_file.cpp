/*
 * Reads the instance's initialisation file and applies each line to the driver context.
 * ReadInitFile opens the file named by the context's ZQV number and pulls lines through
 * ReadInitLine, which drops blanks and control bytes; ApplyLine matches a password line first,
 * then upper-cases the line and picks the TIMEDIFF=, MODEM, COMM_TIMEOUT or IFG= handler, each of
 * which checks its value and logs. A bad line is logged and skipped.
 */
#include "driver/init_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr int kFileNameSize = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// An unsigned decimal number at `text`, as a 32-bit conversion reads it
// (saturating instead of overflowing). False when no digit is there.
bool ReadUnsigned(const char* text, uint32_t* value) {
    if (!IsDigit(*text)) return false;
    uint64_t n = 0;
    for (; IsDigit(*text); ++text) {
        n = n * 10 + static_cast<uint64_t>(*text - '0');
        // Pinning n just above UINT32_MAX keeps n * 10 + 9 well inside 64 bits however many digits
        // follow; "5000000000" ends as UINT32_MAX.
        if (n > UINT32_MAX) n = UINT32_MAX + uint64_t{1};  // saturate, keep reading
    }
    *value = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    return true;
}

// A decimal number with an optional sign, in 32 bits (saturating).
bool ReadSigned(const char* text, int32_t* value) {
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t magnitude = 0;
    if (!ReadUnsigned(text, &magnitude)) return false;
    // Negating in 64 bits lets any magnitude clamp: "-4294967295" gives INT32_MIN, "3000000000"
    // gives INT32_MAX.
    const int64_t n = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    *value = n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n));
    return true;
}

void ApplyPassword(DriverContext* context, const char* line, const char* file) {
    const char* key = std::strstr(line, "PASSWORD=");
    const char* password = line + 3 + std::strlen("PASSWORD=");
    // The key must follow exactly three leading characters, e.g. "012PASSWORD=AB12" gives station
    // 12 and password "AB12"; anywhere else the length stays 0 and the line is refused.
    const std::size_t length = key == line + 3 ? std::strlen(password) : 0;
    bool valid = key == line + 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && length >= 1 &&
                 length <= 6;
    for (std::size_t i = 0; valid && i < length; ++i) valid = IsAsciiAlnum(password[i]);
    if (!valid) {
        err(ZQV_LOG_OPER, "ZQVOMC: Password line %s in init file %s is illegal", line, file);
        return;
    }
    const int station = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Copies the terminating NUL too, at most seven bytes for a six-character password.
    std::memcpy(context->passwords[station], password, length + 1);
    err(ZQV_LOG_DIAG, "ZQVOMC: ZQV %d. Password set to %s", context->zqvNumber, context->passwords[station]);
}

void ApplyTimeDiff(DriverContext* context, const char* line, const char* file) {
    const char* digits = line + std::strlen("TIMEDIFF=");
    // An empty value passes this loop and is refused by the missing-or-zero check below.
    for (const char* p = digits; *p != '\0'; ++p) {
        if (!IsDigit(*p)) {
            err(ZQV_LOG_OPER, "ZQVOMC: Time Diff %s in init file %s is illegal", line, file);
            return;
        }
    }
    uint32_t value = 0;
    if (!ReadUnsigned(digits, &value) || value == 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Invalid Time difference value in file %s", file);
        return;
    }
    // ApplyLine passes only lines of at most 13 characters, so at most four digits reach here and
    // 9999 fits 16 bits.
    context->timeDiffLimit = static_cast<uint16_t>(value);  // at most four digits
    err(ZQV_LOG_OPER, "ZQVOMC: ZQV %d. Time difference set set to %d", context->zqvNumber,
        static_cast<int>(context->timeDiffLimit));
}

void ApplyCommTimeout(DriverContext* context, const char* line, std::size_t length) {
    // The 13th character (normally "=") is skipped whatever it is.
    constexpr std::size_t kNumberAt = 13;
    uint32_t value = 0;
    // E.g. "COMM_TIMEOUT=30" is 15 characters; the number starts at offset 13 and reads 30, stored
    // below as 3000.
    if (length <= kNumberAt || !ReadUnsigned(line + kNumberAt, &value)) {
        err(ZQV_LOG_OPER, "ZQVOMC: Illegal COMMS_TIMEOUT line in Init file");
        return;
    }
    const auto seconds = static_cast<uint16_t>(value);
    if (seconds < 1 || seconds > 60) {
        err(ZQV_LOG_OPER, "ZQVOMC: COMM_TIMEOUT in seconds, %u illegal value", static_cast<unsigned>(seconds));
        return;
    }
    err(ZQV_LOG_OPER, "ZQVOMC: Setting Comms timeout to %d", static_cast<int>(seconds));
    context->commTimeout = seconds * 100;
}

void ApplyInterFrameGap(DriverContext* context, const char* line, const char* file) {
    int32_t value = 0;
    const bool read = ReadSigned(line + std::strlen("IFG="), &value);
    // A negative value wraps to a large 16-bit number, e.g. -1 to 65535, and fails the 50 to 1000
    // range.
    const auto gap = static_cast<uint16_t>(static_cast<uint32_t>(value));
    if (!read || gap < 50 || gap > 1000) {
        err(ZQV_LOG_OPER, "ZQVOMC: File %s. Illegal IFG line %s", file, line);
        return;
    }
    context->interFrameGap = gap;
    err(ZQV_LOG_OPER, "ZQVOMC: ZQV %d. IFG is set to %d", context->zqvNumber, static_cast<int>(gap));
}

void ApplyLine(DriverContext* context, char* line, std::size_t length, const char* file) {
    // Matched before upper-casing so the password keeps its case; the key itself is found only in
    // upper case.
    if (std::strstr(line, "PASSWORD=") != nullptr) {
        ApplyPassword(context, line, file);
        return;
    }
    // The other keys are thereby matched in any case: "modem" is taken as MODEM.
    for (char* p = line; *p != '\0'; ++p) *p = ToUpper(*p);
    // The limit admits "TIMEDIFF=" plus at most four characters.
    if (StartsWith(line, "TIMEDIFF=") && length <= 13) {
        ApplyTimeDiff(context, line, file);
    } else if (std::strcmp(line, "MODEM") == 0) {
        context->modemMode = 1;
        err(ZQV_LOG_OPER, "ZQVOMC: Driver is set to work with a Modem");
    } else if (StartsWith(line, "COMM_TIMEOUT")) {
        ApplyCommTimeout(context, line, length);
    } else if (StartsWith(line, "IFG=") && length <= 9) {
        // Reached only for "IFG=" plus at most five characters.
        ApplyInterFrameGap(context, line, file);
    } else {
        err(ZQV_LOG_OPER, "ZQVOMC: Line %s in init file %s is illegal", line, file);
    }
}

}  // namespace

// The file is read in binary mode on every system, so that its bytes mean
// the same everywhere: CR LF, a lone CR and a lone LF each end one line, and
// a Ctrl-Z ends the file, as the host's text mode always had it.
constexpr int kEndOfFileMark = 0x1A;

int ReadInitLine(std::FILE* file, char* buffer, int limit, int* count) {
    int kept = 0;
    while (kept < limit) {
        const int c = std::fgetc(file);
        if (c == kEndOfFileMark) {
            // Left to be read again: every later line is empty, which ends the file.
            std::ungetc(c, file);
            break;
        }
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            // A carriage return and a line feed behind it are one line end.
            const int next = std::fgetc(file);
            if (next != '\n' && next != EOF) std::ungetc(next, file);
            break;
        }
        // The signed test drops spaces, tabs, control bytes and bytes from 0x80 up, so "timediff =
        // 30" is kept as "timediff=30".
        if (static_cast<signed char>(c) > 0x20) buffer[kept++] = static_cast<char>(c);
    }
    buffer[kept] = '\0';
    *count = kept;
    return kept > 0 ? 1 : 0;
}

bool ReadInitFile(DriverContext* context) {
    char file[kFileNameSize];
    // The %.2d pads to two digits: ZQV 5 opens zqvOMC05.int.
    std::snprintf(file, sizeof file, "zqvOMC%.2d.int", static_cast<int>(context->zqvNumber));
    std::FILE* f = std::fopen(file, "rb");
    if (f == nullptr) {
        err(ZQV_LOG_OPER, "ZqvOMC: File %s not found !", file);
        return false;
    }
    char line[kInitLineLimit + 1];
    for (int n = 0; n < kInitMaxLines; ++n) {
        std::memset(line, 0, sizeof line);
        int count = 0;
        // An empty or all-blank line ends the reading like the end of the file; later lines are
        // not applied.
        if (ReadInitLine(f, line, kInitLineLimit, &count) == 0) break;
        ApplyLine(context, line, static_cast<std::size_t>(count), file);
    }
    std::fclose(f);
    // True once opened, even when every line was illegal.
    return true;
}

}  // namespace zqv
