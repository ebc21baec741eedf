// POSIX implementation of the platform seam: a serial port on a terminal
// device (termios, poll), sleep and the local clock.
//
// The port runs in raw mode built from scratch: no input or output
// translation, no echo, no software flow control, CLOCAL and CREAD. Each read
// waits at most the port's read time-out for the next bytes; writes have no
// time-out. DTR and RTS follow the control flags:
//   - asserted / cleared with TIOCMBIS / TIOCMBIC; a device without
//     modem-control lines (a pseudo-terminal) has nothing to drive and is
//     accepted as it is;
//   - RTS handshake is refused (5): Linux has only CRTSCTS, which also holds
//     output while CTS is off, where the Windows port sends regardless;
//   - RTS toggle is the driver's RS-485 mode (RTS on while sending); a device
//     without it refuses the setting (5);
//   - DTR handshake does not exist on Linux and is refused (5).
// A setting the device does not keep (read back after setting) is refused
// with 5 as well, so no value is ever silently replaced.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/common/drain.h"
#include "platform/native_port.h"
#include "platform/platform.h"
#include "platform/posix/posix_port.h"

namespace zqv {

// Every byte waiting on the device is taken in one read() into `input` and
// handed out from there, so that a frame costs a few calls into the system
// rather than two per character. The buffer lives in the port's own record:
// no allocation per request, nothing shared between ports.
constexpr uint32_t kInputSize = 256;

struct SerialPort {
    int fd;
    int32_t readTimeout;  // hundredths of a second, applied to each read
    uint32_t head;        // the next byte of input to hand out
    uint32_t tail;        // one past the last byte received
    unsigned char input[kInputSize];
};

namespace {


int CloseDescriptor(int fd) {
    // Linux releases the descriptor even when close() is interrupted, so it
    // is never repeated.
    return ::close(fd);
}

// Opens the device without waiting for carrier; the descriptor is switched to
// blocking mode once CLOCAL is set.
int OpenDevice(const char* path) {
    for (;;) {
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int IoctlResumed(int fd, unsigned long request, void* argument) {
    for (;;) {
        const int rc = ::ioctl(fd, request, argument);
        if (rc == 0 || errno != EINTR) return rc;
    }
}

bool NoSuchControl(int error) { return error == ENOTTY || error == EINVAL || error == ENOSYS; }

// Drives DTR or RTS; a device without modem-control lines is left as it is.
bool SetModemLine(int fd, int line, bool on) {
    int bits = line;
    if (IoctlResumed(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    return NoSuchControl(errno);
}

// RS-485 mode on (RTS on while sending) for RTS toggle; off otherwise, so that
// nothing of an earlier user's configuration stays.
bool SetRs485(int fd, bool toggle) {
    serial_rs485 rs485{};
    const bool known = IoctlResumed(fd, TIOCGRS485, &rs485) == 0;
    if (!toggle) {
        if (!known || (rs485.flags & SER_RS485_ENABLED) == 0) return true;
        rs485.flags = 0;
        return IoctlResumed(fd, TIOCSRS485, &rs485) == 0;
    }
    if (!known) return false;
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
    return IoctlResumed(fd, TIOCSRS485, &rs485) == 0;
}

bool SetAttributes(int fd, const termios& attributes) {
    for (;;) {
        if (::tcsetattr(fd, TCSANOW, &attributes) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool GetAttributes(int fd, termios* attributes) {
    for (;;) {
        if (::tcgetattr(fd, attributes) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Applies the line configuration; PORT_OK or PORT_SETSTATE_FAILED.
PortResult Configure(int fd, const posix::LineConfig& config) {
    termios actual{};
    if (!SetAttributes(fd, config.attributes) || !GetAttributes(fd, &actual) ||
        !posix::SameLineSettings(config.attributes, actual)) {
        return PORT_SETSTATE_FAILED;
    }
    if (!SetRs485(fd, config.rts == posix::LineControl::Toggle)) return PORT_SETSTATE_FAILED;
    if (!SetModemLine(fd, TIOCM_DTR, config.dtr == posix::LineControl::Asserted)) return PORT_SETSTATE_FAILED;
    if (config.rts == posix::LineControl::Asserted || config.rts == posix::LineControl::Cleared) {
        if (!SetModemLine(fd, TIOCM_RTS, config.rts == posix::LineControl::Asserted)) return PORT_SETSTATE_FAILED;
    }
    return PORT_OK;
}

bool SetBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

timespec MonotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t MillisecondsBetween(const timespec& from, const timespec& to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// Waits until the port has input or `milliseconds` passed; a signal does not
// shorten the wait. True when input (or a hang-up, which the read then sees)
// is there.
bool WaitReadable(int fd, int64_t milliseconds) {
    const timespec start = MonotonicNow();
    int64_t left = milliseconds;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
        left = milliseconds - MillisecondsBetween(start, MonotonicNow());
        if (left < 0) left = 0;
    }
}

// The exclusive mark belongs to the device, not to the descriptor: on a
// pseudo-terminal it outlives the close, and a later open by an ordinary
// user would be refused. It is taken back before every close.
void ReleaseExclusive(int fd) { (void)::ioctl(fd, TIOCNXCL); }

}  // namespace

PortResult OpenPort(const char* name, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
             uint16_t controlFlags, PortHandle* handle) {
    *handle = nullptr;
    posix::DevicePath device{};
    if (name == nullptr || !posix::MapPortName(name, &device)) return PORT_OPEN_FAILED;

    auto* port = new (std::nothrow) SerialPort{-1, kPortOpenReadTimeout, 0, 0, {}};
    if (port == nullptr) return PORT_OPEN_FAILED;

    PortResult result = PORT_OK;
    if (device.nullDevice) {
        // The null device is taken as it is: writes vanish, reads get nothing.
        port->fd = OpenDevice(device.path);
        if (port->fd < 0) result = PORT_OPEN_FAILED;
    } else {
        port->fd = OpenDevice(device.path);
        if (port->fd < 0) {
            result = PORT_OPEN_FAILED;
        } else if (::flock(port->fd, LOCK_EX | LOCK_NB) != 0) {
            // Held by another opener (the lock also binds privileged users,
            // whom TIOCEXCL lets through).
            result = PORT_OPEN_FAILED;
        } else if (::ioctl(port->fd, TIOCEXCL) != 0 && errno != ENOTTY) {
            result = PORT_OPEN_FAILED;
        } else {
            termios current{};
            posix::LineConfig config{};
            if (!GetAttributes(port->fd, &current)) {
                result = PORT_GETSTATE_FAILED;
            } else if (posix::BuildLineConfig(baudRate, dataBits, stopBits, parity, controlFlags, &config) != 0) {
                result = PORT_SETSTATE_FAILED;
            } else {
                result = Configure(port->fd, config);
                if (result == PORT_OK && !SetBlocking(port->fd)) result = PORT_OPEN_FAILED;
            }
        }
    }

    if (result != PORT_OK) {
        if (port->fd >= 0) {
            ReleaseExclusive(port->fd);
            CloseDescriptor(port->fd);
        }
        delete port;
        return result;
    }
    *handle = port;
    return PORT_OK;
}

PortResult ClosePort(PortHandle handle) {
    if (handle == nullptr) return PORT_IO_FAILED;
    if (handle->fd >= 0) ReleaseExclusive(handle->fd);
    if (handle->fd >= 0 && CloseDescriptor(handle->fd) != 0 && errno != EINTR) {
        // The system refused; the caller keeps the handle. The descriptor is
        // gone all the same, so the next close only releases the record.
        handle->fd = -1;
        return PORT_IO_FAILED;
    }
    delete handle;
    return PORT_OK;
}

intptr_t NativePortHandle(PortHandle handle) { return handle != nullptr ? handle->fd : -1; }

int32_t SetReadTimeout(PortHandle handle, int32_t hundredths) {
    if (handle == nullptr || handle->fd < 0 || hundredths < 0) return 0;
    const int32_t previous = handle->readTimeout;
    if (hundredths != previous) handle->readTimeout = hundredths;
    return previous;
}

PortResult PurgeInput(PortHandle handle) {
    if (handle == nullptr || handle->fd < 0) return PORT_PURGE_FAILED;
    handle->head = handle->tail = 0;  // received, not yet handed out: pending input too
    int pending = 0;
    const bool counted = IoctlResumed(handle->fd, FIONREAD, &pending) == 0;
    if (counted && pending <= 0) return PORT_OK;

    // Read and discard until the line has been quiet for 50 ms.
    const PortResult rc = DrainInput(handle);
    return (!counted || rc != PORT_OK) ? PORT_PURGE_FAILED : PORT_OK;
}

PortResult WritePort(PortHandle handle, const void* bytes, uint32_t length, uint32_t* written) {
    *written = 0;
    if (handle == nullptr || handle->fd < 0) return PORT_IO_FAILED;
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (*written < length) {
        const ssize_t n = ::write(handle->fd, next + *written, length - *written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return PORT_IO_FAILED;
        }
        if (n == 0) break;
        *written += static_cast<uint32_t>(n);
    }
    return *written == length ? PORT_OK : PORT_SHORT_WRITE;
}

PortResult ReadPort(PortHandle handle, void* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    if (handle == nullptr || handle->fd < 0) return PORT_IO_FAILED;
    auto* next = static_cast<unsigned char*>(buffer);
    const int64_t waitMs = static_cast<int64_t>(handle->readTimeout) * 10;
    while (*count < length) {
        if (handle->head == handle->tail) {
            if (!WaitReadable(handle->fd, waitMs)) return PORT_IO_FAILED;
            ssize_t n = -1;
            do {
                n = ::read(handle->fd, handle->input, kInputSize);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return PORT_IO_FAILED;  // failed, hung up, or nothing after all
            handle->head = 0;
            handle->tail = static_cast<uint32_t>(n);
        }
        uint32_t take = handle->tail - handle->head;
        if (take > length - *count) take = length - *count;
        std::memcpy(next + *count, handle->input + handle->head, take);
        handle->head += take;
        *count += take;
    }
    return PORT_OK;
}

void SleepMs(uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::time_t Now() { return std::time(nullptr); }

bool ToLocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace zqv
