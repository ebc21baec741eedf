/*
 * Writes and reads numbers with std::to_chars and from_chars, which do not depend on the locale,
 * escapes bytes for messages, and builds UTC and local time stamps. ToChars backs every number
 * writer. NumberText trims the text before both parsers. TwoDigits pads each time field. The local
 * stamps use localtime_r, so they follow the process's TZ setting.
 */
#include "text.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace zqvomc {

namespace {

// For floating point, to_chars writes the shortest text that reads back to the same value. Any
// to_chars error gives "?" instead of an exception.
template <typename T>
std::string ToChars(T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc()) return "?";
    return std::string(buffer, result.ptr);
}

// The text without blanks around it and without a leading "+".
std::string_view NumberText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The '+' is dropped only when no '-' follows it. "+-5" keeps its '+', and from_chars, which
    // takes no '+', refuses the text instead of reading -5. A lone "+" also stays and is refused.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

// Keeps the absolute value of the last two digits and pads values below 10. For example, 7 gives
// "07", 2024 gives "24" and -3 gives "03".
std::string TwoDigits(int value) {
    const int v = value % 100 < 0 ? -(value % 100) : value % 100;
    const std::string text = ToChars(v);
    return v < 10 ? "0" + text : text;
}

}  // namespace

std::string FormatFloat(float value) { return ToChars(value); }
std::string FormatDouble(double value) { return ToChars(value); }
std::string FormatInt(long long value) { return ToChars(value); }

// Text at least `width` long is returned unchanged. For example, 7 with width 3 gives "007", and
// 12345 with width 3 gives "12345".
std::string ZeroPadded(long long value, std::size_t width) {
    const std::string digits = ToChars(value);
    return digits.size() >= width ? digits : std::string(width - digits.size(), '0') + digits;
}

std::optional<double> ParseReal(std::string_view text) {
    text = NumberText(text);
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // A parse fails on empty text, on a from_chars error (including out of range) or on any unread
    // trailing character. " +12 " gives 12, and "12x" gives nullopt.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<long long> ParseInteger(std::string_view text) {
    text = NumberText(text);
    long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string Escape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The switch is on the plain char, but the default branch tests the unsigned byte. Bytes
        // from 0x80 up therefore become hex: 0xE9 gives "\xE9".
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte >= 0x20 && byte < 0x7F) {
                    out += c;
                } else {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                }
        }
    }
    return out;
}

// Only bytes below 0x20 and 0x7F trigger escaping. Bytes from 0x80 up pass unchanged. Once
// escaping is triggered, every backslash in the name is doubled.
std::string ShownName(const std::string& name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return Escape(name);
    }
    return name;
}

std::string Rfc3339Utc(std::time_t time) {
    std::tm tm{};
    if (gmtime_r(&time, &tm) == nullptr) return "?";
    // The year is written unpadded from tm_year + 1900. Each other field is padded to two digits.
    return ToChars(tm.tm_year + 1900) + "-" + TwoDigits(tm.tm_mon + 1) + "-" + TwoDigits(tm.tm_mday) + "T" +
           TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec) + "Z";
}

std::string ClockStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The fraction of the current second, taken from the same `now` as the seconds so the two
    // agree. For example, 45 ms becomes "045".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    const std::string millis = ZeroPadded(static_cast<long long>(ms), 3);
    return TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec) + "." + millis;
}

std::string StationTimeText(std::time_t time) {
    std::tm tm{};
    localtime_r(&time, &tm);
    return TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec);
}

std::string StationDateText(std::time_t time) {
    std::tm tm{};
    localtime_r(&time, &tm);
    // tm_year counts years since 1900. TwoDigits keeps its last two digits, so 2024 (tm_year 124)
    // gives "24".
    return TwoDigits(tm.tm_year) + "/" + TwoDigits(tm.tm_mon + 1) + "/" + TwoDigits(tm.tm_mday);
}

// Unlike NumberText, this also strips '\r', so a CRLF line loses its carriage return.
std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Changes only the ASCII letters a to z. Every other byte stays as it is.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string Pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A steady clock does not jump when the wall clock is set, so differences between two calls stay
// valid durations.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zqvomc
