// Alarm-status lines. Input: a first byte, then a line end, then the text.
// With the first byte's lowest bit clear ('0'), each line of the text is
// checked alone into a table of exactly 400 entries (also at the indices just
// outside it); with it set ('1'), the whole alarm scan runs ("*ALST ",
// "*ACVA" per channel to acknowledge, "*ALRM A") against a station whose
// answers the text writes (fuzz_support.h: ScriptedStation::LoadScript).
// Example: "1\n\"A1\",NS\n\"D2\",AS\n$\n\n\"A1\",12.5,1\n\nA".
#include <cstring>
#include <memory>

#include "commands/values.h"
#include "fuzz_support.h"

namespace {

bool LegalStatus(const char* status) {
    return std::strcmp(status, "NS") == 0 || std::strcmp(status, "NR") == 0 || std::strcmp(status, "AS") == 0 ||
           std::strcmp(status, "AR") == 0;
}

void CheckEntry(const zqv::AlarmStatusEntry& entry) {
    ZQV_FUZZ_CHECK(zqvfuzz::Terminated(entry.name, sizeof entry.name));
    ZQV_FUZZ_CHECK(zqvfuzz::Terminated(entry.status, sizeof entry.status));
    const std::size_t n = std::strlen(entry.name);
    ZQV_FUZZ_CHECK(n >= 2 && n <= 4);
    ZQV_FUZZ_CHECK(LegalStatus(entry.status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool scan = (data[0] & 1u) != 0;
    const std::string_view text = zqvfuzz::Text(data + 2, size - 2);
    // Tables kept from run to run: the parser writes one entry at most, so
    // the table is zeroed again only after a line that wrote one.
    static const auto table = std::make_unique<zqv::AlarmStatusTable>();
    static const auto zero = std::make_unique<const zqv::AlarmStatusTable>();
    static bool written = true;

    if (!scan) {
        // Each line alone, as the scan hands it over (text without CRC, any length).
        static constexpr int kIndices[] = {0, 1, zqv::kAlarmTableSize - 1, zqv::kAlarmTableSize, -1, 100000};
        int at = 0;
        for (std::string_view line : zqvfuzz::Split(text, "\n")) {
            const std::string copy(line.substr(0, line.find('\0')));
            const int index = kIndices[at++ % (sizeof kIndices / sizeof kIndices[0])];
            if (written) std::memset(table.get(), 0, sizeof *table);
            const bool legal = zqv::ParseAlarmStatusLine(table.get(), copy.c_str(), index);
            const bool inside = index >= 0 && index < zqv::kAlarmTableSize;
            written = legal && inside;
            if (written) {
                CheckEntry(table->entries[index]);
            } else {
                ZQV_FUZZ_CHECK(std::memcmp(table.get(), zero.get(), sizeof *table) == 0);  // nothing written
            }
        }
        return 0;
    }

    // The whole scan.
    static zqvfuzz::LoadedDriver driver("IFG=50\n");
    static zqvfuzz::ScriptedStation station;
    static const bool wired = (station.Wire(driver.Port()), true);
    (void)wired;
    const zqvfuzz::Run run(driver, station, text);
    TagIoDescriptor io{};
    io.address = "!A012";
    io.station = zqvfuzz::kStation;
    io.varKind = VK_ALARM_SCAN;
    io.dataType = ZQV_TYPE_COMMAND;
    zqv::GateCall call{driver.Context(), &io, zqvfuzz::kStation, "!A012"};

    std::memset(table.get(), 0x5A, sizeof *table);
    written = true;  // the line checks start from a zeroed table
    const zqv::CommandResult rc = zqv::GetAlarmStatus(&call, table.get());
    ZQV_FUZZ_CHECK(rc == zqv::CommandResult::kDone || rc == zqv::CommandResult::kRefused ||
                   rc == zqv::CommandResult::kNoAnswer);
    if (rc == zqv::CommandResult::kDone) {
        for (const auto& entry : table->entries) {
            if (entry.name[0] == '\0') break;
            CheckEntry(entry);
        }
        int acknowledge = 0;
        const bool stored = zqv::StoreAlarmStatus(&call, table.get(), &acknowledge);
        ZQV_FUZZ_CHECK(acknowledge == 0 || acknowledge == 1);
        if (stored && acknowledge == 1) (void)zqv::AckAlarms(&call);
    }
    return 0;
}
