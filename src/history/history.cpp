#include "history/history.h"

#include <cstdio>
#include <cstring>

#include "commands/scanner.h"
#include "history/frames.h"
#include "host/gate_storage.h"
#include "link/frame.h"
#include "link/transport.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

// A header block and the data answer: each answered by many frames; a
// reception after the data's empty frame may pass before the prompt.
constexpr FrameReading kHeaderReading{{"ZQVOMC: Get Header Block retry ", false, nullptr}, 1, false};
constexpr FrameReading kDataReading{{"ZQVOMC: Read Data Buffer retry ", false, nullptr}, 2, false};
constexpr CommandMessages kRangeMessages{"ZQVOMC: Get Buffer Range. retry ", false, "ZQVOMC: Get Buffer range: "};

// A read position: an unsigned hexadecimal number as "%X" reads it
// (saturating); 0 when none.
uint64_t PositionValue(const char* text) {
    uint64_t value = 0;
    (void)Scanner(text).Hex(&value);
    return value;
}

// A header block's lines: the last one is the block.
class HeaderLines final : public FrameHandler {
public:
    explicit HeaderLines(char (&collected)[kResponseBufferSize]) : collected_(collected) {}

    FrameStep Line(char* payload) override {
        std::memcpy(collected_, payload, std::strlen(payload) + 1);
        return FrameStep::kRead;
    }

    FrameStep BadFrame(const char* /*frame*/, const char* errorText) override {
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: Get Header Block: %s", errorText);
        return FrameStep::kStopFailed;
    }

private:
    char (&collected_)[kResponseBufferSize];
};

// The data answer's records, stored with the date in effect. A record lost
// to a damaged frame fails the try, although the answer is read to its end:
// the command is sent again. Every try reads from the same start, so a try
// sees the records of the one before in the same order: those that one
// stored before its first damaged frame (or before the answer broke off)
// are not stored a second time; from that frame on, a failed try stores
// nothing, since the frames after a damaged one need not be where they seem.
// Records are counted, not frames: an answer from the same start may carry a
// date record more at its head (the station dates the first record of its
// buffer, which the start became when older records were overwritten).
class DataLines final : public FrameHandler {
public:
    DataLines(GateCall* call, int buffer, const char* date, std::size_t handled)
        : call_(call), buffer_(buffer), date_(date), handled_(handled), stored_(handled) {}

    // The answer's first records that are stored, by this read or an earlier
    // one: a read from the same start may pass over them. A record that did
    // not decode (with a header block that was itself damaged) ends this
    // count, so that a later read, its header fetched again, tries it again.
    std::size_t Stored() const { return stored_; }

    // The date in effect after the last line read (kHistoryTextSize bytes).
    const char* Current() const { return current_; }

    // Every try reads from the same start, so every try starts with the date in effect there.
    void BeginTry() override {
        std::memset(current_, 0, sizeof current_);
        std::memcpy(current_, date_, strnlen(date_, kHistoryTextSize - 1));
        records_ = 0;
        damaged_ = false;
    }

    FrameStep Line(char* payload) override {
        CleanQuotes(payload);
        // Record letter (D: a date record) and the date.
        char letter = 0;
        char text[kResponseBufferSize];
        Scanner scan(payload);
        const bool isDate = scan.Space().Char(&letter) && letter == 'D' && scan.Space().Literal(',') &&
                            scan.Space().Token(text, sizeof text);
        if (isDate) {
            if (std::strlen(text) >= static_cast<std::size_t>(kHistoryTextSize)) {
                err(ZQV_LOG_DIAG, "ZQVOMC: ReadDataBuffer: date record too long (%s)", payload);
                damaged_ = true;
                return FrameStep::kReadFailed;
            }
            std::memcpy(current_, text, std::strlen(text) + 1);
            return FrameStep::kRead;
        }
        const std::size_t at = records_++;
        if (damaged_ || at < handled_) return FrameStep::kRead;
        const bool stored = current_[0] == '\0' || StoreHistoryData(call_, payload, buffer_, current_) != 0;
        if (stored && at == stored_) stored_ = at + 1;
        handled_ = at + 1;
        return FrameStep::kRead;
    }

    FrameStep BadFrame(const char* frame, const char* errorText) override {
        damaged_ = true;
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: ReadDataBuffer: %s", errorText);
        err(ZQV_LOG_DETAIL, "Bad frame: %s", frame);
        return FrameStep::kReadFailed;
    }

private:
    GateCall* call_;
    int buffer_;
    const char* date_;
    char current_[kHistoryTextSize] = {};
    std::size_t records_ = 0;  // record frames of this try so far
    std::size_t handled_;      // records of the answer read whole and in order by some try
    std::size_t stored_;       // of those, the first ones all stored (or passed over undated)
    bool damaged_ = false;     // this try met a damaged frame
};

}  // namespace

