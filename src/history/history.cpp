#include "history/history.h"

#include <cstdio>
#include <cstring>

#include "commands/scanner.h"
#include "history/frames.h"
#include "host/gate_storage.h"
#include "link/frame.h"
#include "link/transport.h"
#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr CommandMessages kHeaderMessages{"ZQVOMC: Get Header Block retry ", false, nullptr};
constexpr CommandMessages kRangeMessages{"ZQVOMC: Get Buffer Range. retry ", false, "ZQVOMC: Get Buffer range: "};
constexpr CommandMessages kDataMessages{"ZQVOMC: Read Data Buffer retry ", false, nullptr};

// An unsigned hexadecimal number as "%X" reads it (saturating); 0 when none.
uint64_t HexValue(const char* text) {
    Scanner scan(text);
    uint32_t high = 0;
    uint64_t value = 0;
    const char* p = scan.Space().rest();
    bool any = false;
    for (; *p != '\0'; ++p) {
        const char c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        any = true;
        if (value > (UINT64_MAX >> 4)) {
            high = 1;
        } else {
            value = value * 16 + static_cast<uint64_t>(digit);
        }
    }
    if (!any) return 0;
    return high != 0 ? UINT64_MAX : value;
}

void Pause(GateCall* call, const CommandMessages& messages, int attempt) {
    if (attempt == 0) return;
    LogRetry(call->context, messages, attempt, nullptr, call->station);
    SleepMs(kRetryPauseMs);
}

}  // namespace

int GetHeaderBlock(GateCall* call, int buffer) {
    DriverContext* context = call->context;
    char command[32];
    std::snprintf(command, sizeof command, "*PRHE %d", buffer);
    char frame[kFrameSize];
    (void)BuildFrame(frame, sizeof frame, command);
    char collected[kResponseBufferSize] = {};
    char response[kResponseBufferSize];
    char errorText[kErrorTextSize];
    int result = 2;
    for (int attempt = 0; attempt < kCommandTries && result != 0; ++attempt) {
        Pause(call, kHeaderMessages, attempt);
        if (SendFrame(context, frame, call->station) != 0) continue;
        for (;;) {
            response[0] = '\0';
            if (ReceiveFrame(context, response, call->station) != 0) break;
            if (CheckResponse(response, errorText) != 1) {
                result = 1;
                if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: Get Header Block: %s", errorText);
                break;
            }
            const std::size_t length = std::strlen(response);
            if (length > 4) {
                response[length - 4] = '\0';
                std::memcpy(collected, response, length - 3);
                continue;
            }
            response[0] = '\0';
            if (ReceiveFrame(context, response, call->station) == 0 && response[0] == '>') result = 0;
            break;
        }
    }
    CleanQuotes(collected);
    std::memset(context->historyData[buffer], 0, kHistoryDataSize);
    std::memcpy(context->historyData[buffer], collected, strnlen(collected, kHistoryDataSize - 1));
    // A header block that did not arrive whole belongs to no station: it
    // decodes nobody's records, and the buffer's next retrieval, whichever
    // station it is for, fetches it again. Read positions stay as they are.
    context->historyStation[buffer] = result == 0 ? call->station : kNoHistoryStation;
    return result;
}

int GetAllHeaderBlocks(GateCall* call) {
    for (int buffer = 1; buffer < kHistoryBuffers; ++buffer) {
        const int rc = GetHeaderBlock(call, buffer);
        if (rc != 0) return rc;
    }
    return 0;
}

int GetBufferRange(GateCall* call, int buffer, char* first, char* fourth) {
    char command[32];
    std::snprintf(command, sizeof command, "*GERA %d", buffer);
    char payload[kResponseBufferSize];
    const int rc = ExchangeFor(call, command, kRangeMessages, payload);
    if (rc != 0) return rc;
    CleanQuotes(payload);
    // Six fields; the first is kept, and the fourth, the position the buffer
    // has been read to.
    char second[kRangeField], third[kRangeField], fifth[kRangeField], sixth[kRangeField];
    Scanner scan(payload);
    int fields = 0;
    if (scan.Space().Token(first, kRangeWideField)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(second, sizeof second)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(third, sizeof third)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(fourth, kRangeWideField)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(fifth, sizeof fifth)) ++fields;
    scan.Space().Literal(',');
    if (scan.Token(sixth, sizeof sixth)) ++fields;
    // The fourth field becomes the saved position: it must fit its slot.
    if (fields < 6 || std::strlen(fourth) >= static_cast<std::size_t>(kHistoryTextSize)) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Buffer Range, sscanf() failed");
        return 1;
    }
    return 0;
}

