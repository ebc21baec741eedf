// CRC, frames, number texts, the random source and fault names.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "omcsim.h"

namespace omcsim {

namespace {

// Builds an MSB-first lookup table: each entry is its index shifted into the high byte and run
// through eight shift steps, XORing 0x1021 whenever the top bit falls out.
constexpr std::array<uint16_t, 256> BuildTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) != 0 ? (reg << 1) ^ 0x1021u : reg << 1;
        table[i] = static_cast<uint16_t>(reg);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = BuildTable();

// A 16-bit value always gives exactly four uppercase, zero-padded hex digits, e.g. 0x0A3 gives
// 00A3.
std::string CrcText(uint16_t crc) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.4X", static_cast<unsigned>(crc));
    return digits;
}

}  // namespace

// Shifts the register one byte left, XORs in the table entry for its old high byte, then XORs the
// new byte into the low byte.
uint16_t UpdateCrc(uint8_t byte, uint16_t reg) {
    return static_cast<uint16_t>(kTable[reg >> 8] ^ static_cast<uint16_t>(reg << 8) ^ byte);
}

// Starts from 0 with no final XOR; an empty text gives 0.
uint16_t Crc(std::string_view text) {
    uint16_t reg = 0;
    for (char c : text) reg = UpdateCrc(static_cast<uint8_t>(c), reg);
    return reg;
}

// The payload, then its CRC as four hex digits, then a carriage return.
std::string Frame(std::string_view payload) {
    std::string frame(payload);
    frame += CrcText(Crc(payload));
    frame += '\r';
    return frame;
}

std::string Request(std::string_view command) { return Frame(command); }

