// The station session: echo off, station name and address, entering and
// leaving the station's system, and the login that strings them together.
#pragma once

#include <cstdint>

#include "commands/exchange.h"
#include "core/context.h"

namespace zqv {

constexpr int kEchoOffMaxFrames = 50;  // frames read while waiting for the echo-off answer

// Breaks into the station and switches its echo off, in up to seven tries.
// When none got the confirmation, the last try's result: kNoAnswer when its
// answer did not come, the failing reception's result, or kRefused when the
// station kept sending without ever confirming.
CommandResult SetEchoOff(DriverContext* context, uint16_t station);
// Reads the station's name and address (proof of a well-formed answer).
CommandResult GetStationNameAddress(DriverContext* context, uint16_t station);
// Enters the station's system with its password: true when access was granted.
bool EnterSystem(DriverContext* context, uint16_t station);
// Sends the exit-system command to a station; no answer is read. Always true.
bool ExitSystem(DriverContext* context, uint16_t station);
// Echo off, name and address, password; true when the session is open.
bool StationLogin(DriverContext* context, uint16_t station);

}  // namespace zqv
