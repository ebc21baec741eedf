// History retrieval: a station's logged history buffers into the gates.
#pragma once

#include "commands/exchange.h"

namespace zqv {

// Retrieves the history buffer that the gate's address names. 0, 1 or 2.
int RetrieveHistory(GateCall* call);

}  // namespace zqv
