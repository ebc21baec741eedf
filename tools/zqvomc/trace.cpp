/*
 * Maps driver port names to device paths, opens serial devices raw and exclusive, explains why a
 * port fails, and runs the --trace relay. The TraceRelay constructor creates a pseudo-terminal
 * pair, and the driver opens its slave side. Start launches a thread whose Run loop polls the
 * master, the station descriptor and a stop pipe, and passes bytes each way through Relay. Relay
 * gathers the bytes of each Direction until a frame ends, and Emit prints and counts the frame.
 * Stop writes to the pipe, joins the thread and prints unfinished frames; the destructor then
 * closes every descriptor.
 */
#include "trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "errors.h"
#include "omcsim.h"
#include "runner.h"
#include "text.h"

namespace zqvomc {

namespace {

// Run wakes at least every 100 ms, so a partial frame shows between 300 and about 400 ms after its
// last byte.
constexpr int64_t kPartialFrameMs = 300;  // an unfinished frame is shown after this quiet time
// WriteAll restarts this timer on each partial write, so it measures one second without any
// progress, not the whole write.
constexpr int kStalledWriteMs = 1000;     // bytes nobody takes are dropped after this

// Needs "COM" in any case, then a digit from 1 to 9, so "COM0" and "COM+1" are refused.
// ParseInteger then reads the rest: "com12" gives 12.
bool ComNumber(const std::string& name, unsigned long* number) {
    if (name.size() < 4) return false;
    if (Upper(name.substr(0, 3)) != "COM" || name[3] < '1' || name[3] > '9') return false;
    const auto value = ParseInteger(name.substr(3));
    if (!value || *value < 1) return false;
    *number = static_cast<unsigned long>(*value);
    return true;
}

}  // namespace

// "NUL" is checked first. "COM1" gives "/dev/ttyS0" and "COM10" gives "/dev/ttyS9". A relative
// name such as "ttyUSB0" gives "/dev/ttyUSB0".
std::string DevicePathOf(const std::string& portName) {
    unsigned long number = 0;
    if (Upper(portName) == "NUL") return "/dev/null";
    if (ComNumber(portName, &number)) return "/dev/ttyS" + FormatInt(static_cast<long long>(number - 1));
    if (!portName.empty() && portName[0] == '/') return portName;
    return "/dev/" + portName;
}

// Checks in order: stat, a non-blocking open, a non-blocking exclusive flock, and then the device
// type. If none of these fails, the last message blames the line settings.
std::string WhyPortFails(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return "port " + path + " does not exist";
        return "port " + path + ": " + std::strerror(errno);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) return "port " + path + " is busy (another program holds it open)";
        return "cannot open port " + path + ": " + std::strerror(errno);
    }
    // Here `locked` is true when the flock failed, meaning another program holds the lock. Closing
    // the descriptor releases any lock this call took.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (locked) return "port " + path + " is busy (another program holds it open)";
    if (!S_ISCHR(info.st_mode)) return "port " + path + " is not a terminal device";
    return "port " + path + " does not take the line settings";
}

int OpenSerialDevice(const std::string& path, const SerialSettings& settings) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) throw UnreachableError("port " + path + " does not exist");
        if (errno == EBUSY) throw UnreachableError("port " + path + " is busy (another program holds it open)");
        throw UnreachableError("cannot open port " + path + ": " + std::strerror(errno));
    }
    // Each throw after a successful open goes through `fail`, which closes the descriptor first
    // and then returns the error to be thrown.
    auto fail = [fd](const ExitError& error) {
        ::close(fd);
        return error;
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw fail(UnreachableError("port " + path + " is busy (another program holds it open)"));
    // A device that has no exclusive-mode ioctl (ENOTTY) goes on. Any other error refuses the
    // port.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
        throw fail(UnreachableError("cannot hold port " + path + ": " + std::strerror(errno)));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throw fail(UsageError(path + " is not a serial device"));
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver. The size, parity,
    // stop and flow bits are cleared so that only the requested settings are set.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // Any data-bit count other than 5, 6 or 7 gives 8 bits.
    switch (settings.dataBits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }
    // Mark and space parity use CMSPAR with a fixed parity bit; mark adds PARODD. Any other letter
    // gives no parity.
    switch (settings.parity) {
        case 'O': tio.c_cflag |= PARENB | PARODD; break;
        case 'E': tio.c_cflag |= PARENB; break;
        case 'M': tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // A result of B0 is taken to mean an unsupported rate.
    const auto speed = static_cast<speed_t>(omcsim::TermiosSpeed(settings.baud));
    if (speed == B0) throw fail(UsageError("baud rate " + FormatInt(settings.baud) + " is not supported"));
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    termios actual{};
    // The settings are read back because the device can accept the call without applying all of
    // them. Size, parity, stop bits and output speed are compared. For example, a pseudo-terminal
    // asked for 7E1 does not read back the same, so it is refused.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || ::tcgetattr(fd, &actual) != 0 ||
        (actual.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) != (tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) ||
        ::cfgetospeed(&actual) != speed) {
        throw fail(UsageError("port " + path + " does not take the line settings (a pseudo-terminal takes only 8N1)"));
    }
    return fd;
}

