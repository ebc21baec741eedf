// The pure piece of the Win32 serial port: how the line settings and the
// control flags become a DCB. Kept apart from the system calls so that it
// can be checked on its own.
#pragma once

#include <windows.h>

#include <cstdint>

namespace zqv::win32 {

// Sets the fields of `dcb` that the port decides, and keeps every other one
// (the XON/XOFF characters and limits, fTXContinueOnXoff) as the device
// reported it: binary mode, parity checking on, no output flow control of
// any kind (fOutxCtsFlow, fOutxDsrFlow, fOutX all 0, so output is never held),
// no input XON/XOFF, no error or null character handling, no abort on error;
//   DTR: kDtrOnFlags enable, else kDtrHandshakeFlag, else disable;
//   RTS: kRtsOnFlags enable, else kRtsHandshakeFlag (input only), else
//        kRtsToggleFlag, else disable (core/line_codes.h);
// and the baud rate, data bits, parity and stop bits (low bytes, as given).
void ApplyLineSettings(DCB* dcb, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                       uint16_t controlFlags);

}  // namespace zqv::win32
