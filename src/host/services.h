// The driver's side of the host services: result texts of the modem manager.
#pragma once

#include <cstdint>

#include "zqvomc/host_services.h"

namespace zqv {

constexpr int kZqvmmTextSize = 30;

// Turns a modem-manager result code into its text (at most 29 characters)
// in `buffer`, which holds at least kZqvmmTextSize bytes; returns `buffer`.
const char* ZqvmmErrorText(int32_t code, char* buffer);

}  // namespace zqv
