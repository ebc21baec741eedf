// Helpers shared by the station simulator's units: local time and strict,
// locale-independent number reading.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace omcsim::detail {

bool LocalTime(std::time_t t, std::tm& out);
// Local broken-down time to seconds (daylight saving decided by the library).
std::time_t MakeLocal(std::tm tm);
// "yy/mm/dd" and "hh:mm:ss" of a station time.
std::string DateText(std::time_t t);
std::string TimeText(std::time_t t);
// Reads "yy/mm/dd" (years 70..99 are 1970..1999, 00..69 are 2000..2069) and
// "hh:mm:ss" into a broken-down time; false when not exactly of that shape or
// out of range (the day is checked against the month).
bool ReadDate(std::string_view text, std::tm& tm);
bool ReadTime(std::string_view text, std::tm& tm);

std::string_view Trim(std::string_view text);
// The whole text (blanks around it allowed) as a number of that type.
std::optional<long long> ReadInt(std::string_view text);
std::optional<double> ReadDouble(std::string_view text);
std::optional<uint64_t> ReadHex(std::string_view text);
std::string Hex(uint64_t value);  // at least four upper-case digits
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace omcsim::detail