CommandResult GetHeaderBlock(GateCall* call, int buffer) {
    DriverContext* context = call->context;
    char command[32];
    std::snprintf(command, sizeof command, "*PRHE %d", buffer);
    char collected[kResponseBufferSize] = {};
    HeaderLines lines(collected);
    const CommandResult result = ReadFrames(context, call->station, command, kHeaderReading, nullptr, lines);
    CleanQuotes(collected);
    std::memset(context->historyData[buffer], 0, kHistoryDataSize);
    std::memcpy(context->historyData[buffer], collected, strnlen(collected, kHistoryDataSize - 1));
    // A header block that did not arrive whole belongs to no station: it
    // decodes nobody's records, and the buffer's next retrieval, whichever
    // station it is for, fetches it again. Read positions stay as they are.
    context->historyStation[buffer] = result == CommandResult::kDone ? call->station : kNoHistoryStation;
    return result;
}

CommandResult GetAllHeaderBlocks(GateCall* call) {
    for (int buffer = 1; buffer < kHistoryBuffers; ++buffer) {
        const CommandResult rc = GetHeaderBlock(call, buffer);
        if (rc != CommandResult::kDone) return rc;
    }
    return CommandResult::kDone;
}

CommandResult GetBufferRange(GateCall* call, int buffer, char* first, char* fourth) {
    char command[32];
    std::snprintf(command, sizeof command, "*GERA %d", buffer);
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kRangeMessages, payload);
    if (rc != CommandResult::kDone) return rc;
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
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult ReadDataBuffer(GateCall* call, int buffer, const char* start, char* date, uint32_t* handled) {
    DriverContext* context = call->context;
    const int station = call->station;
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*PRDA %d,%s,eof", buffer, start);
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

    DataLines lines(call, buffer, date, handled != nullptr ? *handled : 0);
    const CommandResult result = ReadFrames(context, call->station, command, kDataReading, nullptr, lines);
    if (handled != nullptr) *handled = static_cast<uint32_t>(lines.Stored());
    if (result == CommandResult::kDone) std::memcpy(date, lines.Current(), kHistoryTextSize);
    err(ZQV_LOG_OPER, "ZQVOMC: ZQVOMC Station %d, Reading History Data completed", station);
    if (EndAlert(&request, &alertId) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: End Alert failed. ZQV %d. Station %d", static_cast<int>(context->zqvNumber),
            station);
    }
    return result;
}

namespace {

// Reads the data answer from `start`, passing over what a failed retrieval
// from the same start stored already, and notes how far a failed read got:
// every record reaches its gate once, however often the line breaks.
CommandResult ReadDataOnce(GateCall* call, int buffer, const char* start, char* date, HistoryReadState& state) {
    const bool resumes = state.resumeFrames > 0 && std::strncmp(state.resumeStart, start, kHistoryTextSize) == 0;
    uint32_t handled = resumes ? state.resumeFrames : 0;
    const CommandResult rc = ReadDataBuffer(call, buffer, start, date, &handled);
    std::memset(state.resumeStart, 0, sizeof state.resumeStart);
    state.resumeFrames = 0;
    if (rc != CommandResult::kDone && std::strlen(start) < sizeof state.resumeStart) {
        std::memcpy(state.resumeStart, start, std::strlen(start) + 1);
        state.resumeFrames = handled;
    }
    return rc;
}

}  // namespace

CommandResult RetrieveHistory(GateCall* call) {
    DriverContext* context = call->context;
    const int buffer = std::strlen(call->address) > 6 ? call->address[6] - '0' : 0;
    if (buffer < 1 || buffer >= kHistoryBuffers || call->station >= kStations) return CommandResult::kRefused;
    HistoryReadState& state = context->historyRead[call->station][buffer];
    char first[kRangeWideField];
    char fourth[kRangeWideField];
    char date[kHistoryTextSize] = {};
    std::memcpy(date, state.date, strnlen(state.date, kHistoryTextSize - 1));
    if (state.known != 1) {
        // First read: every header block (the slots become this station's),
        // the range, and the buffer from its first position.
        CommandResult rc = GetAllHeaderBlocks(call);
        if (rc == CommandResult::kDone) rc = GetBufferRange(call, buffer, first, fourth);
        if (rc == CommandResult::kDone) rc = ReadDataOnce(call, buffer, first, date, state);
        if (rc != CommandResult::kDone) return rc;
    } else {
        // Read on from this station's position, with its own header block:
        // fetched again when another station's retrieval left its own in the slot.
        CommandResult rc = CommandResult::kDone;
        if (context->historyStation[buffer] != call->station) rc = GetHeaderBlock(call, buffer);
        if (rc == CommandResult::kDone) rc = GetBufferRange(call, buffer, first, fourth);
        if (rc != CommandResult::kDone) return rc;
        if (PositionValue(fourth) > PositionValue(state.position)) {
            rc = ReadDataOnce(call, buffer, state.position, date, state);
            if (rc != CommandResult::kDone) return rc;
        }
    }
    std::memcpy(state.position, fourth, std::strlen(fourth) + 1);
    std::memcpy(state.date, date, sizeof date);
    state.known = 1;
    return CommandResult::kDone;
}

}  // namespace zqv
