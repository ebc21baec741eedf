// The codes of the host's line record (LineParams): the control flags that
// select DTR and RTS control, and the stop-bit and parity codes. They are the
// Windows DCB codes; both serial ports read them from here.
#pragma once

#include <cstdint>

namespace zqv {

// Control flags: the first match of each line wins.
constexpr uint16_t kDtrOnFlags = 0x0101;         // DTR on (either bit)
constexpr uint16_t kDtrHandshakeFlag = 0x8000;   // DTR handshake
constexpr uint16_t kRtsOnFlags = 0x0202;         // RTS on (either bit)
constexpr uint16_t kRtsHandshakeFlag = 0x1000;   // RTS handshake
constexpr uint16_t kRtsToggleFlag = 0x2000;      // RTS on while sending
constexpr uint16_t kControlFlagsAtLoad = 0x0201; // DTR and RTS on: what load sets
static_assert((kControlFlagsAtLoad & kDtrOnFlags) != 0 && (kControlFlagsAtLoad & kRtsOnFlags) != 0);

// Stop-bit codes.
constexpr uint16_t kStopBitsOne = 0;
constexpr uint16_t kStopBitsOneAndHalf = 1;
constexpr uint16_t kStopBitsTwo = 2;

// Parity codes.
constexpr uint16_t kParityNone = 0;
constexpr uint16_t kParityOdd = 1;
constexpr uint16_t kParityEven = 2;
constexpr uint16_t kParityMark = 3;
constexpr uint16_t kParitySpace = 4;

}  // namespace zqv
