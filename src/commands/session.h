// The station session: echo off, station name and address, entering and
// leaving the station's system, and the login that strings them together.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zqv {

constexpr int kEchoOffMaxFrames = 50;  // frames read while waiting for the echo-off answer

// Breaks into the station and switches its echo off. 0 success; 2 when seven
// tries got no answer; otherwise the failing reception's result, or 1 when
// the station kept sending without ever confirming.
int SetEchoOff(DriverContext* context, uint16_t station);
// Reads the station's name and address (proof of a well-formed answer). 0, 1 or 2.
int GetStationNameAddress(DriverContext* context, uint16_t station);
// Enters the station's system with its password: 1 access granted, 0 not.
int EnterSystem(DriverContext* context, uint16_t station);
// Sends the exit-system command to a station; no answer is read. Always 1.
int ExitSystem(DriverContext* context, uint16_t station);
// Echo off, name and address, password; 1 when the session is open, else 0.
int StationLogin(DriverContext* context, uint16_t station);

}  // namespace zqv
