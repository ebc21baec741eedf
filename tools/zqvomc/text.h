// Text helpers: numbers written and read without regard to the process
// locale, escaped bytes, and time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zqvomc {

// The shortest text that reads back to the same number, with "." decimals.
std::string FormatFloat(float value);
std::string FormatDouble(double value);
std::string FormatInt(long long value);
// A number of at least `width` digits, with leading zeros ("012").
std::string ZeroPadded(long long value, std::size_t width);

// A whole text as a number ("+" and surrounding blanks allowed); nullopt
// when anything else is in it.
std::optional<double> ParseReal(std::string_view text);
std::optional<long long> ParseInteger(std::string_view text);

// Printable ASCII as it is; \r, \n, \t, \\ and \xNN for everything else.
std::string Escape(std::string_view bytes);

// A name (a file, a port) as messages show it: as it is, or escaped when it
// holds a control character (backslashes in a Windows path stay single).
std::string ShownName(const std::string& name);

// "2024-05-01T12:30:00Z".
std::string Rfc3339Utc(std::time_t time);
// Local wall-clock time "HH:MM:SS.mmm" of now.
std::string ClockStamp();
// Local "HH:MM:SS" and "YY/MM/DD" of a time, as the station writes them.
std::string StationTimeText(std::time_t time);
std::string StationDateText(std::time_t time);

std::string Trim(std::string_view text);
std::string Upper(std::string_view text);
// Pads or keeps `text` to at least `width` characters (left aligned).
std::string Pad(const std::string& text, std::size_t width);

// Milliseconds of a steady clock, for durations.
int64_t SteadyMs();

}  // namespace zqvomc
