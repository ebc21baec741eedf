// zqvomc: a command-line host for the OMC 2650 driver.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver_loader.h"
#include "qelsim.h"
#include "zqvomc/zqvomc.h"

namespace {

struct AddressCase {
    const char* address;
    int32_t dataType;
};

const char* KindName(int32_t kind) {
    switch (kind) {
        case VK_HISTORY_RS: return "history RS";
        case VK_ALARM_SCAN: return "alarm scan";
        case VK_HISTORY_READ: return "history read";
        case VK_ALARM_CHANNEL: return "alarm channel";
        case VK_ACTUAL_VALUE: return "actual value";
        case VK_STATION_TIME: return "station time";
        case VK_STATION_DATE: return "station date";
        case VK_CHANNEL_SCALING: return "channel scaling";
        case VK_SCALING_FACTOR: return "scaling factor";
        case VK_ACTUAL_STATUS: return "actual status";
        case VK_SYSTEM_INTERVAL: return "system interval";
        case VK_HISTORY_AGGREGATE: return "history aggregate";
        case VK_HISTORY_RR: return "history RR";
        case VK_AUTO_ANSWER: return "auto answer";
        case VK_CONNECT: return "connect";
        case VK_DISCONNECT: return "disconnect";
        default: return "-";
    }
}

int Demo() {
    zqvomc::DriverLibrary library(zqvomc::DefaultDriverPath());
    if (!library.ok()) {
        std::fprintf(stderr, "zqvomc: %s\n", library.error().c_str());
        return 1;
    }
    DriverInfo info{};
    if (library.Identify(&info) != ZQV_OK) {
        std::fprintf(stderr, "zqvomc: the driver refused to identify itself\n");
        return 1;
    }
    std::printf("%s", zqvomc::Cp437ToUtf8(info.banner).c_str());
    std::printf("driver \"%s\" version %u.%02u, context %u bytes, default line %u baud %u%c%u\n\n", info.name,
                info.version / 10, info.version % 10 * 10, info.contextSize, info.baudRate, info.dataBits,
                info.parity == 0 ? 'N' : '?', info.stopBits == 0 ? 1u : 2u);

    static const AddressCase kAddresses[] = {
        {"V012A15", ZQV_TYPE_REAL}, {"A012D7", ZQV_TYPE_INT0},     {"T012", ZQV_TYPE_TEXT},
        {"D012", ZQV_TYPE_TEXT},    {"C012A3L", ZQV_TYPE_REAL},    {"S012S2", ZQV_TYPE_REAL},
        {"P012V40", ZQV_TYPE_INT1}, {"P012V150", ZQV_TYPE_REAL},   {"I012P", ZQV_TYPE_INT0},
        {"H012A3MIN", ZQV_TYPE_REAL}, {"E012D5", ZQV_TYPE_INT0},   {"X012A8", ZQV_TYPE_INT1},
        {"!A012", ZQV_TYPE_COMMAND}, {"!H012B1", ZQV_TYPE_COMMAND}, {"A012D7", ZQV_TYPE_REAL},
        {"P012V200", ZQV_TYPE_REAL}, {"!012CON", ZQV_TYPE_COMMAND},
    };
    zqvomc::DriverInstance instance(library, info.contextSize, 1);
    std::printf("%-12s %-5s %-6s %-8s %-18s %-6s %-5s\n", "address", "type", "result", "station", "kind", "index",
                "bits");
    int refused = 0;
    for (const AddressCase& c : kAddresses) {
        TagDescriptor tag{};
        tag.address = c.address;
        tag.dataType = c.dataType;
        const int32_t rc = instance.Request(ZQV_REQ_PARSE, &tag);
        if (rc != ZQV_OK) ++refused;
        std::printf("%-12s %-5d %-6s %-8d %-18s %-6d %-5d\n", c.address, c.dataType, rc == ZQV_OK ? "ok" : "refused",
                    tag.station, rc == ZQV_OK ? KindName(tag.varKind) : "-", tag.varIndex, tag.valueBits);
    }
    std::printf("\n%d of %zu addresses accepted; the driver's log:\n",
                static_cast<int>(sizeof kAddresses / sizeof kAddresses[0]) - refused,
                sizeof kAddresses / sizeof kAddresses[0]);
    const int32_t lines = QelSim_LogLineCount();
    for (int32_t i = 0; i < lines; ++i) {
        char text[512];
        int32_t level = 0;
        if (QelSim_GetLogLine(i, &level, text, sizeof text) != 0) std::printf("  [%2d] %s\n", level, text);
    }
    return 0;
}

void Usage() {
    std::fprintf(stderr, "usage: zqvomc demo\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return Demo();
    Usage();
    return 2;
}
