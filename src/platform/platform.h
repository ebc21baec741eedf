// The operating-system seam of the driver: serial port, sleep and local clock.
//
// posix/ and win32/ implement it for the real driver; unit tests link a fake
// (scripted port, virtual clock) instead. The choice is made at link time.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/port_handle.h"

namespace zqv {

// The result of every port operation. Each operation names the codes it
// gives; the values are the port's own and reach no request unchanged.
enum PortResult : int {
    PORT_OK = 0,
    PORT_OPEN_FAILED = 1,    // device could not be opened or its time-outs set
    PORT_PURGE_FAILED = 1,   // PurgeInput: the port could not tell, or the last read failed
    PORT_SHORT_WRITE = 2,    // fewer bytes written than asked
    PORT_GETSTATE_FAILED = 4,
    PORT_SETSTATE_FAILED = 5,
    PORT_IO_FAILED = 7,      // the system call failed, or a read returned nothing
};

// The read time-out of a port right after it is opened, and the one used
// while pending input is drained (hundredths of a second). The one home of
// both: the link layer's flush uses the purge time-out too.
constexpr int32_t kPortOpenReadTimeout = 100;
constexpr int32_t kPortPurgeReadTimeout = 5;

// Opens and configures a port, exclusively: a device that is already open
// is refused. stopBits, parity and controlFlags carry the line record's codes
// (core/line_codes.h: the Windows DCB codes, and the DTR and RTS control flags). The name "NUL" is the null device,
// returned before any configuration. On PORT_OK *handle is the port, whose
// read time-out is kPortOpenReadTimeout; on failure *handle is null and
// nothing stays open: PORT_OPEN_FAILED the device could not be opened (or is
// held by another opener), PORT_GETSTATE_FAILED its settings could not be
// read, PORT_SETSTATE_FAILED a setting was refused.
PortResult OpenPort(const char* name, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
             uint16_t controlFlags, PortHandle* handle);
// PORT_OK, or PORT_IO_FAILED when the system refuses; the handle stays valid
// then (the caller keeps it) and a later close releases it.
PortResult ClosePort(PortHandle handle);
// Sets the read time-out (hundredths of a second) that each read waits at most
// for the next bytes; 0 waits not at all. Returns the previous one, or 0 when
// it could not be read or set (no port, a negative value).
int32_t SetReadTimeout(PortHandle handle, int32_t hundredths);
// Discards pending input: when input is pending, or the port cannot tell,
// reads and drops it in 512-byte chunks with the purge time-out until a read
// comes back short, then restores the read time-out. PORT_OK, or
// PORT_PURGE_FAILED when the port could not tell or the last read failed.
PortResult PurgeInput(PortHandle handle);
// Writes the whole length, without time-out. PORT_OK, PORT_SHORT_WRITE or
// PORT_IO_FAILED; *written holds the bytes written.
PortResult WritePort(PortHandle handle, const void* bytes, uint32_t length, uint32_t* written);
// Reads until `length` bytes arrived; each wait for more bytes lasts at most
// the read time-out. PORT_IO_FAILED when a read fails or no byte came within
// the time-out. *count holds the bytes read so far.
PortResult ReadPort(PortHandle handle, void* buffer, uint32_t length, uint32_t* count);

// Every port operation takes a null handle (no port open) and fails on it.

// Blocks the calling thread for the given milliseconds.
void SleepMs(uint32_t milliseconds);

// The local clock: seconds since 1970.
std::time_t Now();
// Broken-down local time of `t` (thread-safe); false when it cannot be converted.
bool ToLocalTime(std::time_t t, std::tm* out);

}  // namespace zqv
