// zqvomc serve: the gateway from the stations to MQTT.
#pragma once

namespace zqvomc::serve {

// argv[0] is "serve". Returns the process's exit code.
int RunServe(int argc, char** argv);

}  // namespace zqvomc::serve
