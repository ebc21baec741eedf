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

namespace {

// After "*INEC 0" went out: the received texts until one holds the
// confirmation, at most kEchoOffMaxFrames more frames. The first text tested
// is the answer to the break.
CommandResult AwaitEchoOff(DriverContext* context, uint16_t station, char* response) {
    for (int frames = 0;; ++frames) {
        if (std::strstr(response, kEchoOffAnswer) != nullptr) return CommandResult::kDone;
        if (frames == kEchoOffMaxFrames) return CommandResult::kRefused;
        response[0] = '\0';
        const LinkResult rc = ReceiveFrame(context, response, station);
        if (rc != LinkResult::kOk) return ResultOfLink(rc);
    }
}

}  // namespace

// Each of the seven tries sends the break, reads its answer, sends
// "*INEC 0" and waits for the confirmation; a try that loses any of these
// (no answer, a damaged or cut one, only chatter) gives way to the next, so
// that one glitch on the line does not fail the login. The result of the
// last try is the result.
CommandResult SetEchoOff(DriverContext* context, uint16_t station) {
    char frame[kFrameSize];
    (void)BuildFrame(frame, sizeof frame, "*INEC 0");
    char response[kResponseBufferSize];
    CommandResult result = CommandResult::kNoAnswer;
    for (int attempt = 0; attempt < kCommandTries; ++attempt) {
        (void)SendFrame(context, kBreak, station);
        if (ReceiveFrame(context, response, station) != LinkResult::kOk) {
            result = CommandResult::kNoAnswer;
            continue;
        }
        if (SendFrame(context, frame, station) != LinkResult::kOk) {
            result = CommandResult::kNoAnswer;
            continue;
        }
        result = AwaitEchoOff(context, station, response);
        if (result == CommandResult::kDone) break;
    }
    return result;
}

CommandResult GetStationNameAddress(DriverContext* context, uint16_t station) {
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Get station name & Address: "};
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeCommand(context, station, "*SYTE ", kMessages, nullptr, payload);
    if (rc != CommandResult::kDone) return rc;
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
        return CommandResult::kRefused;
    }
    // A station answers whatever number it is asked by; its own may differ
    // (a wrong address in the host's gates).
    if (address != static_cast<int32_t>(station)) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Station %d reports address %d", static_cast<int>(station), static_cast<int>(address));
    }
    return CommandResult::kDone;
}

bool EnterSystem(DriverContext* context, uint16_t station) {
    if (station >= kStations) return false;
    static constexpr CommandMessages kMessages{nullptr, false, "ZQVOMC: Enter System: "};
    char command[32];
    const char* password = context->passwords[station];
    std::snprintf(command, sizeof command, "*ENSY %.*s", static_cast<int>(strnlen(password, kPasswordSize - 1)),
                  password);
    char payload[kResponseBufferSize];
    if (ExchangeCommand(context, station, command, kMessages, nullptr, payload) != CommandResult::kDone) return false;
    return payload[0] == '3';
}

bool ExitSystem(DriverContext* context, uint16_t station) {
    char frame[kFrameSize];
    if (BuildFrame(frame, sizeof frame, "*EXSY ") > 0) (void)SendFrame(context, frame, station);
    return true;
}

bool StationLogin(DriverContext* context, uint16_t station) {
    if (station >= kStations) return false;
    const int zqv = context->zqvNumber;
    if (SetEchoOff(context, station) != CommandResult::kDone) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to Set Echo OFF. ZQV %d", zqv);
        return false;
    }
    if (GetStationNameAddress(context, station) != CommandResult::kDone) {
        err(ZQV_LOG_OPER, "ZQVOMC: Failed to read Station name and address ZQV %d", zqv);
        return false;
    }
    if (!EnterSystem(context, station)) {
        err(ZQV_LOG_OPER, "ZQVOMC: Incorrect Password. ZQV %d in Read-only mode", zqv);
    }
    context->sessionOpen[station] = 1;
    return true;
}

}  // namespace zqv