int ReadDataBuffer(GateCall* call, int buffer, const char* start, char* date) {
    DriverContext* context = call->context;
    const int station = call->station;
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*PRDA %d,%s,eof", buffer, start);
    char frame[kFrameSize];
    (void)BuildFrame(frame, sizeof frame, command);
    err(ZQV_LOG_OPER, "ZQVOMC: ZQVOMC Station %d, Reading History Data from Buffer %d. Please wait...", station,
        buffer);
    char alertText[96];
    std::snprintf(alertText, sizeof alertText, "ZQVOMC: ZQVOMC Station %d, Reading History Data. Please wait.",
                  station);
    ZqvRequest request{};
    request.context = context;
    int32_t alertId = 0;
    if (StartAlert(&request, alertText, &alertId) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Start Alert failed. ZQV %d. Station %d", static_cast<int>(context->zqvNumber),
            station);
    }

    char response[kResponseBufferSize];
    char errorText[kErrorTextSize];
    // The date in effect while the answer is read. Every attempt reads from
    // the same start, so every attempt starts with the date in effect there.
    char current[kHistoryTextSize] = {};
    int result = 2;
    for (int attempt = 0; attempt < kCommandTries && result != 0; ++attempt) {
        Pause(call, kDataMessages, attempt);
        if (SendFrame(context, frame, call->station) != 0) continue;
        std::memset(current, 0, sizeof current);
        std::memcpy(current, date, strnlen(date, kHistoryTextSize - 1));
        // A record lost to a damaged frame fails the attempt, although the
        // answer is read to its end: the command is sent again.
        bool lost = false;
        for (;;) {
            response[0] = '\0';
            if (ReceiveFrame(context, response, call->station) != 0) break;
            if (CheckResponse(response, errorText) != 1) {
                result = 1;
                lost = true;
                if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: ReadDataBuffer: %s", errorText);
                err(ZQV_LOG_DETAIL, "Bad frame: %s", response);
                continue;
            }
            const std::size_t length = std::strlen(response);
            if (length > 4) {
                response[length - 4] = '\0';
                CleanQuotes(response);
                // Record letter (D: a date record) and the date.
                char letter = 0;
                char text[kResponseBufferSize];
                Scanner scan(response);
                const bool isDate = scan.Space().Char(&letter) && letter == 'D' && scan.Space().Literal(',') &&
                                    scan.Space().Token(text, sizeof text);
                if (isDate) {
                    if (std::strlen(text) >= static_cast<std::size_t>(kHistoryTextSize)) {
                        result = 1;
                        lost = true;
                        err(ZQV_LOG_DIAG, "ZQVOMC: ReadDataBuffer: date record too long (%s)", response);
                        continue;
                    }
                    std::memcpy(current, text, std::strlen(text) + 1);
                } else if (current[0] != '\0') {
                    (void)StoreHistoryData(call, response, buffer, current);
                }
                continue;
            }
            // The data's end: the prompt within the next two receptions, a
            // reception that runs out of time counting as one.
            for (int extra = 0; extra < 2; ++extra) {
                response[0] = '\0';
                if (ReceiveFrame(context, response, call->station) == 0 && response[0] == '>') {
                    result = lost ? 1 : 0;
                    break;
                }
            }
            break;
        }
    }
    if (result == 0) std::memcpy(date, current, sizeof current);
    err(ZQV_LOG_OPER, "ZQVOMC: ZQVOMC Station %d, Reading History Data completed", station);
    if (EndAlert(&request, &alertId) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: End Alert failed. ZQV %d. Station %d", static_cast<int>(context->zqvNumber),
            station);
    }
    return result;
}

int RetrieveHistory(GateCall* call) {
    DriverContext* context = call->context;
    const int buffer = std::strlen(call->address) > 6 ? call->address[6] - '0' : 0;
    if (buffer < 1 || buffer >= kHistoryBuffers || call->station >= kStations) return 1;
    HistoryReadState& state = context->historyRead[call->station][buffer];
    char first[kRangeWideField];
    char fourth[kRangeWideField];
    char date[kHistoryTextSize] = {};
    std::memcpy(date, state.date, strnlen(state.date, kHistoryTextSize - 1));
    if (state.known != 1) {
        // First read: every header block (the slots become this station's),
        // the range, and the buffer from its first position.
        int rc = GetAllHeaderBlocks(call);
        if (rc == 0) rc = GetBufferRange(call, buffer, first, fourth);
        if (rc == 0) rc = ReadDataBuffer(call, buffer, first, date);
        if (rc != 0) return rc;
    } else {
        // Read on from this station's position, with its own header block:
        // fetched again when another station's retrieval left its own in the slot.
        int rc = 0;
        if (context->historyStation[buffer] != call->station) rc = GetHeaderBlock(call, buffer);
        if (rc == 0) rc = GetBufferRange(call, buffer, first, fourth);
        if (rc != 0) return rc;
        if (HexValue(fourth) > HexValue(state.position)) {
            rc = ReadDataBuffer(call, buffer, state.position, date);
            if (rc != 0) return rc;
        }
    }
    std::memcpy(state.position, fourth, std::strlen(fourth) + 1);
    std::memcpy(state.date, date, sizeof date);
    state.known = 1;
    return 0;
}

}  // namespace zqv
