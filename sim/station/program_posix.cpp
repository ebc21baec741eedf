// omc-sim on POSIX: stop signals taken by sigwait, a symbolic link.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

bool IsLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A symbolic link to a pseudo-terminal, as an earlier run leaves when it is
// killed.
bool StaleOwnLink(const std::string& path) { return IsLink(path) && LinkTarget(path).rfind("/dev/pts/", 0) == 0; }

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

bool LineLinkFree(const std::string& link) {
    struct stat info {};
    return ::lstat(link.c_str(), &info) != 0 || StaleOwnLink(link);
}

std::string MakeLineLink(const std::string& target, const std::string& link) {
    if (StaleOwnLink(link)) ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return std::strerror(errno);
    return "";
}

void RemoveLineLink(const std::string& link, const std::string& target) {
    if (IsLink(link) && LinkTarget(link) == target) ::unlink(link.c_str());
}

}  // namespace omcsim
