// Load, warm start, end and line control of a driver instance.
#pragma once

#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqv {

// Request handlers, by request code.
int32_t LoadZqv(ZqvRequest* request);          // 1
int32_t WarmStart(ZqvRequest* request);        // 2
int32_t EndZqv(ZqvRequest* request);           // 11
int32_t CloseLine(ZqvRequest* request);        // 12
int32_t ReopenLine(ZqvRequest* request);       // 13
int32_t ChangeZqvParams(ZqvRequest* request);  // 15

}  // namespace zqv