TraceRelay::TraceRelay(int stationFd, bool show) : station_(stationFd), show_(show) {
    try {
        OpenPair();
    } catch (...) {
        CloseAll();  // the destructor does not run for a constructor that throws
        throw;
    }
}

// Makes the station non-blocking so that Relay's reads return EAGAIN instead of stalling the relay
// thread.
void TraceRelay::OpenPair() {
    ::fcntl(station_, F_SETFL, ::fcntl(station_, F_GETFL) | O_NONBLOCK);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
        throw FailedError(std::string("no pseudo-terminal for the trace: ") + std::strerror(errno));
    driverSide_ = name;
    // keepSlave_ is made raw and held open, so the pair stays up while the driver has its port
    // closed.
    keepSlave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keepSlave_ < 0 || !omcsim::MakeRawLine(keepSlave_, 0)) throw FailedError("cannot set up the trace's pseudo-terminal " + driverSide_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A byte written to stop_[1] wakes the polls in Run, Relay and WriteAll.
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw FailedError("pipe failed");
}

void TraceRelay::CloseAll() {
    // Every descriptor is reset to -1, so a second call closes nothing. The relay owns station_
    // and closes it too.
    for (int* fd : {&master_, &keepSlave_, &station_, &stop_[0], &stop_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Stop runs first so the thread has ended before its descriptors are closed.
TraceRelay::~TraceRelay() {
    Stop();
    CloseAll();
}

void TraceRelay::Start() {
    // The exchange makes a repeated Start a no-op. Stop likewise acts only while the relay is
    // running.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { Run(); });
}

void TraceRelay::Stop() {
    if (!running_.exchange(false)) return;
    const char byte = 1;
    // One byte is enough: it is never read, so stop_[0] stays readable for every poll.
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    // Pending frames are flushed only after the join, so the thread can no longer touch out_ or
    // in_.
    Emit(out_);
    Emit(in_);
}

bool TraceRelay::WriteAll(int fd, const char* data, std::size_t size) {
    int64_t start = SteadyMs();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            start = SteadyMs();
            continue;
        }
        // The function returns false on a hard write error, after a second without progress, or on
        // a stop request. Relay ignores the result, so the unwritten bytes are dropped.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (SteadyMs() - start > kStalledWriteMs) return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, 50) > 0 && (p[1].revents & POLLIN) != 0) return false;
    }
    return true;
}

void TraceRelay::Emit(Direction& direction) {
    if (direction.pending.empty()) return;
    // The frame is counted even when show_ is false and nothing is printed.
    if (show_) Console::Get().Err(direction.stamp + " " + direction.arrow + " " + Escape(direction.pending));
    direction.pending.clear();
    ++frames_;
}

void TraceRelay::Relay(int from, int to, Direction& direction, bool fromStation) {
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) {
        // Nobody on that side yet (or any more): wait a little, do not spin.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A device opened non-blocking reads 0 or fails only once it hung up.
        if (fromStation) stationLost_ = true;
        // The 20 ms wait ends early on a stop request.
        pollfd p{stop_[0], POLLIN, 0};
        ::poll(&p, 1, 20);
        return;
    }
    // The stamp is taken at the first byte of each frame. For example, "OK\r>" from the station
    // becomes two frames, "OK\r" and ">".
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (direction.pending.empty()) direction.stamp = ClockStamp();
        direction.pending += c;
        // Frames end with a carriage return; the station's prompt stands alone.
        if (c == '\r' || (fromStation && c == '>')) Emit(direction);
    }
    direction.lastMs = SteadyMs();
    // The whole buffer is forwarded as it was read. Frame boundaries only affect what is shown.
    WriteAll(to, buffer, static_cast<std::size_t>(n));
}

void TraceRelay::Run() {
    for (;;) {
        pollfd p[3] = {{master_, POLLIN, 0}, {station_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The 100 ms timeout lets partial frames be flushed even when no bytes arrive. The stop
        // pipe is checked before any relaying.
        const int rc = ::poll(p, 3, 100);
        if (rc < 0 && errno != EINTR) break;
        if ((p[2].revents & POLLIN) != 0) break;
        // Hang-up and error events also go to Relay, so the read that returns 0 or fails is seen
        // and marks the station lost.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Relay(master_, station_, out_, false);
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Relay(station_, master_, in_, true);
        const int64_t now = SteadyMs();
        for (Direction* d : {&out_, &in_}) {
            if (!d->pending.empty() && now - d->lastMs >= kPartialFrameMs) Emit(*d);
        }
    }
}

}  // namespace zqvomc
