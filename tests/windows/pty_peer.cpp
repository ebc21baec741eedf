// The station's end of a serial line for the Windows port tests under Wine
// (tests/port/port_peer.h): for each TCP connection on the loopback address
// it makes a fresh pseudo-terminal, maps its slave into the Wine prefix as a
// COM port (the symbolic link LINK, e.g. $WINEPREFIX/dosdevices/com13), says
// "ready\n", and then relays bytes between the connection and the master
// until the connection closes. One connection at a time.
//
// usage: zqv-pty-peer LINK
// Prints the TCP port it listens on as its first line; ends on SIGTERM or
// SIGINT and removes the link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

bool WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A raw pseudo-terminal; its slave stays open here too, so that the master
// never sees a hang-up while the port under test is closed.
bool MakeLine(const std::string& link, int* master, int* slave) {
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[64];
    if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0 ||
        ::ptsname_r(*master, path, sizeof path) != 0) {
        return false;
    }
    *slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0) return false;
    termios raw{};
    if (::tcgetattr(*slave, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    if (::tcsetattr(*slave, TCSANOW, &raw) != 0) return false;
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    return ::symlink(path, temporary.c_str()) == 0 && ::rename(temporary.c_str(), link.c_str()) == 0;
}

void Relay(int connection, int master) {
    char buffer[4096];
    while (g_stop == 0) {
        pollfd entries[2] = {{connection, POLLIN, 0}, {master, POLLIN, 0}};
        const int rc = ::poll(entries, 2, 500);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (entries[0].revents != 0) {
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) return;  // the test is done with this line
            if (!WriteAll(master, buffer, static_cast<std::size_t>(n))) return;
        }
        if ((entries[1].revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0 && !WriteAll(connection, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zqv-pty-peer LINK\n");
        return 2;
    }
    const std::string link = argv[1];
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("zqv-pty-peer: listen");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    while (g_stop == 0) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 500) <= 0) continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        int master = -1;
        int slave = -1;
        if (MakeLine(link, &master, &slave) && WriteAll(connection, "ready\n", 6)) {
            Relay(connection, master);
        } else {
            std::perror("zqv-pty-peer: line");
        }
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
        ::close(connection);
    }
    ::close(listener);
    ::unlink(link.c_str());
    return 0;
}
