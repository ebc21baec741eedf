// The system's own handle behind an open port: the descriptor on POSIX, the
// HANDLE on Windows. Only for tests that act on the device behind the
// port's back; the driver never uses it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zqv {

// The handle, or -1 (INVALID_HANDLE_VALUE) when the port holds none.
intptr_t NativePortHandle(PortHandle handle);

}  // namespace zqv
