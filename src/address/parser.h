// Gate address parser: checks a gate's address against its host data type
// and turns it into the words the host keeps with the gate (station,
// variable kind, channel or variable number, aux code, value width).
//
// Address forms (sss the station 000..999, c a channel letter A C D E P,
// n a channel or variable number, ? any character):
//   !Asss  !HsssBn          alarm scan; history read of buffer n = 1..4
//   !sssCON  !sssDIS        connect, disconnect (modem mode)
//   $?NN?sss                incoming call for ZQV NN (modem mode)
//   Assscn  Vssscn          alarm channel, actual value
//   Tsss  Dsss              station time, station date
//   Csss?nL  Csss?nH        low / high end of a channel's scaling
//   SsssSn?                 scaling factor (last character not looked at)
//   PsssVn  IsssP|Q|L       actual status, system interval
//   Hssscn + MIN|MAX|SUM|DIF  history aggregate
//   EsssDn  Xsss?n          history values of RR and RS channels
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zqvomc/zqvomc.h"

namespace zqv {

constexpr std::size_t kAddressMaxLength = 32;                  // longest address the parser takes
constexpr std::size_t kAddressCopySize = kAddressMaxLength + 1; // working copy and its NUL

constexpr uint32_t kAuxCode = 255;            // the constant word stored with every gate
constexpr int32_t kConnectionIndex = 0x9000;  // varIndex of connect and disconnect gates
constexpr int32_t kConnectStationOffset = 10000;  // added to the station of a connect gate

// The words that parsing stores in the host's TagDescriptor.
struct AddressWords {
    int32_t station = 0;
    int32_t varKind = 0;
    int32_t varIndex = 0;
    uint32_t auxCode = kAuxCode;
    int32_t valueBits = 16;
};

// The diagnostic logged before "Parse Failed" when an address is refused.
enum class AddressNote : uint8_t {
    kNone,
    kPlcAddressDigits,  // connect / disconnect without three station digits (level 8)
    kCommandType,       // connect / disconnect gate that is not a command gate (level 8)
    kZqvDigits,         // "$" address without its two ZQV digits
    kZqvNumber,         // "$" address naming another ZQV
    kStationDigits,     // "$" address without its three station digits
    kAutoAnswerType,    // "$" address on a gate that is not an integer gate
    kTooLong,           // A, V, C, S or P form of a wrong length (too short too)
    kStatusNumberType,  // P form whose number does not fit its data type
    kIntervalForm,      // I form of a wrong length or data type
    kIllegalAddress,    // H, E or X form of a wrong length
};

struct AddressParse {
    bool accepted = false;
    AddressNote note = AddressNote::kNone;
    // On entry the words the descriptor holds; on return what the parser
    // left there, refused or not.
    AddressWords words;
    // The working copy as the parser left it (the text that `note` shows).
    char copy[kAddressCopySize] = {};
};

// Parses `address` (up to its first NUL, if any) for a gate of `dataType`.
// `result.words` must hold the descriptor's words on entry. No allocation,
// no log; an address longer than kAddressMaxLength is refused untouched.
void ParseGateAddress(std::string_view address, int32_t dataType, bool modemMode, uint32_t zqvNumber,
                      AddressParse& result);

// Request handlers (request codes 3 and 4): parse a gate address into its
// descriptor; block addresses are refused.
int32_t ParseAddress(ZqvRequest* request);
int32_t ParseBlock(ZqvRequest* request);

}  // namespace zqv
