// ZqvMain: the driver's one exported entry point and its request table.
#include <array>

#include "address/parser.h"
#include "core/context.h"
#include "driver/handlers.h"
#include "driver/identify.h"
#include "driver/lifecycle.h"
#include "driver/stop.h"
#include "requests/requests.h"

#if defined(_WIN32)
#define ZQV_EXPORT
#else
#define ZQV_EXPORT __attribute__((visibility("default")))
#endif

namespace zqv {

namespace {

// Indexed by request code; 0, 8 and 9 have no handler.
constexpr std::array<RequestHandler, 16> kHandlers = {
    nullptr,          // 0
    LoadZqv,          // 1  load the instance
    WarmStart,        // 2  warm start
    ParseAddress,     // 3  parse a gate address
    ParseBlock,       // 4  parse a block address (refused)
    ReadGate,         // 5  read a gate
    ReadGate,         // 6  read a gate
    WriteGate,        // 7  write a gate
    nullptr,          // 8
    nullptr,          // 9
    WriteGate,        // 10 write a gate
    EndZqv,           // 11 end the instance
    CloseLine,        // 12 close the line
    ReopenLine,       // 13 reopen the line
    Identify,         // 14 identify the driver
    ChangeZqvParams,  // 15 change line parameters
};

}  // namespace

RequestHandler HandlerFor(int32_t requestCode) {
    if (requestCode < 0 || requestCode >= static_cast<int32_t>(kHandlers.size())) return nullptr;
    return kHandlers[static_cast<std::size_t>(requestCode)];
}

int32_t Dispatch(ZqvRequest* request) {
    if (request == nullptr) return ZQV_FAILED;
    const RequestHandler handler = HandlerFor(request->requestCode);
    // A code without a handler is refused before the context is touched.
    if (handler == nullptr) return ZQV_FAILED;
    if (request->requestCode == ZQV_REQ_IDENTIFY) return handler(request);

    DriverContext* context = ContextOf(request);
    if (context == nullptr) return ZQV_FAILED;
    context->emergencyArmed = 1;
    if (context->stopWord == 1 && request->requestCode != ZQV_REQ_LOAD) {
        StopInstance(context);
        return ZQV_OK;
    }
    return handler(request);
}

}  // namespace zqv

extern "C" ZQV_EXPORT int32_t ZQV_CALL ZqvMain(ZqvRequest* request) {
    return zqv::Dispatch(request);
}
