// Serving a station on a pseudo-terminal or a serial device (POSIX).
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "omcsim.h"
#include "serving.h"

namespace omcsim {

namespace {

// Milliseconds as poll() takes them: a uint32_t beyond INT_MAX would turn
// into a negative time-out, which waits for ever.
int PollMs(uint32_t ms) { return static_cast<int>(std::min<uint32_t>(ms, std::numeric_limits<int>::max())); }

// Sets the descriptor to -1 even when it was already closed, so the destructor can call this on
// every field after a partial setup without closing any number twice.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Only the listed rates map to a speed code; any other rate, such as 14400, gives B0, which
// MakeRawLine treats as a refusal.
unsigned TermiosSpeed(uint32_t baud) {
    switch (baud) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

bool MakeRawLine(int fd, uint32_t baud) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so reads never wait for carrier; CREAD turns the
    // receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN 1 and VTIME 0, a blocking read returns as soon as one byte has come, with no
    // inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // A baud of 0 leaves the speed as the device has it, which is how OpenPty sets up the slave.
    if (baud != 0) {
        const auto speed = static_cast<speed_t>(TermiosSpeed(baud));
        if (speed == B0) return false;
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

struct LineRunner::Impl final : detail::ServedLine {
    std::shared_ptr<Station> station;
    Options options;
    int fd = -1;         // pty master or serial device
    int keepSlave = -1;  // a slave kept open, so the master never reads EIO between driver sessions
    // Stop() writes one byte into stop[1]; every poll in this runner also watches stop[0], so that
    // byte wakes the thread out of any wait.
    int stop[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> running{false};

    ~Impl() {
        CloseFd(fd);
        CloseFd(keepSlave);
        CloseFd(stop[0]);
        CloseFd(stop[1]);
    }

    bool StopRequested() const {
        pollfd p{stop[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // True when the stop byte arrived within `ms`, so the caller gives up; false when the time
    // simply ran out (or poll failed).
    bool Pause(uint32_t ms) override {
        pollfd p{stop[0], POLLIN, 0};
        const int rc = ::poll(&p, 1, PollMs(ms));
        return rc > 0;
    }

    // The line is non-blocking: a partial write advances the data, and EAGAIN, EINTR or a zero
    // write waits up to 100 ms for room. A stop during that wait returns false, so Stop() never
    // hangs on a line whose far side reads nothing.
    bool WriteAll(const char* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop[0], POLLIN, 0}};
            if (::poll(p, 2, 100) > 0 && (p[1].revents & POLLIN) != 0) return false;
        }
        return true;
    }

    void Run() {
        char buffer[4096];
        auto lastTick = std::chrono::steady_clock::now();
        while (!StopRequested()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            // The wait is bounded by tickMs, so growing buffers are still ticked on a quiet line;
            // the tick runs before rc is looked at for the same reason.
            const int rc = ::poll(p, 2, PollMs(options.tickMs));
            if (rc < 0 && errno != EINTR) break;
            if ((p[1].revents & POLLIN) != 0) break;
            detail::TickWhenDue(*station, options.tickMs, lastTick);
            if (rc <= 0) continue;
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A pty master reads 0 or fails with EIO while no driver holds the slave; the pause
            // keeps that from spinning the loop while still watching for a stop.
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (Pause(20)) break;  // no reader on the far side yet
                continue;
            }
            // When the serving logic gives up, the thread ends at once, but `running` stays true
            // until Stop() is called.
            if (!detail::AnswerInput(*station, std::string_view(buffer, static_cast<std::size_t>(n)), options, *this))
                return;
        }
    }
};

LineRunner::LineRunner(std::unique_ptr<Impl> impl, std::string path) : impl_(std::move(impl)), path_(std::move(path)) {}

LineRunner::~LineRunner() { Stop(); }

static std::unique_ptr<LineRunner::Impl> NewImpl(std::shared_ptr<Station> station, LineRunner::Options options) {
    if (!station) throw std::invalid_argument("no station");
    auto impl = std::make_unique<LineRunner::Impl>();
    impl->station = std::move(station);
    impl->options = options;
    // A tickMs of 0 would make every poll return at once, so it falls back to 200.
    if (impl->options.tickMs == 0) impl->options.tickMs = 200;
    if (::pipe(impl->stop) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    ::fcntl(impl->stop[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(impl->stop[1], F_SETFD, FD_CLOEXEC);
    return impl;
}

std::unique_ptr<LineRunner> LineRunner::OpenPty(std::shared_ptr<Station> station, Options options) {
    auto impl = NewImpl(std::move(station), options);
    impl->fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (impl->fd < 0 || ::grantpt(impl->fd) != 0 || ::unlockpt(impl->fd) != 0)
        throw std::runtime_error("no pseudo-terminal: " + std::string(std::strerror(errno)));
    char name[128];
    if (::ptsname_r(impl->fd, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    // The slave is opened and made raw here, not only by the driver, so the driver finds a raw
    // line and the master keeps a peer.
    impl->keepSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (impl->keepSlave < 0 || !MakeRawLine(impl->keepSlave, 0))
        throw std::runtime_error("cannot set up " + std::string(name));
    ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<LineRunner>(new LineRunner(std::move(impl), name));
}

std::unique_ptr<LineRunner> LineRunner::OpenDevice(std::shared_ptr<Station> station, const std::string& path,
                                                   uint32_t baud, Options options) {
    auto impl = NewImpl(std::move(station), options);
    impl->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (impl->fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (!MakeRawLine(impl->fd, baud)) throw std::runtime_error("cannot configure " + path + " at " + std::to_string(baud));
    return std::unique_ptr<LineRunner>(new LineRunner(std::move(impl), path));
}

void LineRunner::Start() {
    if (impl_->running.exchange(true)) return;
    // The thread uses `this`, so the runner must outlive it; the destructor calls Stop(), which
    // joins it.
    impl_->thread = std::thread([this] { impl_->Run(); });
}

void LineRunner::Stop() {
    // The exchange lets only the first of several Stop() calls write the byte and join.
    if (!impl_ || !impl_->running.exchange(false)) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stop[1], &byte, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    // The stop byte is read back after the join, so a later Start() does not see a stale stop and
    // end at once.
    char drain[16];
    while (::read(impl_->stop[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
    }
}

bool LineRunner::Running() const { return impl_->running.load(); }

}  // namespace omcsim
