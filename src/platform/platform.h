// The operating-system seam of the driver: serial port, sleep and local clock.
//
// posix/ and win32/ implement it for the real driver; unit tests link a fake
// (scripted port, virtual clock) instead. The choice is made at link time.
#pragma once

#include <cstdint>
#include <ctime>

namespace zqv {

// An open serial port. Each implementation defines the record; the driver
// only holds the pointer (null while no port is open).
struct SerialPort;
using PortHandle = SerialPort*;

// Port-level result codes.
enum PortResult : int {
    PORT_OK = 0,
    PORT_OPEN_FAILED = 1,    // device could not be opened or its time-outs set
    PORT_SHORT_WRITE = 2,    // fewer bytes written than asked
    PORT_GETSTATE_FAILED = 4,
    PORT_SETSTATE_FAILED = 5,
    PORT_IO_FAILED = 7,      // the system call failed, or a read returned nothing
};

// Opens and configures a port. stopBits and parity carry the Windows DCB
// codes; controlFlags selects DTR and RTS control. On 0 *handle is the port.
int OpenPort(const char* name, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
             uint16_t controlFlags, PortHandle* handle);
// 0, or PORT_IO_FAILED when the system refuses. The handle is gone either way
// unless the system refused.
int ClosePort(PortHandle handle);
// Sets the read time-out (hundredths of a second) applied to each read; returns
// the previous one in hundredths, or 0 when it could not be read or set.
int32_t SetReadTimeout(PortHandle handle, int32_t hundredths);
// Discards pending input; 0, or 1 when the port reported an error.
int PurgeInput(PortHandle handle);
// One write of the whole length. 0, PORT_SHORT_WRITE or PORT_IO_FAILED.
int WritePort(PortHandle handle, const void* bytes, uint32_t length, uint32_t* written);
// Reads until `length` bytes arrived; PORT_IO_FAILED when a read fails or no
// byte came within the read time-out. *count holds the bytes read so far.
int ReadPort(PortHandle handle, void* buffer, uint32_t length, uint32_t* count);

// Blocks the calling thread for the given milliseconds.
void SleepMs(uint32_t milliseconds);

// The local clock: seconds since 1970.
std::time_t Now();
// Broken-down local time of `t` (thread-safe); false when it cannot be converted.
bool ToLocalTime(std::time_t t, std::tm* out);

}  // namespace zqv
