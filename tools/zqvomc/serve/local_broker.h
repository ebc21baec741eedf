// A mosquitto broker of this process's own on a loopback port, for the
// gateway's demo and for the programs that exercise the gateway (its tests
// and benchmark).
#pragma once

#include <string>
#include <sys/types.h>

namespace zqvomc::serve {

// A loopback TCP port that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();

// Whether something accepts connections on the loopback port.
bool LoopbackPortAnswers(int port);

// Debian's mosquitto, started on a free loopback port with its config in
// `folder` (anonymous clients allowed, `extraConfig` appended) and stopped
// when this object ends. Start() throws a FailedError when the broker does
// not answer within about five seconds.
class LocalBroker {
public:
    LocalBroker() = default;
    ~LocalBroker();
    LocalBroker(const LocalBroker&) = delete;
    LocalBroker& operator=(const LocalBroker&) = delete;

    void Start(const std::string& folder, const std::string& extraConfig = "");
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace zqvomc::serve
