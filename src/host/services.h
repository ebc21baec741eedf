// The driver's side of the host services: result texts of the modem manager
// and the 4-byte raw value record that gate stores hand to the host.
#pragma once

#include <cstdint>

#include "zqvomc/host_services.h"

namespace zqv {

constexpr int kZqvmmTextSize = 30;

// Turns a modem-manager result code into its text (at most 29 characters)
// in `buffer`, which holds at least kZqvmmTextSize bytes; returns `buffer`.
const char* ZqvmmErrorText(int32_t code, char* buffer);

// The host's raw value record: a 32-bit float's bytes, or a 16-bit integer in
// bytes 2 and 3 (the upper half of the little-endian word).
int32_t RawFromFloat(float value);
int32_t RawFromInt16(int16_t value);

}  // namespace zqv
