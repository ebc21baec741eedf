// Read and write requests of the host's gates, and the modem connections
// that connect, disconnect and auto-answer gates control.
#include "requests/requests.h"

#include <cstdio>
#include <cstring>

#include "commands/clock.h"
#include "commands/config.h"
#include "commands/exchange.h"
#include "commands/session.h"
#include "commands/values.h"
#include "core/context.h"
#include "history/history.h"
#include "host/gate_storage.h"
#include "host/services.h"
#include "link/transport.h"
#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

// Hundredths, as SetReadTimeout takes them: 2000 is 20 s. WriteKind sets it around a history
// retrieval and afterwards puts back the context's commTimeout, not the value SetReadTimeout
// returns.
constexpr int32_t kHistoryReadTimeout = 2000;  // hundredths: 20 s while a retrieval runs
// Only kClockTextSize bytes of this buffer reach the gate's value area. Its zero fill ends the
// text when the command writes fewer.
constexpr std::size_t kClockBufferSize = 100;

// What a write handler ends with: a command's result, or the modem
// manager's own code, which a refused disconnect passes on unchanged.
class WriteOutcome {
public:
    // Implicit: every command result is a write outcome.
    WriteOutcome(CommandResult result) : result_(result) {}
    // The result is kRefused, but passedOn_ makes RequestCode return `code` exactly as the modem
    // manager gave it, without mapping.
    static WriteOutcome ModemCode(int32_t code) {
        WriteOutcome outcome(CommandResult::kRefused);
        outcome.passedOn_ = true;
        outcome.modemCode_ = code;
        return outcome;
    }
    CommandResult result() const { return result_; }
    bool passedOn() const { return passedOn_; }
    int32_t modemCode() const { return modemCode_; }

private:
    // Set from a command result, passedOn_ stays false and the code comes from mapping result_.
    // modemCode_ counts only when passedOn_ is true.
    CommandResult result_;
    bool passedOn_ = false;
    int32_t modemCode_ = 0;
};

// The one mapping of a command's result to the code a request returns.
int32_t RequestCode(CommandResult result) {
    switch (result) {
        case CommandResult::kDone:
            return ZQV_OK;
        case CommandResult::kRefused:
            return ZQV_FAILED;
        case CommandResult::kNoAnswer:
            return ZQV_UNREACHABLE;
    }
    // Reached only by a value outside the three listed results.
    return ZQV_FAILED;
}

// A write's code: the mapped result, or the modem manager's code as it stands.
int32_t RequestCode(const WriteOutcome& outcome) {
    // A refused disconnect whose modem code is 2 comes out as 2. WriteGate then treats it like any
    // unreachable write.
    return outcome.passedOn() ? outcome.modemCode() : RequestCode(outcome.result());
}

// A slot holds a modem manager handle, or one of two markers: never connected or lost, or
// disconnected on purpose.
bool IsLiveHandle(uint16_t slot) { return slot != ZQV_CONN_NONE && slot != ZQV_CONN_DISCONNECTED; }

// A descriptor the driver can serve: present, with a value area and a
// station inside the per-station tables. Refusals are logged.
bool Servable(ZqvRequest* request, GateCall* call) {
    // The null check comes before MakeGateCall, so that call has no address yet, hence the literal
    // "(null)" in the log.
    const auto* io = static_cast<const TagIoDescriptor*>(request->argument);
    if (io == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: Tag (null), no gate descriptor");
        return false;
    }
    MakeGateCall(request, call);
    if (io->value == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, no value area", call->address);
        return false;
    }
    // For a connect gate the logged number is the call's station. Any other kind logs the
    // descriptor's station as given.
    if (call->station >= kStations) {
        err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, station %d out of range", call->address,
            static_cast<int>((io->varKind & 0xFFFF) == VK_CONNECT ? call->station : io->station));
        return false;
    }
    return true;
}

// A blank request that carries only the context is enough for StartAlert. A failure is only
// logged, and the read still succeeds.
void ClockAlert(GateCall* call, const char* text) {
    ZqvRequest request{};
    request.context = call->context;
    int32_t alertId = 0;
    if (StartAlert(&request, text, &alertId) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Start Alert failed. ZQV %d. Station %d", static_cast<int>(call->context->zqvNumber),
            static_cast<int>(call->station));
    }
}

