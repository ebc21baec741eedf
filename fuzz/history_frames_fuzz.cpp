// History header blocks with record frames.
//
// Input: a first byte, then a line end, then the rest. With the first byte's
// bit 0x80 clear, the rest is the station's answers (fuzz_support.h:
// ScriptedStation::LoadScript) to a first retrieval of buffer n for gate
// !H012B<n>: "*PRHE 1" to "*PRHE 4" (header blocks), "*GERA n" (range),
// "*PRDA n,<first>,eof" (records). The first byte's digit '1' to '4' (or its
// value modulo 4) is n; with its bit 0x40 clear, an incremental retrieval
// follows ("*GERA n", "*PRDA"); with it set ('q' to 't' for buffers 1 to 4),
// buffer n's header block is decoded once more against every line of the
// script taken as a record frame.
//
// With bit 0x80 set, one step alone (n is 1 + the low two bits):
//   0x80  an incremental retrieval of buffer n from a known position, the
//         answers those to "*GERA n" and "*PRDA"; with 0x20 as well, slot n
//         holds another station's header block, so "*PRHE n" is answered first
//   0xC0  the first line is buffer n's header block as it stands in the
//         context, every later line a record frame decoded against it; with
//         0x20 as well, every line is scanned as a value record and as a date
//         and time instead
// so an input spends its run on the step it reaches, not on the retrieval
// before it.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "history/frames.h"
#include "history/history.h"

namespace {

void CheckContext(const zqv::DriverContext& context) {
    for (int b = 0; b < zqv::kHistoryBuffers; ++b) {
        const zqv::HistoryReadState& read = context.historyRead[zqvfuzz::kStation][b];
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(context.historyData[b], sizeof context.historyData[b]));
        ZQV_FUZZ_CHECK(zqvfuzz::Terminated(read.date, sizeof read.date));
        ZQV_FUZZ_CHECK(read.known == 0 || read.known == 1);
        if (read.known == 1) ZQV_FUZZ_CHECK(zqvfuzz::Terminated(read.position, sizeof read.position));
    }
}

void Retrieve(zqv::GateCall& call) {
    const zqv::CommandResult rc = zqv::RetrieveHistory(&call);
    ZQV_FUZZ_CHECK(rc == zqv::CommandResult::kDone || rc == zqv::CommandResult::kRefused ||
                   rc == zqv::CommandResult::kNoAnswer);
    CheckContext(*call.context);
}

// Each line of `text` as a value record and as a date and time.
void ScanLines(std::string_view text) {
    // Allocated once: 2,400 bytes a line would cost more than the scan.
    static const auto numbers = std::make_unique<float[]>(zqv::kHistoryNumbers);
    for (std::string_view line : zqvfuzz::Split(text, "\n")) {
        const std::string frame(line.substr(0, line.find('\0')));
        char time[zqv::kTimeTextSize];
        const int count = zqv::ScanValueFrame(frame.c_str(), time, numbers.get());
        ZQV_FUZZ_CHECK(count >= 0 && count <= zqv::kHistoryNumbers);
        if (count > 0) ZQV_FUZZ_CHECK(zqvfuzz::Terminated(time, sizeof time));
        std::tm when{};
        zqv::MakeRecordTime(frame.c_str(), frame.c_str(), &when);
        // Two characters read like atoi: -9 to 99 (the month one less).
        ZQV_FUZZ_CHECK(when.tm_sec >= -9 && when.tm_sec <= 99 && when.tm_mon >= -10 && when.tm_mon <= 98);
    }
}

// Buffer n's header block against every line of `text` as a record frame,
// with `lastDate` (the date last met, or none) as the date.
void DecodeLines(zqv::GateCall& call, int buffer, std::string_view text, const std::string& lastDate) {
    for (std::string_view line : zqvfuzz::Split(text, "\n")) {
        const std::string frame(line.substr(0, line.find('\0')));
        const int decoded = zqv::StoreHistoryData(&call, frame.c_str(), buffer, lastDate.c_str());
        ZQV_FUZZ_CHECK(decoded == 0 || decoded == 1);
    }
}

// Station kStation's buffer n read before to position 3, its last date met
// 99/03/08; slot n holds a header block of two analogue channels, its own or
// another station's.
void MakeKnown(zqv::DriverContext* context, int buffer, bool otherStation) {
    zqv::HistoryReadState& read = context->historyRead[zqvfuzz::kStation][buffer];
    read.known = 1;
    std::memcpy(read.position, "0003", 5);
    std::memcpy(read.date, "99/03/08", 9);
    std::memcpy(context->historyData[buffer], "RP ,0, A1 ,1, A2 ,3,", 21);
    context->historyStation[buffer] = otherStation ? zqvfuzz::kStation + 1 : zqvfuzz::kStation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned char mode = data[0];
    const bool oneStep = (mode & 0x80u) != 0;
    const unsigned char first = mode & ~0x40u;
    const int buffer = oneStep ? 1 + (mode & 3u) : (first >= '1' && first <= '4' ? first - '0' : 1 + first % 4);
    const bool decode = (mode & 0x40u) != 0;
    const std::string_view rest = zqvfuzz::Text(data + 2, size - 2);

    static zqvfuzz::LoadedDriver driver("IFG=50\n");
    static zqvfuzz::ScriptedStation station;
    static const bool wired = (station.Wire(driver.Port()), true);
    (void)wired;
    const zqvfuzz::Run run(driver, station, oneStep && decode ? std::string_view() : rest);

    char address[] = "!H012B1";
    address[6] = static_cast<char>('0' + buffer);
    TagIoDescriptor io{};
    io.address = address;
    io.station = zqvfuzz::kStation;
    io.varKind = VK_HISTORY_READ;
    io.dataType = ZQV_TYPE_COMMAND;
    zqv::GateCall call{driver.Context(), &io, zqvfuzz::kStation, {}};
    std::memcpy(call.address, address, sizeof address);
    zqv::DriverContext* context = driver.Context();

    if (oneStep && !decode) {
        MakeKnown(context, buffer, (mode & 0x20u) != 0);
        Retrieve(call);
        return 0;
    }
    if (oneStep) {
        if ((mode & 0x20u) != 0) {
            ScanLines(rest);
            return 0;
        }
        const std::size_t end = rest.find('\n');
        const std::string_view header = rest.substr(0, std::min(end, rest.find('\0')));
        std::memset(context->historyData[buffer], 0, zqv::kHistoryDataSize);
        std::memcpy(context->historyData[buffer], header.data(),
                    std::min(header.size(), static_cast<std::size_t>(zqv::kHistoryDataSize - 1)));
        context->historyStation[buffer] = zqvfuzz::kStation;
        if (end != std::string_view::npos) DecodeLines(call, buffer, rest.substr(end + 1), "99/03/08");
        return 0;
    }

    Retrieve(call);  // first read
    if (decode) {
        DecodeLines(call, buffer, rest, context->historyRead[zqvfuzz::kStation][buffer].date);
    } else {
        Retrieve(call);  // incremental read, or a first read once more
    }
    return 0;
}
