// Draining a port's input, built on the port operations of the seam alone,
// so that every system's implementation drains alike.
#pragma once

#include "platform/platform.h"

namespace zqv {

// Reads and discards in chunks of 512 bytes for as long as a read returns a
// full chunk, with the 50 ms purge time-out, then restores the previous
// time-out. Returns the last read's port result.
PortResult DrainInput(PortHandle handle);

}  // namespace zqv
