#include "commands/session.h"

#include <cstdio>
#include <cstring>

#include "commands/exchange.h"
#include "commands/scanner.h"
#include "link/frame.h"
#include "link/transport.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr const char kBreak[] = "\x03\r";  // Ctrl-C and a carriage return, no CRC
constexpr const char kEchoOffAnswer[] = "00030";
constexpr std::size_t kNameSize = 100;

}  // namespace

int SetEchoOff(DriverContext* context, uint16_t station) {
    char frame[kFrameSize];
    (void)BuildFrame(frame, sizeof frame, "*INEC 0");
    char response[kResponseBufferSize];
    bool sent = false;
    for (int attempt = 0; attempt < kCommandTries && !sent; ++attempt) {
        (void)SendFrame(context, kBreak, station);
        if (ReceiveFrame(context, response, station) != 0) continue;
        if (SendFrame(context, frame, station) != 0) continue;
        sent = true;
    }
    if (!sent) return 2;
    // The first text tested is the answer to the break.
    for (int frames = 0;; ++frames) {
        if (std::strstr(response, kEchoOffAnswer) != nullptr) return 0;
        if (frames == kEchoOffMaxFrames) return 1;
        response[0] = '\0';
        const int rc = ReceiveFrame(context, response, station);
        if (rc != 0) return rc;
    }
}

int GetStationNameAddress(DriverContext* context, uint16_t station) {
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Get station name & Address: "};
    char payload[kResponseBufferSize];
    const int rc = ExchangeCommand(context, station, "*SYTE ", kMessages, nullptr, payload);
    if (rc != 0) return rc;
    for (char* p = payload; *p != '\0'; ++p) {
        if (*p == ' ') *p = '_';
    }
    CleanQuotes(payload);
    // Station name and station address.
    char name[kNameSize];
    int32_t address = 0;
    Scanner scan(payload);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Int(&address)) ++fields;
    if (fields < 2) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Station name & address(), sscanf() failed");
        return 1;
    }
    // A station answers whatever number it is asked by; its own may differ
    // (a wrong address in the host's gates).
    if (address != static_cast<int32_t>(station)) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Station %d reports address %d", static_cast<int>(station), static_cast<int>(address));
    }
    return 0;
}

int EnterSystem(DriverContext* context, uint16_t station) {
    if (station >= kStations) return 0;
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Enter System: "};
    char command[32];
    const char* password = context->passwords[station];
    std::snprintf(command, sizeof command, "*ENSY %.*s", static_cast<int>(strnlen(password, kPasswordSize - 1)),
                  password);
    char payload[kResponseBufferSize];
    if (ExchangeCommand(context, station, command, kMessages, nullptr, payload) != 0) return 0;
    return payload[0] == '3' ? 1 : 0;
}

int ExitSystem(DriverContext* context, uint16_t station) {
    char frame[kFrameSize];
    if (BuildFrame(frame, sizeof frame, "*EXSY ") > 0) (void)SendFrame(context, frame, station);
    return 1;
}

int StationLogin(DriverContext* context, uint16_t station) {
    if (station >= kStations) return 0;
    const int zqv = context->zqvNumber;
    if (SetEchoOff(context, station) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to Set Echo OFF. ZQV %d", zqv);
        return 0;
    }
    if (GetStationNameAddress(context, station) != 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to read Station name and address ZQV %d", zqv);
        return 0;
    }
    if (EnterSystem(context, station) == 0) {
        err(ZQV_LOG_OPER, "ZQVOMC: Incorrect Password. ZQV %d in Read-only mode", zqv);
    }
    context->sessionOpen[station] = 1;
    return 1;
}

}  // namespace zqv
