// Pure pieces of the POSIX serial port: how a port name becomes a device path
// and how the line settings become terminal attributes. Kept apart from the
// system calls so that they can be checked on their own.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace zqv::posix {

constexpr std::size_t kDevicePathSize = 256;

struct DevicePath {
    char path[kDevicePathSize];
    bool nullDevice;  // "NUL": the null device, opened without any configuration
};

// Port names: "NUL" is the null device; "COMn" (n from 1) is /dev/ttyS<n-1>;
// a name that does not start with '/' lies under /dev/ ("ttyUSB0", "pts/3");
// an absolute path is taken as it is. "NUL" and "COM" match in any case, as on
// Windows. False for an empty name, a COM number that names no port ("COM0",
// "COM01"), or a path that does not fit.
bool MapPortName(const char* name, DevicePath* out);

// How a modem-control output line is driven.
enum class LineControl {
    Cleared,    // held off
    Asserted,   // held on
    Toggle,     // on while sending (RTS only: the driver's RS-485 mode)
};

struct LineConfig {
    termios attributes;
    LineControl dtr;
    LineControl rts;
};

// Builds raw-mode attributes from scratch for the line settings (stop bits and
// parity in their Windows codes) and decides DTR and RTS from controlFlags:
//   DTR: kDtrOnFlags asserted, else kDtrHandshakeFlag, else cleared;
//   RTS: kRtsOnFlags asserted, else kRtsHandshakeFlag, else kRtsToggleFlag
//        toggle, else cleared (core/line_codes.h).
// Returns 0, or 5 for a setting the system cannot take: a baud rate without a
// termios speed, data bits outside 5..8, one and a half stop bits (kStopBitsOneAndHalf), an
// unknown stop-bit or parity code, DTR handshake, which Linux does not offer,
// or RTS handshake, which Linux offers only as CRTSCTS: that also holds output
// while CTS is off, where the Windows port sends regardless.
int BuildLineConfig(uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                    uint16_t controlFlags, LineConfig* out);

// True when `actual`, as read back from the device, carries every setting of
// `wanted` that matters to the line (speed, character size, stop bits, parity,
// hardware flow control). A driver that quietly drops one of them fails this.
bool SameLineSettings(const termios& wanted, const termios& actual);

}  // namespace zqv::posix
