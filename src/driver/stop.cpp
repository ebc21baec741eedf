/*
 * Removes the instance's client, then calls ExitSystem with zero, ignoring both results.
 */
#include "driver/stop.h"

#include "commands/session.h"
#include "zqvomc/host_services.h"

namespace zqv {

void StopInstance(DriverContext* context) {
    (void)Qel5RmClient(context->clientId);
    (void)ExitSystem(context, 0);
}

}  // namespace zqv
