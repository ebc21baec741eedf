/*
 * Reads a station's alarm list and channel values, and acknowledges its alarms. RunAlarmScan
 * drives the alarm sequence: GetAlarmStatus fetches the list through ReadFrames, whose AlarmLines
 * handler validates each line into an AlarmStatusTable; StoreAlarmStatus then walks that table,
 * asking the station for the status of NS and NR channels and writing a fixed state for the rest
 * into each channel's alarm gate; AckAlarms runs only when an NS or NR channel was met. GetValue
 * reads one channel's actual value on its own.
 */
#include "commands/values.h"

#include <cstdio>
#include <cstring>

#include "commands/scanner.h"
#include "host/gate_storage.h"
#include "host/services.h"
#include "link/frame.h"
#include "link/transport.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

// The gate word stored for a listed channel whose status is neither NS nor NR, without asking the
// station.
constexpr int16_t kAlarmState = 256;

bool IsAckStatus(const char* status) { return std::strcmp(status, "NS") == 0 || std::strcmp(status, "NR") == 0; }

void StoreAlarmState(GateCall* call, const char* channel, int16_t state) {
    char gate[kAddressCopySize + 8];
    // The gate is "A", the station with at least three digits (zero-padded), then the channel:
    // station 7, channel "T12" gives "A007T12".
    std::snprintf(gate, sizeof gate, "A%.3d%s", static_cast<int>(call->station), channel);
    (void)StoreGateValue(call->context, gate, ZqvRawFromWord(static_cast<uint16_t>(state)));
}

// Echoed channel name, value and status; the count converted.
int ScanValueAnswer(char* payload, float* value, int32_t* status) {
    CleanQuotes(payload);
    Scanner scan(payload);
    // SkipEchoedName gives 0 or 1, and each later step fails once one has failed, so 3 means all
    // three fields converted, as in "T12 , 3.5,0".
    int fields = SkipEchoedName(scan);
    if (scan.Float(value)) ++fields;
    scan.Literal(',');
    if (scan.Int(status)) ++fields;
    return fields;
}

}  // namespace

bool ParseAlarmStatusLine(AlarmStatusTable* table, const char* line, int index) {
    // Rejecting longer lines first keeps the copy inside its kAlarmLineMax + 1 bytes, NUL
    // included.
    if (std::strlen(line) > static_cast<std::size_t>(kAlarmLineMax)) return false;
    char copy[kAlarmLineMax + 1];
    std::memcpy(copy, line, std::strlen(line) + 1);
    CleanQuotes(copy);
    // Channel name and alarm status.
    char name[kAlarmLineMax + 1];
    char status[kAlarmLineMax + 1];
    Scanner scan(copy);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    // Token skips white space itself, so a blank after the comma needs no Space().
    if (scan.Token(status, sizeof status)) ++fields;
    if (fields != 2) return false;
    const std::size_t nameLength = std::strlen(name);
    // Two to four characters keep the name with its NUL inside entry.name[5].
    if (nameLength < 2 || nameLength > 4) return false;
    if (std::strcmp(status, "NS") != 0 && std::strcmp(status, "AR") != 0 && std::strcmp(status, "AS") != 0 &&
        std::strcmp(status, "NR") != 0) {
        return false;
    }
    // An index outside the table still validates the line; nothing is stored.
    if (index >= 0 && index < kAlarmTableSize) {
        AlarmStatusEntry& entry = table->entries[index];
        std::memcpy(entry.name, name, nameLength + 1);
        // Three bytes are the two status letters and the NUL, since the status equals one of the
        // four checked strings.
        std::memcpy(entry.status, status, 3);
    }
    return true;
}

namespace {

// The alarm list's lines into the table. A line lost to a damaged frame
// fails the try, although the list is read to its end: an alarm that was
// never seen must not count as read, nor be acknowledged with the others.
class AlarmLines final : public FrameHandler {
public:
    AlarmLines(GateCall* call, AlarmStatusTable* table, int* lostLines)
        : call_(call), table_(table), lostLines_(lostLines) {}

    void BeginTry() override {
        err(ZQV_LOG_OPER, "ZQVOMC: Getting ALL the alarm statuses  Please wait...");
        std::memset(table_, 0, sizeof *table_);
        index_ = 0;
        dropped_ = 0;
        lost_ = 0;
    }

    // Each call handles one line; an illegal one ends the read with kStop.
    FrameStep Line(char* payload) override {
        // Lines beyond the table are checked like the others, then dropped.
        AlarmStatusTable* target = table_;
        // A line beyond the table is parsed into this scratch table, so it is validated yet never
        // stored.
        AlarmStatusTable overflow;
        int at = index_;
        if (index_ >= kAlarmTableSize) {
            target = &overflow;
            at = 0;
        }
        if (!ParseAlarmStatusLine(target, payload, at)) {
            err(ZQV_LOG_DIAG, "ZQVOMC: Illegal Alarm Status Line (%s)", payload);
            return FrameStep::kStop;
        }
        if (index_ >= kAlarmTableSize) ++dropped_;
        ++index_;
        return FrameStep::kRead;
    }

    FrameStep BadFrame(const char* /*frame*/, const char* errorText) override {
        ++lost_;
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: Get Alarm Status: %s", errorText);
        // A damaged frame is counted but does not stop the read, so the rest of the list is still
        // taken in.
        return FrameStep::kReadFailed;
    }

