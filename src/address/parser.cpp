// Gate address parser.
#include "driver/context.h"
#include "driver/handlers.h"

namespace zqv {

int32_t ParseAddress(ZqvRequest*) { return ZQV_FAILED; }
int32_t ParseBlock(ZqvRequest*) { return ZQV_FAILED; }

}  // namespace zqv
