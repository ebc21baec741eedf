// A whole read or write request through ZqvMain, on a direct line, against a
// station whose answers the input writes.
//
// Input: a first line of
//   gate    a letter that picks the gate from kGates ('a' V012A1, 'b' T012, ...)
//   flags   a character; its distance from '0' holds the bits
//           1 write (else read), 2 the station's session is open already,
//           4 the buffer of a history gate was read before (incremental read),
//           8 request code 6 or 10 instead of 5 or 7, 16 a modem handle in
//           the station's slot, 32 hostile words (station 1000 and more, a
//           kind with bits above its low 16)
//   value   the rest of the line: the gate's value for a write (a number, or
//           the text of a time or date gate)
// then the station's answers (fuzz_support.h: ScriptedStation::LoadScript),
// one per command line the driver sends. Example: "a0\n~>\n\n0\n\n\"NORTH 1\",12\n\n3\n\n\"A1\",12.5,0".
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "commands/clock.h"
#include "fuzz_support.h"

namespace {

struct GateKind {
    const char* address;
    int32_t station;
    int32_t varKind;
    int32_t dataType;
    int32_t valueBits;
};

constexpr GateKind kGates[] = {
    {"V012A1", 12, VK_ACTUAL_VALUE, ZQV_TYPE_REAL, 32},           // a
    {"T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT, 16},             // b
    {"D012", 12, VK_STATION_DATE, ZQV_TYPE_TEXT, 16},             // c
    {"C012A1L", 12, VK_CHANNEL_SCALING, ZQV_TYPE_REAL, 32},       // d
    {"C012A1H", 12, VK_CHANNEL_SCALING, ZQV_TYPE_REAL, 32},       // e
    {"S012S2", 12, VK_SCALING_FACTOR, ZQV_TYPE_REAL, 32},         // f
    {"P012V5", 12, VK_ACTUAL_STATUS, ZQV_TYPE_INT0, 16},          // g
    {"P012V105", 12, VK_ACTUAL_STATUS, ZQV_TYPE_REAL, 32},        // h
    {"I012P", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, 16},         // i
    {"I012Q", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT1, 16},         // j
    {"I012L", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, 16},         // k
    {"!A012", 12, VK_ALARM_SCAN, ZQV_TYPE_COMMAND, 16},           // l
    {"!H012B1", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16},       // m
    {"!H012B2", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16},       // n
    {"!H012B3", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16},       // o
    {"!H012B4", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16},       // p
    {"A012D7", 12, VK_ALARM_CHANNEL, ZQV_TYPE_INT0, 16},          // q
    {"H012A1MIN", 12, VK_HISTORY_AGGREGATE, ZQV_TYPE_REAL, 32},   // r
    {"E012D1", 12, VK_HISTORY_RR, ZQV_TYPE_INT0, 16},             // s
    {"X012A8", 12, VK_HISTORY_RS, ZQV_TYPE_INT0, 16},             // t
    {"$x01x012", 12, VK_AUTO_ANSWER, ZQV_TYPE_INT0, 16},          // u
    {"!012CON", 10012, VK_CONNECT, ZQV_TYPE_COMMAND, 16},         // v
    {"!012DIS", 12, VK_DISCONNECT, ZQV_TYPE_COMMAND, 16},         // w
};
constexpr std::size_t kGateCount = sizeof kGates / sizeof kGates[0];

enum Flags : unsigned {
    kWrite = 1,
    kSessionOpen = 2,
    kHistoryKnown = 4,
    kSecondCode = 8,
    kModemHandle = 16,
    kHostile = 32,
};

constexpr std::size_t kNumberArea = ZQV_VALUE_SIZE;
constexpr std::size_t kTextArea = 81;

void PutValue(const GateKind& gate, std::string_view text, unsigned char* value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (gate.dataType == ZQV_TYPE_TEXT) {
        const std::size_t n = text.size() < kTextArea - 1 ? text.size() : kTextArea - 1;
        std::memcpy(value, begin, n);
        value[n] = '\0';
    } else if (gate.valueBits == 32) {
        float f = 0.0f;
        (void)std::from_chars(begin, end, f);
        ZqvSetValueReal(value, f);
    } else {
        int32_t n = 0;
        (void)std::from_chars(begin, end, n);
        ZqvSetValueWord(value, static_cast<uint16_t>(static_cast<uint32_t>(n)));
    }
}

// What a request may change in the context, and what it never may.
ZQV_FUZZ_UNTRACED void CheckContext(const zqv::DriverContext& after, const zqv::DriverContext& before,
                                    zqvtest::fake::Port& port) {
    ZQV_FUZZ_CHECK(after.commTimeout == before.commTimeout && after.interFrameGap == before.interFrameGap);
    ZQV_FUZZ_CHECK(after.portHandle == before.portHandle && port.IsOpen());
    ZQV_FUZZ_CHECK(port.ReadTimeout() == after.commTimeout);
    ZQV_FUZZ_CHECK(std::memcmp(&after.line, &before.line, sizeof after.line) == 0);
    ZQV_FUZZ_CHECK(after.clientId == before.clientId && after.zqvNumber == before.zqvNumber);
    ZQV_FUZZ_CHECK(after.stopWord == 0 && after.modemMode == 0);
    ZQV_FUZZ_CHECK(std::memcmp(after.passwords, before.passwords, sizeof after.passwords) == 0);
    ZQV_FUZZ_CHECK(after.timeDiffLimit == before.timeDiffLimit);
    for (int s = 0; s < zqv::kStations; ++s) {
        if (s == zqvfuzz::kStation) continue;
        ZQV_FUZZ_CHECK(after.sessionOpen[s] == before.sessionOpen[s]);
        ZQV_FUZZ_CHECK(after.connections[s] == before.connections[s]);
    }
    ZQV_FUZZ_CHECK(after.sessionOpen[zqvfuzz::kStation] <= 1);
    ZQV_FUZZ_CHECK(after.emergencyArmed <= 1 && after.timeAlertActive <= 1 && after.dateAlertActive <= 1);
    for (int b = 0; b < zqv::kHistoryBuffers; ++b) {
        const zqv::HistoryReadState& read = after.historyRead[zqvfuzz::kStation][b];
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(after.historyData[b], sizeof after.historyData[b]));
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(read.position, sizeof read.position));
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(read.date, sizeof read.date));
        ZQV_FUZZ_CHECK(read.known <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input = zqvfuzz::Text(data, size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view head = input.substr(0, lineEnd);
    if (head.size() < 2) return 0;
    const std::string_view script = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    const GateKind& gate = kGates[(static_cast<unsigned>(static_cast<unsigned char>(head[0])) - 'a') % kGateCount];
    const unsigned flags = static_cast<unsigned>(static_cast<unsigned char>(head[1]) - '0') & 0x3Fu;
    const std::string_view valueText = head.substr(2);

    static zqvfuzz::LoadedDriver driver("IFG=50\n012PASSWORD=OMC26\n");
    static zqvfuzz::ScriptedStation station;
    static const bool wired = (station.Wire(driver.Port()), true);
    (void)wired;
    const zqvfuzz::Run run(driver, station, script);

    zqv::DriverContext* context = driver.Context();
    const uint16_t s = zqvfuzz::kStation;
    if ((flags & kSessionOpen) != 0) context->sessionOpen[s] = 1;
    if ((flags & kModemHandle) != 0) context->connections[s] = 0x0042;
    const int buffer = gate.varKind == VK_HISTORY_READ ? gate.address[6] - '0' : 0;
    if ((flags & kHistoryKnown) != 0 && buffer != 0) {
        zqv::HistoryReadState& read = context->historyRead[s][buffer];
        read.known = 1;
        context->historyStation[buffer] = s;
        std::memcpy(read.position, "0003", 5);
        std::memcpy(context->historyData[buffer], "RP ,0, A1 ,1, A2 ,3,", 21);
        std::memcpy(read.date, "99/03/08", 9);
    }
    // The state before the request, in a copy kept from run to run (a fresh
    // allocation of the large context every run would cost more than the run).
    static const auto before = std::make_unique<zqv::DriverContext>();
    zqvfuzz::CopyStationState(*context, before.get());

    const std::size_t area = gate.dataType == ZQV_TYPE_TEXT ? kTextArea : kNumberArea;
    const auto value = std::make_unique<unsigned char[]>(area);
    PutValue(gate, valueText, value.get());
    TagIoDescriptor io{};
    io.address = gate.address;
    io.station = gate.station;
    io.varKind = gate.varKind;
    io.varIndex = 1;
    io.auxCode = 255;
    io.valueBits = gate.valueBits;
    io.dataType = gate.dataType;
    io.value = value.get();
    io.hostTail = 0xA5A5A5A5u;
    if ((flags & kHostile) != 0) {
        io.station = (data[0] & 1) != 0 ? 1000 + static_cast<int32_t>(data[1]) : gate.station | 0x7FFF0000;
        io.varKind = gate.varKind | 0x00010000;
    }
    const bool write = (flags & kWrite) != 0;
    const int32_t code = write ? ((flags & kSecondCode) != 0 ? ZQV_REQ_WRITE_2 : ZQV_REQ_WRITE)
                               : ((flags & kSecondCode) != 0 ? ZQV_REQ_READ_2 : ZQV_REQ_READ);
    const int32_t rc = driver.Request(code, &io);
    if (zqvfuzz::Verbose()) {
        std::fprintf(stderr, "request %d gate %s: %d after %zu commands\n", static_cast<int>(code), gate.address,
                     static_cast<int>(rc), station.Commands());
    }

    if (gate.varKind == VK_DISCONNECT && write) {
        ZQV_FUZZ_CHECK(rc >= 0);  // the modem manager's own code is passed on
    } else {
        ZQV_FUZZ_CHECK(rc == ZQV_OK || rc == ZQV_FAILED || rc == ZQV_UNREACHABLE);
    }
    if ((flags & kHostile) != 0 && (data[0] & 1) != 0 && gate.varKind != VK_CONNECT) {
        ZQV_FUZZ_CHECK(rc == ZQV_FAILED);  // a station beyond the tables is refused
        ZQV_FUZZ_CHECK(station.Commands() == 0);
    }
    ZQV_FUZZ_CHECK(io.hostTail == 0xA5A5A5A5u && io.address == gate.address);
    if (!write && rc == ZQV_OK && gate.dataType == ZQV_TYPE_TEXT) {
        const char* text = reinterpret_cast<const char*>(value.get());
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(text, zqv::kClockTextSize));
        ZQV_FUZZ_CHECK(gate.varKind == VK_STATION_TIME ? zqv::CheckTimeString(text) == 1
                                                       : zqv::CheckDateString(text) == 1);
    }
    CheckContext(*context, *before, driver.Port());
    return 0;
}