    void NotPrompt(char* frame) override {
        char errorText[kErrorTextSize];
        (void)CheckResponse(frame, errorText);
        if (errorText[0] != '\0') err(ZQV_LOG_OPER, "ZQVOMC: Get Alarm Status:%s", errorText);
    }

    void EndTry(bool answerEnded) override {
        if (dropped_ > 0) {
            err(ZQV_LOG_DIAG, "ZQVOMC: Alarm list of station %d exceeds %d lines, %d lines dropped",
                static_cast<int>(call_->station), kAlarmTableSize, dropped_);
        }
        // Lost lines count only when the answer reached its end; a try cut short reports 0.
        if (lostLines_ != nullptr) *lostLines_ = answerEnded ? lost_ : 0;
    }

private:
    GateCall* call_;
    AlarmStatusTable* table_;
    int* lostLines_;
    int index_ = 0;
    int dropped_ = 0;
    int lost_ = 0;
};

}  // namespace

CommandResult GetAlarmStatus(GateCall* call, AlarmStatusTable* table, int* lostLines) {
    // Every frame received makes the try at least refused: a list cut short is not "no answer".
    static constexpr FrameReading kReading{{"ZQVOMC: Get Alarms Status retry ", true, nullptr}, 1, true};
    // Zeroed first, so a call that never reaches EndTry reports no lost lines.
    if (lostLines != nullptr) *lostLines = 0;
    AlarmLines lines(call, table, lostLines);
    return ReadFrames(call->context, call->station, "*ALST ", kReading, call->address, lines);
}

bool StoreAlarmStatus(GateCall* call, const AlarmStatusTable* table, int* acknowledge) {
    for (const AlarmStatusEntry& entry : table->entries) {
        // BeginTry zeroed the table, so the first empty name ends the filled entries.
        if (entry.name[0] == '\0') break;
        if (IsAckStatus(entry.status)) {
            *acknowledge = 1;
            // Stops at the first channel whose status cannot be read; entries after it are left
            // unstored.
            if (!GetActualValues(call, entry.name)) {
                err(ZQV_LOG_DIAG, "ZQVOMC: Get Actual values Failed . Tag %s", call->address);
                return false;
            }
        } else {
            StoreAlarmState(call, entry.name, kAlarmState);
        }
    }
    return true;
}

bool GetActualValues(GateCall* call, const char* channel) {
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Get Actual Values: "};
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*ACVA %s", channel);
    char payload[kResponseBufferSize];
    if (ExchangeFor(call, command, kMessages, payload) != CommandResult::kDone) return false;
    float value = 0.0f;
    int32_t status = 0;
    if (ScanValueAnswer(payload, &value, &status) < 3) {
        err(ZQV_LOG_DIAG, "ZQVOMC: GetActualValues(), sscanf() failed");
        return false;
    }
    // Only the low 16 bits are stored: a status of 65537 becomes 1.
    StoreAlarmState(call, channel, static_cast<int16_t>(static_cast<uint16_t>(status & 0xFFFF)));
    return true;
}

bool AckAlarms(GateCall* call) {
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Ack Alarms: "};
    char payload[kResponseBufferSize];
    if (ExchangeFor(call, "*ALRM A", kMessages, payload) != CommandResult::kDone) return false;
    // The station's confirmation is an answer starting with 'A'.
    return payload[0] == 'A';
}

CommandResult GetValue(GateCall* call, float* value) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Get Value retry ", true, "ZQVOMC: Get Value: "};
    // The channel is whatever follows the address's first four characters, "T12" for "A007T12"; an
    // address of four or fewer characters asks with an empty channel.
    const char* channel = std::strlen(call->address) > 4 ? call->address + 4 : "";
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*ACVA %s", channel);
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    int32_t status = 0;
    if (ScanValueAnswer(payload, value, &status) < 3) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Value(), sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult RunAlarmScan(GateCall* call) {
    AlarmStatusTable table;
    int lost = 0;
    const CommandResult rc = GetAlarmStatus(call, &table, &lost);
    // A positive count only comes from a last try that read the list to its end, so the table
    // holds those lines.
    if (rc != CommandResult::kDone && lost > 0) {
        // A line lost in every try (a station that answers it with an error
        // each time): the lines that were read still reach their gates, but
        // nothing is acknowledged, for an alarm may be among the lost ones.
        int ignored = 0;
        (void)StoreAlarmStatus(call, &table, &ignored);
        err(ZQV_LOG_DIAG,
            "ZQVOMC: Alarm list of station %d incomplete after %d tries, %d lines lost; the lines read are "
            "stored, the alarms not acknowledged",
            static_cast<int>(call->station), kCommandTries, lost);
        return CommandResult::kRefused;
    }
    if (rc != CommandResult::kDone) return rc;
    int acknowledge = 0;
    // Only after every entry is stored is the acknowledge flag trusted, and a failed store skips
    // acknowledging.
    if (!StoreAlarmStatus(call, &table, &acknowledge)) return CommandResult::kRefused;
    if (acknowledge != 0 && !AckAlarms(call)) return CommandResult::kRefused;
    return CommandResult::kDone;
}

}  // namespace zqv
