#include "history/history.h"

#include "zqvomc/host_services.h"

namespace zqv {

int RetrieveHistory(GateCall* call) {
    err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, history retrieval not available", call->address);
    return 1;
}

}  // namespace zqv
