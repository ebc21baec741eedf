/*
 * Plays the far end of a serial line so port tests can send and receive bytes. On Windows it
 * connects over TCP to the peer named in ZQV_PTY_PEER, waits for "ready\n" and takes the COM name
 * from ZQV_PTY_PEER_PORT; elsewhere it opens a pseudo-terminal master and uses the slave's path
 * without "/dev/" as the port name. On success the constructor sets name_ and ready_; on failure
 * it sets why_ instead. Send writes until all bytes are out or a write fails, and Take collects up
 * to a given length, stopping after 200 ms without data.
 */
#include "port_peer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace zqvtest {

#ifdef _WIN32

namespace {

bool StartWinsock() {
    // The static local runs WSAStartup once for the process and caches whether it succeeded.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Waits at most `ms` for the socket to have bytes; true when it has.
bool Readable(SOCKET s, long ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Milliseconds split into seconds and microseconds, so 5000 becomes {5, 0} and 200 becomes {0,
    // 200000}.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

PortPeer::PortPeer() : socket_(INVALID_SOCKET) {
    const char* peer = std::getenv("ZQV_PTY_PEER");
    const char* port = std::getenv("ZQV_PTY_PEER_PORT");
    if (peer == nullptr || port == nullptr) {
        why_ = "no pseudo-terminal mapped as a COM port (ZQV_PTY_PEER and ZQV_PTY_PEER_PORT are set by "
               "tests/windows/run-wine-tests.sh)";
        return;
    }
    const std::string address = peer;
    // The last colon splits the host from the service.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || !StartWinsock()) {
        why_ = "ZQV_PTY_PEER is not host:port, or Winsock did not start";
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
        why_ = "ZQV_PTY_PEER does not resolve";
        return;
    }
    // Only the first address getaddrinfo returns is tried.
    const SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const bool connected = s != INVALID_SOCKET && ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        why_ = "the pseudo-terminal peer does not answer at " + address;
        return;
    }
    // The socket is stored before the greeting so the destructor closes it even when the greeting
    // fails.
    socket_ = s;
    // The peer says "ready\n" once the fresh line is mapped.
    std::string hello;
    // One byte per recv stops the read at six bytes, leaving later data for Take; each byte waits
    // up to 5 seconds.
    while (hello.size() < 6 && Readable(s, 5000)) {
        char c = 0;
        if (::recv(s, &c, 1, 0) != 1) break;
        hello.push_back(c);
    }
    if (hello != "ready\n") {
        why_ = "the pseudo-terminal peer made no line";
        return;
    }
    name_ = port;
    ready_ = true;
}

PortPeer::~PortPeer() {
    if (socket_ != INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(socket_));
}

void PortPeer::Send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(static_cast<SOCKET>(socket_), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        // On error or a closed peer the rest is dropped without a report.
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string PortPeer::Take(std::size_t length) const {
    std::string got;
    // Each recv is capped at the bytes still wanted, so nothing past length is consumed; a 200 ms
    // silence ends the loop with a short result.
    while (got.size() < length && Readable(static_cast<SOCKET>(socket_), 200)) {
        char chunk[512];
        const int n = ::recv(static_cast<SOCKET>(socket_), chunk,
                             static_cast<int>(std::min(sizeof chunk, length - got.size())), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

#else

PortPeer::PortPeer() {
    // O_NOCTTY keeps the master from becoming this process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[64];
    // grantpt and unlockpt must succeed before the slave can be opened, and ptsname_r writes the
    // slave's path into the local buffer.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, path, sizeof path) != 0) {
        why_ = "no pseudo-terminal could be opened";
        return;
    }
    // The path must start with "/dev/" and the rest may be at most 11 characters, so "/dev/pts/3"
    // yields the 5-character name "pts/3".
    if (std::strncmp(path, "/dev/", 5) != 0 || std::strlen(path + 5) > 11) {
        why_ = std::string("the pseudo-terminal's name does not fit a port name: ") + path;
        return;
    }
    name_ = path + 5;  // "pts/N"
    ready_ = true;
}

PortPeer::~PortPeer() {
    if (master_ >= 0) ::close(master_);
}

void PortPeer::Send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string PortPeer::Take(std::size_t length) const {
    std::string got;
    while (got.size() < length) {
        pollfd entry{master_, POLLIN, 0};
        if (::poll(&entry, 1, 200) <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, length - got.size()));
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// The master reports the line settings the port under test applied; tcgetattr's result is not
// checked, so a failure returns the zeroed termios.
termios PortPeer::Settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
}

#endif

}  // namespace zqvtest
