#include "history/frames.h"

#include <cstdio>
#include <cstring>

#include "commands/scanner.h"
#include "host/gate_storage.h"
#include "host/services.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr std::size_t kNameMax = 2;        // channel type and channel names

enum class BufferKind { Value, Event, Other };

struct ChannelList {
    char type[kNameMax + 1];
    int channels;
    char names[kHistoryChannels][kNameMax + 1];
    int32_t flags[kHistoryChannels];
};

// A token of at most two characters; false (and *tooLong) when longer,
// however long it is.
bool ShortToken(Scanner& scan, char (&out)[kNameMax + 1], bool* tooLong) {
    if (scan.failed()) return false;
    const char* start = scan.Space().rest();
    std::size_t n = 0;
    while (start[n] != '\0' && !Scanner::IsWhite(start[n])) ++n;
    if (n > kNameMax) *tooLong = true;
    return scan.Token(out, sizeof out);  // fails, and ends the scan, when too long
}

BufferKind KindOf(const char* type) {
    if (std::strcmp(type, "RP") == 0 || std::strcmp(type, "RQ") == 0) return BufferKind::Value;
    if (std::strcmp(type, "RR") == 0 || std::strcmp(type, "RS") == 0) return BufferKind::Event;
    return BufferKind::Other;
}

// A header block: the buffer's type, a number (value buffers only, not kept),
// then up to kHistoryChannels pairs of channel name and channel flags, each
// field followed by a comma. Returns the count of items converted, -1 when a
// name is longer than its slot.
int ScanHeader(const char* header, BufferKind kind, ChannelList* list) {
    Scanner scan(header);
    bool tooLong = false;
    int items = 0;
    if (ShortToken(scan.Space(), list->type, &tooLong)) ++items;
    scan.Space().Literal(',');
    if (kind == BufferKind::Value) {
        int32_t ignored = 0;
        if (scan.Int(&ignored)) ++items;
        scan.Literal(',');
    }
    list->channels = 0;
    for (int i = 0; i < kHistoryChannels; ++i) {
        if (ShortToken(scan.Space(), list->names[i], &tooLong)) ++items;
        scan.Space().Literal(',');
        if (scan.Int(&list->flags[i])) {
            ++items;
            list->channels = i + 1;
        }
        scan.Literal(',');
        if (scan.failed()) break;
    }
    return tooLong ? -1 : items;
}

// The gate's value and a log entry, both at the record's time.
void StoreAt(GateCall* call, const char* gate, int32_t raw, int32_t when) {
    (void)StoreGateValueAtTime(call->context, gate, raw, when);
    (void)ForceGateLogAtTime(call->context, gate, raw, when);
}

bool StoreValueRecord(GateCall* call, const char* header, const char* frame, const char* date) {
    ChannelList list{};
    const int items = ScanHeader(header, BufferKind::Value, &list);
    if (items < 4) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Store History Data, sscanf() failed");
        return false;
    }
    const int channels = (items - 2) / 2;
    char time[kTimeTextSize] = {};
    float numbers[kHistoryNumbers] = {};
    if (ScanValueFrame(frame, time, numbers) == 0) {
        err(ZQV_LOG_DIAG, "ZQVOMC: No values found in Historical data frame (%s)", frame);
        return false;
    }
    std::tm record{};
    MakeRecordTime(date, time, &record);
    const int32_t when = HostTimeOf(&record);  // one conversion for every value of the record
    // Quantities in the order they take numbers; no suffix: the V gate.
    static constexpr struct {
        int32_t bit;
        const char* suffix;
    } kQuantities[] = {{1, nullptr}, {2, "MIN"}, {4, nullptr}, {8, "MAX"}, {16, "SUM"}, {32, "DIF"}};
    int index = 0;
    for (int c = 0; c < channels; ++c) {
        for (const auto& quantity : kQuantities) {
            if ((list.flags[c] & quantity.bit) == 0) continue;
            char gate[kAddressCopySize];
            if (quantity.suffix == nullptr) {
                std::snprintf(gate, sizeof gate, "V%.3d%s", static_cast<int>(call->station), list.names[c]);
            } else {
                std::snprintf(gate, sizeof gate, "H%.3d%s%s", static_cast<int>(call->station), list.names[c],
                              quantity.suffix);
            }
            const float value = index < kHistoryNumbers ? numbers[index] : 0.0f;
            ++index;
            StoreAt(call, gate, ZqvRawFromReal(value), when);
        }
    }
    return true;
}

