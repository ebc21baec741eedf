// Load, warm start, end and line control of a driver instance.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/line_codes.h"
#include "driver/init_file.h"
#include "driver/lifecycle.h"
#include "link/transport.h"
#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr const char kDefaultPassword[] = "7086";
constexpr int32_t kDefaultCommTimeout = 400;
constexpr uint16_t kDefaultInterFrameGap = 100;
constexpr uint16_t kDefaultTimeDiffLimit = 120;

// A host port name (char[12]) as a terminated text. A name that fills the
// field without its NUL does not fit: `to` is left empty and false returned,
// so that no device of a shorter name is ever opened in its place.
bool CopyPortName(char (&to)[ZQV_PORT_NAME_SIZE], const char (&from)[ZQV_PORT_NAME_SIZE]) {
    const std::size_t n = strnlen(from, ZQV_PORT_NAME_SIZE);
    const bool fits = n < ZQV_PORT_NAME_SIZE;
    const std::size_t kept = fits ? n : 0;
    std::memcpy(to, from, kept);
    std::memset(to + kept, 0, ZQV_PORT_NAME_SIZE - kept);
    return fits;
}

void SetStartValues(DriverContext* context) {
    for (auto& password : context->passwords) std::memcpy(password, kDefaultPassword, sizeof kDefaultPassword);
    for (auto& connection : context->connections) connection = ZQV_CONN_NONE;
    for (auto& open : context->sessionOpen) open = 0;
    context->timeDiffLimit = kDefaultTimeDiffLimit;
    context->timeAlertActive = 0;
    context->dateAlertActive = 0;
    context->commTimeout = kDefaultCommTimeout;
    context->interFrameGap = kDefaultInterFrameGap;
    for (auto& station : context->historyStation) station = kNoHistoryStation;
    std::memset(context->historyRead, 0, sizeof context->historyRead);
    context->modemMode = 0;
}

}  // namespace

int32_t LoadZqv(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    const auto* params = static_cast<const LoadParams*>(request->argument);
    if (params == nullptr) {
        // The host gives its load record with every load: without it nothing is changed.
        err(ZQV_LOG_OPER, "ZQVOMC: Load refused, no load parameters. Zqv %d", static_cast<int>(request->zqvNumber));
        return ZQV_FAILED;
    }
    err(ZQV_LOG_OPER, "ZQVOMC: ver. compiled on %s at %s", __DATE__, __TIME__);
    context->stopWord = 0;
    context->zqvNumber = static_cast<uint8_t>(request->zqvNumber & 0xFFu);
    if (context->loadMark != kLoadMark) {
        // First load of this memory: no port yet, whatever the bytes say.
        context->portHandle = nullptr;
        std::memset(&context->line, 0, sizeof context->line);
        context->loadMark = kLoadMark;
    }
    SetStartValues(context);

    if (!ReadInitFile(context)) {
        err(ZQV_LOG_OPER, "ZQVOMC: Init file not found. Driver not loaded!");
        return ZQV_UNREACHABLE;
    }
    if (params->lineFlag == 0) return ZQV_OK;

    if (context->modemMode == 0) {
        LineParams line{};
        if (!CopyPortName(line.portName, params->portName)) {
            char shown[ZQV_PORT_NAME_SIZE + 1] = {};
            std::memcpy(shown, params->portName, ZQV_PORT_NAME_SIZE);
            err(ZQV_LOG_OPER, "ZQVOMC: Fail to open %s", shown);
            return ZQV_UNREACHABLE;
        }
        line.baudRate = params->baudRate;
        line.dataBits = params->dataBits;
        line.stopBits = params->stopBits;
        line.parity = params->parity;
        line.controlFlags = kControlFlagsAtLoad;
        // A port still open from an earlier load is given up first, so that
        // its handle is not lost; one that does not close is kept, and
        // nothing else is opened.
        PortHandle port = nullptr;
        if (context->portHandle == nullptr || CloseLine(request) == ZQV_OK) port = OpenLine(line);
        if (port == nullptr) {
            err(ZQV_LOG_OPER, "ZQVOMC: Fail to open %s", line.portName);
            return ZQV_UNREACHABLE;
        }
        context->portHandle = port;
        (void)SetReadTimeout(port, context->commTimeout);
        context->line = line;
    }

    char client[16];
    std::snprintf(client, sizeof client, "OMC_No_%.2d", static_cast<int>(request->zqvNumber));
    if (Qel5MkClient(client, 1, 0, &context->clientId) != QEL_OK) {
        err(ZQV_LOG_OPER, "ZQVOMC: Make Client failed. Zqv %d", static_cast<int>(request->zqvNumber));
        return ZQV_FAILED;
    }
    err(ZQV_LOG_OPER, "ZQVOMC: ZQV %d Driver, loaded successfully.", static_cast<int>(context->zqvNumber));
    return ZQV_OK;
}

