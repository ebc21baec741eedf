/*
 * Runs a mosquitto broker as a child process on a loopback port, along with the two port helpers
 * it needs. Start picks a port with FreeLoopbackPort and writes a config that names it. It then
 * forks and execs the broker and polls LoopbackPortAnswers until the port accepts. The destructor
 * sends SIGTERM to the child and reaps it, so a broker lives exactly as long as its LocalBroker.
 */
#include "local_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "errors.h"
#include "safe_file.h"
#include "text.h"

namespace zqvomc::serve {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed before returning, so another process could take the port before the broker binds it.
int FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool LoopbackPortAnswers(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const sockaddr_in a = Loopback(port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

LocalBroker::~LocalBroker() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void LocalBroker::Start(const std::string& folder, const std::string& extraConfig) {
    port_ = FreeLoopbackPort();
    const std::string conf = folder + "/mosquitto.conf";
    WriteFileSafely(conf, "listener " + FormatInt(port_) + " 127.0.0.1\nallow_anonymous true\n" + extraConfig,
                    "broker config");
    pid_ = ::fork();
    if (pid_ < 0) throw FailedError("cannot start mosquitto: no process");
    if (pid_ == 0) {
        // serve waits for its ending signals with them blocked: the broker
        // takes them again.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The broker's standard output and error go to /dev/null. If that open fails, the child
        // keeps the parent's streams.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // execlp searches PATH for "mosquitto" first and tries the absolute path only if that exec
        // returns. Exit status 127 means neither could be run.
        for (const char* exe : {"mosquitto", "/usr/sbin/mosquitto"})
            ::execlp(exe, exe, "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 100 polls 50 ms apart, about five seconds in all, followed by one last check that
    // decides whether to throw.
    for (int i = 0; i < 100 && !LoopbackPortAnswers(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!LoopbackPortAnswers(port_))
        throw FailedError("mosquitto did not start on port " + FormatInt(port_) + " (is it installed? scripts/setup.sh)");
}

}  // namespace zqvomc::serve
