// Port names and line settings of the POSIX serial port.
#include "platform/posix/posix_port.h"

#include <cstdio>
#include <cstring>

#include "core/line_codes.h"

namespace zqv::posix {

namespace {

constexpr int kMaxComDigits = 6;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(const char* text, const char* upper, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (Upper(text[i]) != upper[i]) return false;
    }
    return true;
}

// "COM" and digits. Sets *number, or 0 when the digits name no port (COM0,
// leading zeros).
bool ComName(const char* name, std::size_t length, unsigned long* number) {
    if (length < 4 || length > 3 + kMaxComDigits || !SameLetters(name, "COM", 3)) return false;
    unsigned long n = 0;
    for (std::size_t i = 3; i < length; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    *number = name[3] == '0' ? 0 : n;
    return true;
}

bool Fits(int written) { return written > 0 && static_cast<std::size_t>(written) < kDevicePathSize; }

bool Speed(uint16_t baudRate, speed_t* speed) {
    struct Rate {
        uint16_t baud;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},     {200, B200},
        {300, B300},   {600, B600},   {1200, B1200}, {1800, B1800},   {2400, B2400},   {4800, B4800},
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
    };
    for (const Rate& rate : kRates) {
        if (rate.baud == baudRate) {
            *speed = rate.speed;
            return true;
        }
    }
    return false;
}

bool CharacterSize(uint16_t dataBits, tcflag_t* size) {
    switch (dataBits) {
        case 5: *size = CS5; return true;
        case 6: *size = CS6; return true;
        case 7: *size = CS7; return true;
        case 8: *size = CS8; return true;
        default: return false;
    }
}

bool StopBits(uint16_t stopBits, tcflag_t* flags) {
    switch (stopBits) {
        case kStopBitsOne: *flags = 0; return true;
        case kStopBitsTwo: *flags = CSTOPB; return true;
        default: return false;  // kStopBitsOneAndHalf has no termios form
    }
}

bool Parity(uint16_t parity, tcflag_t* flags) {
    switch (parity) {
        case kParityNone: *flags = 0; return true;
        case kParityOdd: *flags = PARENB | PARODD; return true;
        case kParityEven: *flags = PARENB; return true;
        case kParityMark: *flags = PARENB | PARODD | CMSPAR; return true;
        case kParitySpace: *flags = PARENB | CMSPAR; return true;
        default: return false;
    }
}

}  // namespace

bool MapPortName(const char* name, DevicePath* out) {
    out->path[0] = '\0';
    out->nullDevice = false;
    const std::size_t length = strnlen(name, kDevicePathSize);
    if (length == 0 || length >= kDevicePathSize) return false;

    int written = 0;
    unsigned long number = 0;
    if (length == 3 && SameLetters(name, "NUL", 3)) {
        out->nullDevice = true;
        written = std::snprintf(out->path, kDevicePathSize, "%s", "/dev/null");
    } else if (ComName(name, length, &number)) {
        if (number == 0) return false;
        written = std::snprintf(out->path, kDevicePathSize, "/dev/ttyS%lu", number - 1);
    } else if (name[0] == '/') {
        written = std::snprintf(out->path, kDevicePathSize, "%s", name);
    } else {
        written = std::snprintf(out->path, kDevicePathSize, "/dev/%s", name);
    }
    if (!Fits(written)) {
        out->path[0] = '\0';
        return false;
    }
    return true;
}

int BuildLineConfig(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                    uint16_t controlFlags, LineConfig* out) {
    constexpr int kRefused = 5;
    speed_t speed = B0;
    tcflag_t size = 0;
    tcflag_t stop = 0;
    tcflag_t parityFlags = 0;
    if (!Speed(baudRate, &speed) || !CharacterSize(dataBits, &size) || !StopBits(stopBits, &stop) ||
        !Parity(parity, &parityFlags)) {
        return kRefused;
    }

    if (controlFlags & kDtrOnFlags) {
        out->dtr = LineControl::Asserted;
    } else if (controlFlags & kDtrHandshakeFlag) {
        return kRefused;  // DTR handshake: no such flow control on Linux
    } else {
        out->dtr = LineControl::Cleared;
    }
    if (controlFlags & kRtsOnFlags) {
        out->rts = LineControl::Asserted;
    } else if (controlFlags & kRtsHandshakeFlag) {
        // RTS handshake: Windows drives RTS by its input buffer and sends
        // whatever CTS says; Linux has only CRTSCTS, which also holds output
        // while CTS is off. Not the same line, so refused.
        return kRefused;
    } else if (controlFlags & kRtsToggleFlag) {
        out->rts = LineControl::Toggle;
    } else {
        out->rts = LineControl::Cleared;
    }

    // Raw mode from scratch: nothing of the device's earlier settings stays.
    termios& t = out->attributes;
    std::memset(&t, 0, sizeof t);
    t.c_iflag = 0;  // no CR/NL translation, no stripping, no XON/XOFF, no break or parity marks
    t.c_oflag = 0;  // no output processing
    t.c_lflag = 0;  // no echo, no canonical input, no signals
    t.c_cflag = CREAD | CLOCAL | size | stop | parityFlags;
    t.c_cc[VMIN] = 0;  // a read returns what is there; the wait is done with poll
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return kRefused;
    return 0;
}

bool SameLineSettings(const termios& wanted, const termios& actual) {
    constexpr tcflag_t kLineBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
    const tcflag_t wantedBits = wanted.c_cflag & kLineBits;
    const tcflag_t actualBits = actual.c_cflag & kLineBits;
    // Without parity, odd/mark bits have no effect on the line.
    constexpr tcflag_t kParityKind = PARODD | CMSPAR;
    const tcflag_t mask = (wantedBits & PARENB) ? kLineBits : (kLineBits & ~kParityKind);
    return (wantedBits & mask) == (actualBits & mask) && ::cfgetospeed(&actual) == ::cfgetospeed(&wanted) &&
           ::cfgetispeed(&actual) == ::cfgetispeed(&wanted);
}

}  // namespace zqv::posix
