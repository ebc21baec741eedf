/*
 * Fills a gate call from a host request and runs the station exchanges. ExchangeCommand serves
 * commands answered by one frame, and ReadFrames those answered by many. Each makes up to
 * kCommandTries tries, with a retry line and a pause before every try but the first when retry
 * text is given. A try whose frame fails to send or arrive moves on to the next.
 */
#include "commands/exchange.h"

#include <cstring>

#include "link/frame.h"
#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

void MakeGateCall(ZqvRequest* request, GateCall* call) {
    call->context = ContextOf(request);
    call->io = static_cast<TagIoDescriptor*>(request->argument);
    const char* address = call->io->address;
    // At most kAddressCopySize - 1 characters are copied and a null address gives an empty one, so
    // call->address is always NUL-terminated.
    const std::size_t n = address != nullptr ? strnlen(address, kAddressCopySize - 1) : 0;
    std::memset(call->address, 0, sizeof call->address);
    std::memcpy(call->address, address != nullptr ? address : "", n);
    call->address[n] = '\0';
    if ((call->io->varKind & 0xFFFF) == VK_CONNECT) {
        // The descriptor holds 10000 plus the station; the address holds it plainly.
        const char* a = call->address;
        // The three characters after the first are the station: "X042" gives 0*100 + 4*10 + 2 =
        // 42; a shorter address or a non-digit there gives 0xFFFF.
        const bool digits = n >= 4 && a[1] >= '0' && a[1] <= '9' && a[2] >= '0' && a[2] <= '9' && a[3] >= '0' &&
                            a[3] <= '9';
        call->station = digits ? static_cast<uint16_t>((a[1] - '0') * 100 + (a[2] - '0') * 10 + (a[3] - '0'))
                               : static_cast<uint16_t>(0xFFFF);
    } else {
        call->station = static_cast<uint16_t>(call->io->station & 0xFFFF);
    }
}

void LogRetry(const DriverContext* context, const CommandMessages& messages, int tryNumber, const char* address,
              uint16_t station) {
    if (messages.retry == nullptr) return;
    if (messages.retryNamesTag) {
        err(ZQV_LOG_OPER, "%s%d. Tag %s ZQV %d Station %d", messages.retry, tryNumber,
            address != nullptr ? address : "", static_cast<int>(context->zqvNumber), static_cast<int>(station));
    } else {
        err(ZQV_LOG_OPER, "%s%d. ZQV %d Station %d", messages.retry, tryNumber, static_cast<int>(context->zqvNumber),
            static_cast<int>(station));
    }
}

CommandResult ExchangeCommand(DriverContext* context, uint16_t station, const char* commandText,
                              const CommandMessages& messages, const char* address, char* response) {
    char frame[kFrameSize];
    if (BuildFrame(frame, sizeof frame, commandText) < 0) return CommandResult::kRefused;
    char errorText[kErrorTextSize];
    CommandResult result = CommandResult::kNoAnswer;
    for (int attempt = 0; attempt < kCommandTries; ++attempt) {
        // attempt is 1 on the second try, so the first retry line carries try number 1.
        if (messages.retry != nullptr && attempt != 0) {
            LogRetry(context, messages, attempt, address, station);
            SleepMs(kRetryPauseMs);
        }
        if (SendFrame(context, frame, station) != LinkResult::kOk) continue;
        if (ReceiveFrame(context, response, station) != LinkResult::kOk) continue;
        // The try now has an answer, and later tries never reset the result, so a run that
        // received any frame ends kRefused at worst rather than kNoAnswer.
        result = CommandResult::kRefused;
        if (CheckResponse(response, errorText)) {
            // A checked frame of four characters or fewer carries no payload, since its last four
            // characters are the CRC digits and carriage return.
            if (std::strlen(response) >= 5) {
                result = CommandResult::kDone;
                break;
            }
            // An empty payload: one more frame is read and checked, and the
            // try is over whatever it holds.
            if (ReceiveFrame(context, response, station) == LinkResult::kOk) (void)CheckResponse(response, errorText);
        }
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "%s%s", messages.error, errorText);
    }
    if (result != CommandResult::kDone) return result;
    // The length check above guarantees at least five characters, so stripping the last four
    // leaves at least one payload character.
    response[std::strlen(response) - 4] = '\0';
    return CommandResult::kDone;
}

CommandResult ReadFrames(DriverContext* context, uint16_t station, const char* commandText,
                         const FrameReading& reading, const char* address, FrameHandler& handler) {
    char frame[kFrameSize];
    if (BuildFrame(frame, sizeof frame, commandText) < 0) return CommandResult::kRefused;
    char response[kResponseBufferSize];
    char errorText[kErrorTextSize];
    CommandResult result = CommandResult::kNoAnswer;
    // Stops after the first try that reads to the prompt without failing; a refusal from an
    // earlier try survives later tries that get no answer.
    for (int attempt = 0; attempt < kCommandTries && result != CommandResult::kDone; ++attempt) {
        if (reading.messages.retry != nullptr && attempt != 0) {
            LogRetry(context, reading.messages, attempt, address, station);
            SleepMs(kRetryPauseMs);
        }
        if (SendFrame(context, frame, station) != LinkResult::kOk) continue;
        handler.BeginTry();
        bool failed = false;
        bool ended = false;
        for (;;) {
            // Cleared before each reception so that text from the previous frame is never taken
            // for this one.
            response[0] = '\0';
            if (ReceiveFrame(context, response, station) != LinkResult::kOk) break;
            if (reading.framesRefuse) result = CommandResult::kRefused;
            FrameStep step = FrameStep::kRead;
            if (!CheckResponse(response, errorText)) {
                step = handler.BadFrame(response, errorText);
            } else if (std::strlen(response) > 4) {
                response[std::strlen(response) - 4] = '\0';
                step = handler.Line(response);
            } else {
                // The empty payload ends the answer; the prompt follows.
                for (int reception = 0; reception < reading.promptReceptions; ++reception) {
                    response[0] = '\0';
                    // Only a successful reception starting with '>' ends the answer; failed
                    // receptions and other text use up promptReceptions.
                    if (ReceiveFrame(context, response, station) == LinkResult::kOk && response[0] == '>') {
                        result = failed ? CommandResult::kRefused : CommandResult::kDone;
                        ended = true;
                        break;
                    }
                    handler.NotPrompt(response);
                }
                // With or without the prompt the try is over; without it, ended stays false and
                // the result keeps whatever earlier frames set.
                break;
            }
            if (step == FrameStep::kReadFailed || step == FrameStep::kStopFailed) {
                failed = true;
                result = CommandResult::kRefused;
            }
            if (step == FrameStep::kStop || step == FrameStep::kStopFailed) break;
        }
        handler.EndTry(ended);
    }
    return result;
}

}  // namespace zqv
