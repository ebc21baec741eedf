// The station clock: time and date read and set as bare HH:MM:SS and
// YY/MM/DD texts, and compared with the PC clock.
#pragma once

#include <cstdint>

#include "commands/exchange.h"

namespace zqv {

constexpr int kClockTextSize = 9;  // eight characters and a NUL

CommandResult GetTime(GateCall* call, char* time);
CommandResult SetTime(GateCall* call, const char* time);
CommandResult GetDate(GateCall* call, char* date);
CommandResult SetDate(GateCall* call, const char* date);

bool CheckTimeString(const char* text);  // a valid HH:MM:SS
bool CheckDateString(const char* text);  // a valid YY/MM/DD

// Seconds between the station's time of day and the PC's, the shorter way
// round the clock (so 23:59:50 and 00:00:05 are 15 seconds apart).
int32_t TimeDifference(const char* stationTime);
// Whether the station's date is the PC's local date (year of the century).
bool SameDate(const char* stationDate);

}  // namespace zqv
