// The station's end of a serial line for the port tests, one fresh line per
// peer, on either system:
//   - POSIX: a pseudo-terminal; the test holds the master and the port opens
//     the slave by its name under /dev/ ("pts/N").
//   - Windows (under Wine): a pseudo-terminal that tests/windows/pty_peer.cpp
//     makes on the Linux side for each connection, maps into the Wine prefix
//     as a COM port and relays over a loopback TCP connection. The test finds
//     it through ZQV_PTY_PEER (host:port) and ZQV_PTY_PEER_PORT (the COM name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <termios.h>
#endif

namespace zqvtest {

class PortPeer {
public:
    PortPeer();
    ~PortPeer();
    PortPeer(const PortPeer&) = delete;
    PortPeer& operator=(const PortPeer&) = delete;

    // False when no line could be made; Why() says what the machine lacks.
    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // The name the port opens the line's other end by.
    const std::string& Name() const { return name_; }

    // Bytes to the port.
    void Send(const std::string& bytes) const;
    // What the port wrote, up to `length` bytes or until 0.2 s without more.
    std::string Take(std::size_t length) const;

#ifndef _WIN32
    int Master() const { return master_; }
    // The slave's terminal settings, as the master sees them.
    termios Settings() const;
#endif

private:
    bool ready_ = false;
    std::string why_;
    std::string name_;
#ifdef _WIN32
    uintptr_t socket_;
#else
    int master_ = -1;
#endif
};

}  // namespace zqvtest
