// The request table: which handler ZqvMain dispatches a request code to.
// Each handler is declared in the header of the unit that defines it.
#pragma once

#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqv {

using RequestHandler = int32_t (*)(ZqvRequest* request);

// The handler for a request code, or null when the code has none.
RequestHandler HandlerFor(int32_t requestCode);

}  // namespace zqv
