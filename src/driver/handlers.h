// The request handlers that ZqvMain dispatches to, by request code.
#pragma once

#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqv {

using RequestHandler = int32_t (*)(ZqvRequest* request);

int32_t LoadZqv(ZqvRequest* request);          // 1
int32_t WarmStart(ZqvRequest* request);        // 2
int32_t ParseAddress(ZqvRequest* request);     // 3
int32_t ParseBlock(ZqvRequest* request);       // 4
int32_t ReadGate(ZqvRequest* request);         // 5, 6
int32_t WriteGate(ZqvRequest* request);        // 7, 10
int32_t EndZqv(ZqvRequest* request);           // 11
int32_t CloseLine(ZqvRequest* request);        // 12
int32_t ReopenLine(ZqvRequest* request);       // 13
int32_t Identify(ZqvRequest* request);         // 14
int32_t ChangeZqvParams(ZqvRequest* request);  // 15

// The handler for a request code, or null when the code has none.
RequestHandler HandlerFor(int32_t requestCode);

}  // namespace zqv
