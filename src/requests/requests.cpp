// Read and write requests of the host's gates.
#include "driver/context.h"
#include "driver/handlers.h"

namespace zqv {

int32_t ReadGate(ZqvRequest*) { return ZQV_FAILED; }
int32_t WriteGate(ZqvRequest*) { return ZQV_FAILED; }

}  // namespace zqv