// The flag allows one alert for each time the difference stays over the limit. Example: with limit
// 60, a difference of 90 alerts and sets the flag, 120 stays silent, and 30 clears the flag so the
// next excursion alerts again.
void CheckTime(GateCall* call, const char* stationTime) {
    DriverContext* context = call->context;
    if (TimeDifference(stationTime) > static_cast<int32_t>(context->timeDiffLimit)) {
        if (context->timeAlertActive == 0) {
            char text[80];
            std::snprintf(text, sizeof text, "ZQVOMC: Time difference greater than %d secs.",
                          static_cast<int>(context->timeDiffLimit));
            ClockAlert(call, text);
            context->timeAlertActive = 1;
        }
    } else {
        context->timeAlertActive = 0;
    }
}

// Same latch as CheckTime: one alert while the dates differ, cleared by the first read that finds
// them equal.
void CheckDate(GateCall* call, const char* stationDate) {
    DriverContext* context = call->context;
    if (SameDate(stationDate)) {
        context->dateAlertActive = 0;
    } else if (context->dateAlertActive == 0) {
        ClockAlert(call, "ZQVOMC: Different dates in PC and station.");
        context->dateAlertActive = 1;
    }
}

// A value is written to the gate only when the command ends kDone. On any other result the value
// area keeps what it held.
CommandResult ReadKind(GateCall* call, int kind) {
    DriverContext* context = call->context;
    TagIoDescriptor* io = call->io;
    switch (kind) {
        case VK_ALARM_SCAN: {
            const CommandResult rc = RunAlarmScan(call);
            // Writing 1 tells the host that the command gate ran; the scan's data goes elsewhere.
            if (rc == CommandResult::kDone) ZqvSetValueWord(io->value, 1);
            return rc;
        }
        case VK_HISTORY_READ: {
            const CommandResult rc = RetrieveHistory(call);
            if (rc == CommandResult::kDone) ZqvSetValueWord(io->value, 1);
            return rc;
        }
        case VK_ACTUAL_VALUE: {
            float value = 0.0f;
            const CommandResult rc = GetValue(call, &value);
            if (rc == CommandResult::kDone) ZqvSetValueReal(io->value, value);
            return rc;
        }
        case VK_STATION_TIME:
        case VK_STATION_DATE: {
            char text[kClockBufferSize] = {};
            const bool time = kind == VK_STATION_TIME;
            const CommandResult rc = time ? GetTime(call, text) : GetDate(call, text);
            if (rc != CommandResult::kDone) return rc;
            // The text is stored before the clock check, so a station out of step still returns
            // its time or date, and the alert is only a side effect.
            std::memcpy(io->value, text, kClockTextSize);
            if (time) {
                CheckTime(call, text);
            } else {
                CheckDate(call, text);
            }
            return CommandResult::kDone;
        }
        case VK_CHANNEL_SCALING: {
            ChannelScaling scaling{};
            const CommandResult rc = GetChannelScaling(call, &scaling);
            if (rc == CommandResult::kDone) {
                const std::size_t n = std::strlen(call->address);
                // The address's last character picks the limit. "C012A1L" gives lowLimit, while
                // "C012A1H" or any other ending gives highLimit.
                const bool low = n > 0 && call->address[n - 1] == 'L';
                ZqvSetValueReal(io->value, low ? scaling.lowLimit : scaling.highLimit);
            }
            return rc;
        }
        case VK_SCALING_FACTOR: {
            float factor = 0.0f;
            const CommandResult rc = GetScalingFactor(call, &factor);
            if (rc == CommandResult::kDone) ZqvSetValueReal(io->value, factor);
            return rc;
        }
        // These two commands return their result as is; this switch writes no value for them.
        case VK_ACTUAL_STATUS:
            return GetActualStatus(call);
        case VK_SYSTEM_INTERVAL:
            return GetSystemInterval(call);
        case VK_AUTO_ANSWER:
            err(ZQV_LOG_OPER, "ZQVOMC: AUTO ANSWER Tag should not be read/written");
            return CommandResult::kRefused;
        // Reading a connection gate sends nothing. It returns the station's slot, either a live
        // handle or one of the two markers.
        case VK_CONNECT:
        case VK_DISCONNECT:
            ZqvSetValueWord(io->value, context->connections[call->station]);
            return CommandResult::kDone;
        default:
            err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, read not allowed for this type", call->address);
            return CommandResult::kRefused;
    }
}