int32_t WarmStart(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    if (context->modemMode == 0 && context->portHandle != nullptr) FlushBuffer(context);
    const auto* params = static_cast<const WarmStartParams*>(request->argument);
    // A station number outside the table ends no session.
    if (params != nullptr && params->station < static_cast<uint32_t>(kStations)) {
        context->sessionOpen[params->station] = 0;
    }
    err(ZQV_LOG_OPER, "ZQVOMC: Warm Start. ZQV %d", static_cast<int>(context->zqvNumber));
    return ZQV_OK;
}

int32_t EndZqv(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    err(ZQV_LOG_OPER, "ZQVOMC: EndZqv() disconnecting all MM connections");
    for (auto& connection : context->connections) {
        if (connection != ZQV_CONN_NONE && connection != ZQV_CONN_DISCONNECTED &&
            ZQVMM_Disconnect(connection) != ZQVMM_OK) {
            err(ZQV_LOG_OPER, "ZQVOMC: EndZqv() ZQVMM_Disconnect(%u) error", static_cast<unsigned>(connection));
        }
        connection = ZQV_CONN_NONE;
    }
    return ZQV_OK;
}

int32_t CloseLine(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    if (context->portHandle == nullptr) return ZQV_OK;
    if (ClosePort(context->portHandle) != PORT_OK) return ZQV_UNREACHABLE;
    context->portHandle = nullptr;
    return ZQV_OK;
}

int32_t ReopenLine(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    const PortHandle port = OpenLine(context->line);
    if (port == nullptr) return ZQV_UNREACHABLE;
    // A device that admits several openers opened again: keep one handle.
    // When the held one does not close, it stays and the new one goes.
    if (context->portHandle != nullptr && ClosePort(context->portHandle) != PORT_OK) {
        (void)ClosePort(port);
        return ZQV_UNREACHABLE;
    }
    context->portHandle = port;
    return ZQV_OK;
}

int32_t ChangeZqvParams(ZqvRequest* request) {
    DriverContext* context = ContextOf(request);
    const auto* params = static_cast<const ChangeParams*>(request->argument);
    if (params == nullptr) return ZQV_FAILED;
    if (params->timeout != 0 && params->timeout != 0xFFFFFFFFu) {
        context->commTimeout = params->timeout > INT32_MAX ? INT32_MAX : static_cast<int32_t>(params->timeout);
    }
    // The open port is closed first, under a new name or the same one: a
    // device that admits one opener would refuse a second open.
    // A port that does not close is kept, and the request fails with the
    // close's code instead of opening another over it.
    if (context->portHandle != nullptr) {
        const int32_t closed = CloseLine(request);
        if (closed != ZQV_OK) return closed;
    }
    const bool fits = CopyPortName(context->line.portName, params->portName);
    if (params->baudRate != 0) {
        context->line.baudRate = params->baudRate;
        context->line.dataBits = params->dataBits;
        context->line.stopBits = params->stopBits;
        context->line.parity = params->parity;
    }
    const PortHandle port = fits ? OpenLine(context->line) : nullptr;
    if (port == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: ChangeZqvParams() open new COM port failed");
        return ZQV_UNREACHABLE;
    }
    context->portHandle = port;
    (void)SetReadTimeout(port, context->commTimeout);
    return ZQV_OK;
}

}  // namespace zqv
