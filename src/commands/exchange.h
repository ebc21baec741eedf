// The command exchanges every station command runs: build the frame, send it,
// receive and check one answer (or, for the multi-frame commands, every frame
// up to the empty one and the prompt), up to seven tries.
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

// What a station command ended with.
enum class CommandResult {
    kDone,      // answered and accepted
    kRefused,   // answered but refused, or the answer unusable
    kNoAnswer,  // no answer: the line or the station is down
};

// A failed link operation as a command's result: a soft failure refuses, a
// hard one is no answer.
constexpr CommandResult ResultOfLink(LinkResult link) {
    switch (link) {
        case LinkResult::kOk:
            return CommandResult::kDone;
        case LinkResult::kSoftFailure:
            return CommandResult::kRefused;
        case LinkResult::kHardFailure:
            break;
    }
    return CommandResult::kNoAnswer;
}

// On kDone `response` (kResponseBufferSize bytes) holds the payload: the
// frame's text without its CRC digits and carriage return.
CommandResult ExchangeCommand(DriverContext* context, uint16_t station, const char* commandText,
                              const CommandMessages& messages, const char* address, char* response);

// ExchangeCommand for the station and gate address of a request.
inline CommandResult ExchangeFor(GateCall* call, const char* commandText, const CommandMessages& messages,
                                 char* response) {
    return ExchangeCommand(call->context, call->station, commandText, messages, call->address, response);
}

// ---- Commands answered by many frames ----
// The station answers with lines, one frame each, ends them with a frame of
// empty payload and then sends its prompt (">"). ReadFrames sends the
// command and reads the frames; a FrameHandler says what each line does.

// What reading goes on with after one frame.
enum class FrameStep {
    kRead,        // the next frame
    kReadFailed,  // the next frame, but the try has failed: the answer is read to its end, then asked again
    kStop,        // none: the try ends here as it stands
    kStopFailed,  // none: the try ends here, failed
};

// What one multi-frame command does with its answer. Only ReadFrames calls it.
class FrameHandler {
public:
    // A try whose command went out, before its first frame.
    virtual void BeginTry() {}
    // A checked line; `payload` is its text without CRC digits and carriage
    // return, and may be changed in place.
    virtual FrameStep Line(char* payload) = 0;
    // A frame that failed its check: `frame` as received, `errorText` the
    // station's error text or empty.
    virtual FrameStep BadFrame(const char* frame, const char* errorText) = 0;
    // A reception after the empty frame that is not the prompt (it may have
    // failed part-way: `frame` holds what arrived).
    virtual void NotPrompt(char* frame) { (void)frame; }
    // A try whose command went out, after its last frame; `answerEnded` when
    // the answer was read to its prompt.
    virtual void EndTry(bool answerEnded) { (void)answerEnded; }

protected:
    FrameHandler() = default;
    FrameHandler(const FrameHandler&) = default;
    FrameHandler& operator=(const FrameHandler&) = default;
    ~FrameHandler() = default;
};

// How a multi-frame command reads, besides its handler.
struct FrameReading {
    CommandMessages messages;  // the retry line (and the pause before every try but the first)
    int promptReceptions;      // receptions after the empty frame within which the prompt must come
    bool framesRefuse;         // a try that received any frame ends refused at best, not without answer
};

// Sends the command and reads its answer, up to kCommandTries tries, until a
// try reads to the prompt without failing. kDone then; otherwise kRefused
// once a try failed a frame (or, with framesRefuse, received any), else
// kNoAnswer. `address` names the gate in a tagged retry line (may be null).
CommandResult ReadFrames(DriverContext* context, uint16_t station, const char* commandText,
                         const FrameReading& reading, const char* address, FrameHandler& handler);

// Logs a command's retry line for the given try.
void LogRetry(const DriverContext* context, const CommandMessages& messages, int tryNumber, const char* address,
              uint16_t station);

}  // namespace zqv
