// History header blocks with record frames.
//
// Input: a first byte, then a line end, then the station's answers
// (fuzz_support.h: ScriptedStation::LoadScript) to a first retrieval of
// buffer n for gate !H012B<n>: "*PRHE 1" to "*PRHE 4" (header blocks),
// "*GERA n" (range), "*PRDA n,<first>,eof" (records). The first byte's digit
// '1' to '4' (or its value modulo 4) is n; with its bit 0x40 clear, an
// incremental retrieval follows ("*GERA n", "*PRDA") and each line of the
// script is scanned as a value record and as a date and time; with it set
// ('q' to 't' for buffers 1 to 4), buffer n's header block is decoded once
// more against every line of the script taken as a record frame (the first
// byte chooses the header block, so each input decodes against one).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned char first = data[0] & ~0x40u;
    const int buffer = first >= '1' && first <= '4' ? first - '0' : 1 + first % 4;
    const bool decode = (data[0] & 0x40u) != 0;
    const std::string_view script = zqvfuzz::Text(data + 2, size - 2);

    static zqvfuzz::LoadedDriver driver("IFG=50\n");
    static zqvfuzz::ScriptedStation station;
    static const bool wired = (station.Wire(driver.Port()), true);
    (void)wired;
    const zqvfuzz::Run run(driver, station, script);

    char address[] = "!H012B1";
    address[6] = static_cast<char>('0' + buffer);
    TagIoDescriptor io{};
    io.address = address;
    io.station = zqvfuzz::kStation;
    io.varKind = VK_HISTORY_READ;
    io.dataType = ZQV_TYPE_COMMAND;
    zqv::GateCall call{driver.Context(), &io, zqvfuzz::kStation, {}};
    std::memcpy(call.address, address, sizeof address);
    Retrieve(call);  // first read
    if (!decode) Retrieve(call);  // incremental read, or a first read once more

    // Each line as a value record and as a date and time; with `decode`,
    // buffer n's header block against every line as a record frame, with the
    // date last met or the line itself as the date.
    zqv::DriverContext* context = driver.Context();
    const std::string lastDate(context->historyRead[zqvfuzz::kStation][buffer].date);
    // Allocated once: 2,400 bytes a line would cost more than the scan.
    static const auto numbers = std::make_unique<float[]>(zqv::kHistoryNumbers);
    for (std::string_view line : zqvfuzz::Split(script, "\n")) {
        const std::string frame(line.substr(0, line.find('\0')));
        if (decode) {
            const int decoded = zqv::StoreHistoryData(&call, frame.c_str(), buffer, lastDate.c_str());
            ZQV_FUZZ_CHECK(decoded == 0 || decoded == 1);
            continue;
        }
        char time[zqv::kTimeTextSize];
        const int count = zqv::ScanValueFrame(frame.c_str(), time, numbers.get());
        ZQV_FUZZ_CHECK(count >= 0 && count <= zqv::kHistoryNumbers);
        if (count > 0) ZQV_FUZZ_CHECK(zqvfuzz::Terminated(time, sizeof time));
        std::tm when{};
        zqv::MakeRecordTime(frame.c_str(), frame.c_str(), &when);
        // Two characters read like atoi: -9 to 99 (the month one less).
        ZQV_FUZZ_CHECK(when.tm_sec >= -9 && when.tm_sec <= 99 && when.tm_mon >= -10 && when.tm_mon <= 98);
    }
    return 0;
}
