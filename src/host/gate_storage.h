// Operations on host gates: store a value into a gate named by its address,
// with or without a time stamp, force a log entry, read a gate's value back
// into a read request, and raise or end operator alerts.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/context.h"

namespace zqv {

// True when stored; a failure is logged.
bool StoreGateValue(DriverContext* context, const char* address, int32_t raw);
// As StoreGateValue, with the record's own local time.
bool StoreGateValueAt(DriverContext* context, const char* address, int32_t raw, std::tm* time);
// Appends an entry to the gate's log at the given local time; true when logged.
bool ForceGateLog(DriverContext* context, const char* address, int32_t raw, std::tm* time);
// The host's time of a local broken-down time (mktime's conversion; -1 when
// it fails or the host's 32 bits cannot hold it), and the two stores with a
// time converted once, for callers that store many values of one moment.
int32_t HostTimeOf(std::tm* time);
bool StoreGateValueAtTime(DriverContext* context, const char* address, int32_t raw, int32_t hostTime);
bool ForceGateLogAtTime(DriverContext* context, const char* address, int32_t raw, int32_t hostTime);
// Places the gate's database value into the request's value area; false
// when it could not.
bool GetGateValFromDatabase(ZqvRequest* request);
// Host status word, 0 = raised / ended.
uint16_t StartAlert(ZqvRequest* request, const char* text, int32_t* alertId);
uint16_t EndAlert(ZqvRequest* request, int32_t* alertId);

// Integer part (toward zero) of a gate value cut to 16 bits; 0 for NaN,
// infinities and values beyond a 64-bit integer.
int16_t TruncateToInt16(double value);
// A gate value as a 32-bit float; infinity of its sign beyond the float range.
float ToFloat(double value);

}  // namespace zqv
