#include "driver/stop.h"

#include "zqvomc/host_services.h"

namespace zqv {

void StopInstance(DriverContext* context) {
    (void)Qel5RmClient(context->clientId);
}

}  // namespace zqv