// Any connection command disarms emergencyArmed first. The handle is stored before the login, so
// when the login fails the result is kNoAnswer. WriteGate turns that into unreachable and resets
// the slot to ZQV_CONN_NONE.
CommandResult Connect(GateCall* call) {
    DriverContext* context = call->context;
    const uint16_t station = call->station;
    context->emergencyArmed = 0;
    if (IsLiveHandle(context->connections[station])) {
        err(ZQV_LOG_DIAG, "ZQVOMC: plc %0d already connected!!", static_cast<int>(station));
        return CommandResult::kRefused;
    }
    uint16_t handle = ZQV_CONN_NONE;
    const int32_t rc = ZQVMM_Connect(station, context->commTimeout, &handle);
    if (rc != ZQVMM_OK) {
        char text[kZqvmmTextSize];
        err(ZQV_LOG_OPER, "ZQVOMC: ZQVMM_Connect() Failed. %s", ZqvmmErrorText(rc, text));
        return CommandResult::kRefused;
    }
    context->connections[station] = handle;
    return StationLogin(context, station) ? CommandResult::kDone : CommandResult::kNoAnswer;
}

WriteOutcome Disconnect(GateCall* call) {
    DriverContext* context = call->context;
    const uint16_t station = call->station;
    context->emergencyArmed = 0;
    const uint16_t handle = context->connections[station];
    if (!IsLiveHandle(handle)) {
        err(ZQV_LOG_OPER, "ZQVOMC: plc %0d already disconnected!!", static_cast<int>(station));
        return CommandResult::kRefused;
    }
    // On failure the slot keeps its handle, and the modem manager's code is passed on unchanged.
    const int32_t rc = ZQVMM_Disconnect(handle);
    if (rc != ZQVMM_OK) {
        char text[kZqvmmTextSize];
        err(ZQV_LOG_OPER, "ZQVOMC: ZQVMM_Disconnect() Failed. %s", ZqvmmErrorText(rc, text));
        return WriteOutcome::ModemCode(rc);
    }
    // From here on, ReadGate serves this station from the host database instead of the line.
    context->connections[station] = ZQV_CONN_DISCONNECTED;
    return CommandResult::kDone;
}

// Adopts a connection the modem manager already made. The low byte of the written value is the
// handle, so a written 0x0105 gives handle 5. The result of setting the time-out is ignored.
CommandResult IncomingCall(GateCall* call) {
    DriverContext* context = call->context;
    const uint16_t station = call->station;
    context->emergencyArmed = 0;
    if (IsLiveHandle(context->connections[station])) {
        err(ZQV_LOG_OPER, "ZQVOMC: INCALL but plc %u already connected!!", static_cast<unsigned>(station));
        return CommandResult::kRefused;
    }
    // The low 8 bits of the written integer.
    const uint16_t handle = ZqvValueWord(call->io->value) & 0xFFu;
    context->connections[station] = handle;
    (void)ZQVMM_Timeout(handle, context->commTimeout);
    CommandResult rc = SetEchoOff(context, station);
    // The alarm scan runs only when echo off succeeded. Either failure is returned before the gate
    // value is stored.
    if (rc == CommandResult::kDone) rc = RunAlarmScan(call);
    if (rc != CommandResult::kDone) return rc;
    int32_t raw = 0;
    // The value area's first four bytes go to the host database as one raw integer: the whole
    // written value, not just the handle byte.
    std::memcpy(&raw, call->io->value, sizeof raw);
    return StoreGateValue(context, call->address, raw) ? CommandResult::kDone : CommandResult::kRefused;
}

WriteOutcome WriteKind(GateCall* call, int kind) {
    DriverContext* context = call->context;
    switch (kind) {
        case VK_ALARM_SCAN:
            return RunAlarmScan(call);
        case VK_HISTORY_READ: {
            // Copied before the retrieval, so the time-out put back afterwards is the configured
            // one.
            const int32_t commTimeout = context->commTimeout;
            if (context->portHandle != nullptr) (void)SetReadTimeout(context->portHandle, kHistoryReadTimeout);
            const CommandResult rc = RetrieveHistory(call);
            if (context->portHandle != nullptr) (void)SetReadTimeout(context->portHandle, commTimeout);
            return rc;
        }
        case VK_STATION_TIME:
            return SetTime(call, static_cast<const char*>(call->io->value));
        case VK_STATION_DATE:
            return SetDate(call, static_cast<const char*>(call->io->value));
        case VK_CHANNEL_SCALING:
            return SetChannelScaling(call);
        case VK_SCALING_FACTOR:
            return SetScalingFactor(call);
        case VK_ACTUAL_STATUS:
            return SetActualValue(call);
        case VK_SYSTEM_INTERVAL:
            return SetSystemInterval(call);
        case VK_AUTO_ANSWER:
            return IncomingCall(call);
        case VK_CONNECT:
            return Connect(call);
        case VK_DISCONNECT:
            return Disconnect(call);
        default:
            err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, write not allowed for this type", call->address);
            return CommandResult::kRefused;
    }
}

