// Load, warm start, end and line control of a driver instance.
#include "driver/context.h"
#include "driver/handlers.h"

namespace zqv {

int32_t LoadZqv(ZqvRequest*) { return ZQV_FAILED; }
int32_t WarmStart(ZqvRequest*) { return ZQV_FAILED; }
int32_t EndZqv(ZqvRequest*) { return ZQV_FAILED; }
int32_t CloseLine(ZqvRequest*) { return ZQV_FAILED; }
int32_t ReopenLine(ZqvRequest*) { return ZQV_FAILED; }
int32_t ChangeZqvParams(ZqvRequest*) { return ZQV_FAILED; }

}  // namespace zqv
