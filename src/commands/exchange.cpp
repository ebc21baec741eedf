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
    const std::size_t n = address != nullptr ? strnlen(address, kAddressCopySize - 1) : 0;
    std::memset(call->address, 0, sizeof call->address);
    std::memcpy(call->address, address != nullptr ? address : "", n);
    call->address[n] = '\0';
    if ((call->io->varKind & 0xFFFF) == VK_CONNECT) {
        // The descriptor holds 10000 plus the station; the address holds it plainly.
        const char* a = call->address;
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

int ExchangeCommand(DriverContext* context, uint16_t station, const char* commandText,
                    const CommandMessages& messages, const char* address, char* response) {
    char frame[kFrameSize];
    if (BuildFrame(frame, sizeof frame, commandText) < 0) return 1;
    char errorText[kErrorTextSize];
    int result = 2;
    for (int attempt = 0; attempt < kCommandTries; ++attempt) {
        if (messages.retry != nullptr && attempt != 0) {
            LogRetry(context, messages, attempt, address, station);
            SleepMs(kRetryPauseMs);
        }
        if (SendFrame(context, frame, station) != 0) continue;
        if (ReceiveFrame(context, response, station) != 0) continue;
        result = 1;
        if (CheckResponse(response, errorText) == 1) {
            if (std::strlen(response) >= 5) {
                result = 0;
                break;
            }
            // An empty payload: one more frame is read and checked, and the
            // try is over whatever it holds.
            if (ReceiveFrame(context, response, station) == 0) (void)CheckResponse(response, errorText);
        }
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "%s%s", messages.error, errorText);
    }
    if (result != 0) return result;
    response[std::strlen(response) - 4] = '\0';
    return 0;
}

}  // namespace zqv