// These kinds may run in modem mode without a live connection, since they create, end or report
// it.
bool IsConnectionKind(int kind) { return kind == VK_AUTO_ANSWER || kind == VK_CONNECT || kind == VK_DISCONNECT; }

// The kinds that WriteKind runs (zqvomc.h); every other one is refused.
bool IsWritableKind(int kind) { return ZqvKindIsWritable(kind) != 0; }

}  // namespace

// In modem mode a never-connected station fails, and a disconnected one answers from the database.
// That case returns OK even when the lookup fails, which is only logged. On a direct line a closed
// session is logged into first.
int32_t ReadGate(ZqvRequest* request) {
    GateCall call{};
    if (!Servable(request, &call)) return ZQV_FAILED;
    DriverContext* context = call.context;
    const uint16_t station = call.station;
    if (context->modemMode == 1) {
        const uint16_t slot = context->connections[station];
        if (slot == ZQV_CONN_NONE) return ZQV_FAILED;
        if (slot == ZQV_CONN_DISCONNECTED) {
            if (!GetGateValFromDatabase(request)) {
                err(ZQV_LOG_OPER, "ZQVOMC: GetGateValFromDatabase() failed. Tag %s", call.address);
            }
            return ZQV_OK;
        }
    } else if (context->sessionOpen[station] == 0 && !StationLogin(context, station)) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to connect to Station. Read Failed. Tag %s", call.address);
        return ZQV_UNREACHABLE;
    }
    // The low 16 bits of varKind select the kind, as in WriteGate.
    const CommandResult rc = ReadKind(&call, call.io->varKind & 0xFFFF);
    // A station that gave no answer loses its connection slot, in modem mode and on a direct line
    // alike.
    if (rc == CommandResult::kNoAnswer) context->connections[station] = ZQV_CONN_NONE;
    return RequestCode(rc);
}

int32_t WriteGate(ZqvRequest* request) {
    GateCall call{};
    if (!Servable(request, &call)) return ZQV_FAILED;
    DriverContext* context = call.context;
    const uint16_t station = call.station;
    const int kind = call.io->varKind & 0xFFFF;
    // Every branch below assigns the outcome; this start value is never returned.
    WriteOutcome outcome = CommandResult::kDone;
    if (!IsWritableKind(kind)) {
        // Judged first, so that the refusal is named whatever the line or
        // the connection, and no login is made for a write that cannot run.
        outcome = WriteKind(&call, kind);
    } else if (context->modemMode != 1) {
        // On a direct line the login happens only for kinds that can run, and failure skips the
        // write-failed log.
        if (context->sessionOpen[station] == 0 && !StationLogin(context, station)) {
            err(ZQV_LOG_OPER, "ZQVOMC: Failed to connect to Station. Write Failed. Tag %s", call.address);
            return ZQV_UNREACHABLE;
        }
        outcome = WriteKind(&call, kind);
    } else if (!IsConnectionKind(kind) && !IsLiveHandle(context->connections[station])) {
        // No connection to carry the command: nothing is sent.
        outcome = CommandResult::kRefused;
    } else {
        outcome = WriteKind(&call, kind);
    }
    // Every code other than ZQV_OK is logged with the gate, instance and station.
    const int32_t code = RequestCode(outcome);
    if (code != ZQV_OK) {
        err(ZQV_LOG_OPER, "ZQVOMC: Write Failed. Gate %s ZQV %d PLC %d rc = %d", call.address,
            static_cast<int>(context->zqvNumber), static_cast<int>(station), static_cast<int>(code));
    }
    // A write that ends unreachable forgets the station's connection; so does
    // a disconnect that the modem manager refused with that same code, 2.
    if (code == ZQV_UNREACHABLE) context->connections[station] = ZQV_CONN_NONE;
    return code;
}

}  // namespace zqv