bool StoreEventRecord(GateCall* call, const char* header, const char* type, const char* frame, const char* date) {
    ChannelList list{};
    if (ScanHeader(header, BufferKind::Event, &list) < 4) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Store History Data, sscanf() failed");
        return false;
    }
    // An event record: record letter, time, channel name, value.
    char letter = 0;
    char time[kTimeTextSize] = {};
    char channel[kNameMax + 1] = {};
    int32_t value = 0;
    bool tooLong = false;
    Scanner scan(frame);
    int items = 0;
    if (scan.Space().Char(&letter)) ++items;
    scan.Space().Literal(',');
    if (scan.Space().Token(time, sizeof time)) ++items;
    scan.Space().Literal(',');
    if (ShortToken(scan.Space(), channel, &tooLong)) ++items;
    scan.Space().Literal(',');
    if (scan.Int(&value)) ++items;
    if (items != 4) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Store History Data, sscanf() failed");
        return false;
    }
    std::tm record{};
    MakeRecordTime(date, time, &record);
    const int32_t when = HostTimeOf(&record);
    char gate[kAddressCopySize];
    std::snprintf(gate, sizeof gate, "%c%.3d%s", type[1] == 'R' ? 'E' : 'X', static_cast<int>(call->station),
                  channel);
    StoreAt(call, gate, ZqvRawFromWord(static_cast<uint16_t>(value & 0xFFFF)), when);
    return true;
}

// atoi of the two characters at `text`.
int TwoDigits(const char* text) {
    char pair[3] = {text[0], text[0] != '\0' ? text[1] : '\0', '\0'};
    return TextToInt(pair);
}

}  // namespace

int ScanValueFrame(const char* frame, char* time, float* numbers) {
    // A value record: record letter, time, then the channels' values as reals
    // separated by commas.
    Scanner scan(frame);
    char letter = 0;
    int items = 0;
    if (scan.Space().Char(&letter)) ++items;
    scan.Space().Literal(',');
    if (scan.Space().Token(time, kTimeTextSize)) ++items;
    scan.Space().Literal(',');
    for (int i = 0; i < kHistoryNumbers; ++i) {
        if (i > 0) scan.Space().Literal(',');
        if (!scan.Float(&numbers[i])) break;
        ++items;
    }
    return items > 2 ? items - 2 : 0;
}

void MakeRecordTime(const char* date, const char* time, std::tm* out) {
    *out = std::tm{};
    const std::size_t dateLength = strnlen(date, 8);
    const std::size_t timeLength = strnlen(time, 8);
    auto part = [](const char* text, std::size_t length, std::size_t at) {
        return at < length ? TwoDigits(text + at) : 0;
    };
    out->tm_sec = part(time, timeLength, 6);
    out->tm_min = part(time, timeLength, 3);
    out->tm_hour = part(time, timeLength, 0);
    out->tm_mday = part(date, dateLength, 6);
    out->tm_mon = part(date, dateLength, 3) - 1;
    const int year = part(date, dateLength, 0);
    out->tm_year = year < 70 ? year + 100 : year;
    out->tm_isdst = -1;
}

bool StoreHistoryData(GateCall* call, const char* frame, int buffer, const char* date) {
    if (buffer < 1 || buffer >= kHistoryBuffers) return false;
    const char* header = call->context->historyData[buffer];
    // The header block's first field: the buffer's type.
    char type[kNameMax + 1] = {};
    bool tooLong = false;
    Scanner scan(header);
    (void)ShortToken(scan.Space(), type, &tooLong);
    if (tooLong) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Store History Data, sscanf() failed");
        return false;
    }
    switch (KindOf(type)) {
        case BufferKind::Value:
            return StoreValueRecord(call, header, frame, date);
        case BufferKind::Event:
            return StoreEventRecord(call, header, type, frame, date);
        case BufferKind::Other:
            break;
    }
    err(ZQV_LOG_OPER, "ZQVOMC: Store History Data() Illegal Channel Type (%s)", type);
    return false;
}

}  // namespace zqv
