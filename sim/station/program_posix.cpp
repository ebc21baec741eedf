// omc-sim on POSIX: stop signals taken by sigwait, a symbolic link.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program_os.h"

namespace omcsim {

namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

// Signals are taken by sigwait, not by the serving thread.
void HoldStopRequests() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStop() {
    const sigset_t signals = StopSignals();
    int received = 0;
    sigwait(&signals, &received);
}

std::string MakeLineLink(const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return std::strerror(errno);
    return "";
}

void RemoveLineLink(const std::string& link) { ::unlink(link.c_str()); }

}  // namespace omcsim
