// The command exchange every station command runs: build the frame, send it,
// receive and check one answer, up to seven tries.
#pragma once

#include <cstdint>

#include "address/parser.h"
#include "core/context.h"
#include "link/frame.h"
#include "link/transport.h"
#include "zqvomc/zqvomc.h"

namespace zqv {

// What a station command needs of the request it serves: the instance, the
// gate's descriptor, its station number and a bounded copy of its address.
struct GateCall {
    DriverContext* context;
    TagIoDescriptor* io;
    uint16_t station;
    char address[kAddressCopySize];  // a gate address: 32 characters and a NUL
};

// Fills `call` from a read or write request; the station is the descriptor's
// low 16 bits (connect gates: the three digits of the address).
void MakeGateCall(ZqvRequest* request, GateCall* call);

constexpr int kCommandTries = 7;
constexpr uint32_t kRetryPauseMs = 100;

// The log lines of one command. Each text is the fixed front part of its
// line; the variable parts are appended by fixed formats:
//   retry (tagged):   "<retry><try>. Tag <address> ZQV <zqv> Station <station>"
//   retry (untagged): "<retry><try>. ZQV <zqv> Station <station>"
//   error:            "<error><station's error text>"
struct CommandMessages {
    const char* retry;  // null: no retry line and no pause between tries
    bool retryNamesTag;
    const char* error;
};

// The results of a station command.
constexpr int kCommandDone = 0;      // answered and accepted
constexpr int kCommandRefused = 1;   // answered but refused, or the answer unusable
constexpr int kCommandNoAnswer = 2;  // no answer: the line or the station is down

// Result: kCommandDone, kCommandRefused or kCommandNoAnswer.
// On 0 `response` (kResponseBufferSize bytes) holds the payload: the frame's
// text without its CRC digits and carriage return.
int ExchangeCommand(DriverContext* context, uint16_t station, const char* commandText,
                    const CommandMessages& messages, const char* address, char* response);

// ExchangeCommand for the station and gate address of a request.
inline int ExchangeFor(GateCall* call, const char* commandText, const CommandMessages& messages, char* response) {
    return ExchangeCommand(call->context, call->station, commandText, messages, call->address, response);
}

// Logs a command's retry line for the given try.
void LogRetry(const DriverContext* context, const CommandMessages& messages, int tryNumber, const char* address,
              uint16_t station);

}  // namespace zqv
