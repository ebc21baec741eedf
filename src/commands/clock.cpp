/*
 * Reads and sets the station's time of day and date as eight-character texts, checks their shape
 * and ranges, and compares a station time or date with the PC's local clock. Each public get or
 * set function hands one of two command descriptions to a shared reader or writer. The reader runs
 * the exchange and validates the answer. The writer validates the text, sends it, and accepts only
 * an echo identical to what it sent.
 */
#include "commands/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr int32_t kSecondsPerDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int Pair(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Eight characters: three digit pairs with `separator` between them.
bool HasShape(const char* text, char separator) {
    // strnlen looks at no more than nine bytes, so any longer text counts as nine and fails;
    // "12:30:00" passes, "12:30:0" and "12-30-00" do not.
    if (strnlen(text, 9) != 8 || text[2] != separator || text[5] != separator) return false;
    for (int i : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(text[i])) return false;
    }
    return true;
}

struct ClockCommand {
    bool time;  // time of day, else date
    const char* readText;
    CommandMessages read;
    CommandMessages write;
    bool (*check)(const char*);
};

constexpr ClockCommand kTime{true, "*TIME ", {"ZQVOMC: Get Time retry ", true, "ZQVOMC: Get Time: "},
                             {"ZQVOMC: Set Time retry ", true, "ZQVOMC: Set time: "}, CheckTimeString};
constexpr ClockCommand kDate{false, "*DATE ", {"ZQVOMC: Get Date retry ", true, "ZQVOMC: Get Date: "},
                             {"ZQVOMC: Set Date retry ", true, "ZQVOMC: Set Date: "}, CheckDateString};

// The payload is validated before anything is copied, so `out` is untouched on every failure; an
// accepted payload has exactly eight characters, so the copy includes its NUL.
CommandResult Read(GateCall* call, const ClockCommand& command, char* out) {
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command.readText, command.read, payload);
    if (rc != CommandResult::kDone) return rc;
    if (!command.check(payload)) return CommandResult::kRefused;
    std::memcpy(out, payload, kClockTextSize);
    return CommandResult::kDone;
}

CommandResult Write(GateCall* call, const ClockCommand& command, const char* text) {
    // The host's text, bounded: a valid one has eight characters.
    char value[32];
    // The copy stops at 31 characters, which keeps the logged text and the command in their
    // buffers; the check then refuses anything but eight characters.
    std::snprintf(value, sizeof value, "%.*s", static_cast<int>(strnlen(text, sizeof value - 1)), text);
    if (!command.check(value)) {
        if (command.time) {
            err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, Illegal time string (%s)", call->address, value);
        } else {
            err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, Illegal date string (%s)", call->address, value);
        }
        return CommandResult::kRefused;
    }
    char commandText[32];
    std::snprintf(commandText, sizeof commandText, "%s%s", command.readText, value);
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, commandText, command.write, payload);
    if (rc != CommandResult::kDone) return rc;
    // The station answers a set with the value it now holds; any difference, even of format,
    // refuses.
    if (std::strcmp(payload, value) != 0) {
        const int station = call->station;
        if (command.time) {
            err(ZQV_LOG_OPER, "ZQVOMC: Station %d, Write time failed. Station time not equal written time", station);
        } else {
            err(ZQV_LOG_OPER, "ZQVOMC: Station %d, Write date failed. Station date not equal written date", station);
        }
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

bool LocalNow(std::tm* now) { return ToLocalTime(Now(), now); }

}  // namespace

bool CheckTimeString(const char* text) {
    if (!HasShape(text, ':')) return false;
    return Pair(text) <= 23 && Pair(text + 3) <= 59 && Pair(text + 6) <= 59;
}

// Any two-digit year passes, and month and day are checked apart, so a day of 31 passes in every
// month.
bool CheckDateString(const char* text) {
    if (!HasShape(text, '/')) return false;
    const int month = Pair(text + 3);
    const int day = Pair(text + 6);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

CommandResult GetTime(GateCall* call, char* time) { return Read(call, kTime, time); }
CommandResult GetDate(GateCall* call, char* date) { return Read(call, kDate, date); }
CommandResult SetTime(GateCall* call, const char* time) { return Write(call, kTime, time); }
CommandResult SetDate(GateCall* call, const char* date) { return Write(call, kDate, date); }

// The text is not checked here: callers pass a validated HH:MM:SS. A failed PC clock read gives 0,
// like clocks that agree. PC 01:00:00 (3600) against station 22:00:00 (79200) gives 75600 one way
// and 86400 - 75600 = 10800 the other, so 10800.
int32_t TimeDifference(const char* stationTime) {
    std::tm now{};
    if (!LocalNow(&now)) return 0;
    const int32_t pc = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    const int32_t station = Pair(stationTime) * 3600 + Pair(stationTime + 3) * 60 + Pair(stationTime + 6);
    const int32_t d = std::abs(pc - station) % kSecondsPerDay;
    return d < kSecondsPerDay - d ? d : kSecondsPerDay - d;
}

bool SameDate(const char* stationDate) {
    std::tm now{};
    // A failed PC clock read counts as a different date.
    if (!LocalNow(&now)) return false;
    return Pair(stationDate) == (now.tm_year + 1900) % 100 && Pair(stationDate + 3) == now.tm_mon + 1 &&
           Pair(stationDate + 6) == now.tm_mday;
}

}  // namespace zqv
