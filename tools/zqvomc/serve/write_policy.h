// When a write is made: the value taken from its payload, the range its gate
// may carry in the config (checked before the line is asked), and the time
// by which its line must start it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"

namespace zqvomc::serve {

// The value of a write's payload: `20` or `{"value": 20}` (a text value as a
// JSON string). False, and why, for anything else.
bool WriteValueOfPayload(std::string_view payload, std::string* value, std::string* error);

// Empty when `value` may be written to `address` of `station`; else why not
// (a gate with a range takes finite numbers inside it only).
std::string CheckWriteLimit(const StationConfig& station, std::string_view address, const std::string& value);

// The station config whose `writable` names `address` (upper case), or
// nullptr.
const StationConfig* WritableStation(const Config& config, std::string_view address);

// The steady clock in milliseconds: the time base of write deadlines.
int64_t SteadyMs();

}  // namespace zqvomc::serve
