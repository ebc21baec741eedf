// Read and write requests: a gate's value from or to its station, connection
// control and alarm scans in modem mode.
#pragma once

#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqv {

// Request handlers (request codes 5 and 6, 7 and 10).
int32_t ReadGate(ZqvRequest* request);
int32_t WriteGate(ZqvRequest* request);

}  // namespace zqv