// to_chars without a format gives the shortest text that reads back as the same double; "0" only
// if the buffer is too small.
std::string FormatCompact(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

// Marks whole numbers as reals: 5 becomes 5.0, while 1e+20 and 2.5 stay as they are. NaN and
// infinities are left unchanged.
std::string FormatReal(double value) {
    std::string text = FormatCompact(value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

ConfigError::ConfigError(int line, const std::string& message)
    : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + message : message), line_(line) {}

uint64_t Random::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Bound 0 gives 0 instead of dividing by zero.
uint64_t Random::Below(uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }

// Keeps the top 53 bits of Next and scales them into [0, 1); 1.0 is never returned.
double Random::Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

namespace {

struct FaultNameEntry {
    FaultKind kind;
    const char* name;
};

constexpr FaultNameEntry kFaultNames[] = {
    {FaultKind::kNone, "none"},         {FaultKind::kCorruptCrc, "crc"},   {FaultKind::kDropChars, "drop"},
    {FaultKind::kAddChars, "add"},      {FaultKind::kErrorAnswer, "error"}, {FaultKind::kSilent, "silent"},
    {FaultKind::kLineFeeds, "lf"},      {FaultKind::kPromptOnly, "prompt"}, {FaultKind::kCutShort, "cut"},
    {FaultKind::kMissingPrompt, "noprompt"}, {FaultKind::kSlow, "slow"},
};

}  // namespace

// A kind that is not in the table gives "?".
const char* FaultName(FaultKind kind) {
    for (const auto& entry : kFaultNames)
        if (entry.kind == kind) return entry.name;
    return "?";
}

// Splits from the right: the frame after the last '#', then the command after '@', then the number
// after ':'. Example: "error:5@RD#3" gives frame 3, command RD, kind error and errorNumber 5.
// Without a number, slow gets 20 ms and lf a count of 0.
Fault ParseFault(std::string_view text) {
    Fault fault;
    text = detail::Trim(text);
    if (auto hash = text.rfind('#'); hash != std::string_view::npos) {
        auto frame = detail::ReadInt(text.substr(hash + 1));
        if (!frame || *frame < 0 || *frame > 100000) throw ConfigError(0, "bad frame number in fault: " + std::string(text));
        fault.frame = static_cast<int>(*frame);
        text = text.substr(0, hash);
    }
    if (auto at = text.find('@'); at != std::string_view::npos) {
        fault.command = std::string(detail::Trim(text.substr(at + 1)));
        text = text.substr(0, at);
    }
    std::optional<long long> number;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        number = detail::ReadInt(text.substr(colon + 1));
        if (!number || *number < 0 || *number > 1000000) throw ConfigError(0, "bad number in fault: " + std::string(text));
        text = text.substr(0, colon);
    }
    text = detail::Trim(text);
    bool known = false;
    for (const auto& entry : kFaultNames) {
        if (text == entry.name) {
            fault.kind = entry.kind;
            known = true;
        }
    }
    if (!known) throw ConfigError(0, "unknown fault: " + std::string(text));
    if (number) {
        switch (fault.kind) {
            case FaultKind::kErrorAnswer: fault.errorNumber = static_cast<int>(*number); break;
            case FaultKind::kSlow: fault.delayMs = static_cast<uint32_t>(*number); break;
            default: fault.count = static_cast<int>(*number); break;
        }
    } else if (fault.kind == FaultKind::kSlow) {
        fault.delayMs = 20;
    } else if (fault.kind == FaultKind::kLineFeeds) {
        fault.count = 0;
    }
    return fault;
}

namespace detail {

// Uses the thread-safe variant of each platform.
bool LocalTime(std::time_t t, std::tm& out) {
#if defined(_WIN32)
    return localtime_s(&out, &t) == 0;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

// tm is a copy, and tm_isdst -1 lets mktime decide whether daylight saving applies.
std::time_t MakeLocal(std::tm tm) {
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The two-step modulo keeps two digits even for a negative tm_year; 2024 gives 24. A time that
// cannot be converted gives 00/01/01.
std::string DateText(std::time_t t) {
    std::tm tm{};
    if (!LocalTime(t, tm)) return "00/01/01";
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d", (tm.tm_year % 100 + 100) % 100, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string TimeText(std::time_t t) {
    std::tm tm{};
    if (!LocalTime(t, tm)) return "00:00:00";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

namespace {

// Takes exactly eight characters with the separator at positions 2 and 5, each pair being two
// decimal digits.
bool ReadTriple(std::string_view text, char separator, int (&parts)[3]) {
    if (text.size() != 8 || text[2] != separator || text[5] != separator) return false;
    for (int i = 0; i < 3; ++i) {
        const char a = text[static_cast<std::size_t>(i) * 3];
        const char b = text[static_cast<std::size_t>(i) * 3 + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        parts[i] = (a - '0') * 10 + (b - '0');
    }
    return true;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Years below 70 count as 20xx and the rest as 19xx, so 24/02/29 is accepted as a leap day. Only
// the year, month and day fields of tm are set.
bool ReadDate(std::string_view text, std::tm& tm) {
    int p[3];
    if (!ReadTriple(text, '/', p)) return false;
    const int year = p[0] < 70 ? 2000 + p[0] : 1900 + p[0];
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (p[1] < 1 || p[1] > 12 || p[2] < 1) return false;
    const int days = kDays[p[1] - 1] + (p[1] == 2 && LeapYear(year) ? 1 : 0);
    if (p[2] > days) return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = p[1] - 1;
    tm.tm_mday = p[2];
    return true;
}

// Sets only the hour, minute and second fields of tm.
bool ReadTime(std::string_view text, std::tm& tm) {
    int p[3];
    if (!ReadTriple(text, ':', p)) return false;
    if (p[0] > 23 || p[1] > 59 || p[2] > 59) return false;
    tm.tm_hour = p[0];
    tm.tm_min = p[1];
    tm.tm_sec = p[2];
    return true;
}

// Strips spaces and tabs at both ends, and carriage returns only at the end.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// from_chars rejects a leading '+', so one is dropped first. Trailing characters or overflow give
// nullopt.
std::optional<long long> ReadInt(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Values that are not finite are refused as well.
std::optional<double> ReadDouble(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// No 0x prefix or sign is accepted.
std::optional<uint64_t> ReadHex(std::string_view text) {
    text = Trim(text);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Pads to at least four uppercase hex digits; larger values get more digits.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%.4llX", static_cast<unsigned long long>(value));
    return text;
}

// Folds only ASCII a to z to upper case.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace detail
}  // namespace omcsim
