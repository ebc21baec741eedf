// The station clock: time and date read and set as bare HH:MM:SS and
// YY/MM/DD texts, and compared with the PC clock.
#pragma once

#include <cstdint>

#include "commands/exchange.h"

namespace zqv {

constexpr int kClockTextSize = 9;  // eight characters and a NUL

int GetTime(GateCall* call, char* time);        // 0, 1 or 2
int SetTime(GateCall* call, const char* time);  // 0, 1 or 2
int GetDate(GateCall* call, char* date);        // 0, 1 or 2
int SetDate(GateCall* call, const char* date);  // 0, 1 or 2

int CheckTimeString(const char* text);  // 1 valid HH:MM:SS, else 0
int CheckDateString(const char* text);  // 1 valid YY/MM/DD, else 0

// Seconds between the station's time of day and the PC's, the shorter way
// round the clock (so 23:59:50 and 00:00:05 are 15 seconds apart).
int32_t TimeDifference(const char* stationTime);
// 1 when the station's date is the PC's local date (year of the century).
int SameDate(const char* stationDate);

}  // namespace zqv
