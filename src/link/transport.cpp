// Carrying frames: the shared serial port, or the station's modem-manager
// connection. Every send waits the inter-frame gap first; reception takes one
// character per read, each with the full read time-out.
#include "link/transport.h"

#include <cstring>
#include <new>

#include "host/services.h"
#include "link/frame.h"
#include "platform/platform.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

// Size of the single read that FlushBuffer drains the port with.
constexpr uint32_t kFlushBufferSize = 32000;
constexpr uint16_t kNoConnection = ZQV_CONN_NONE;

bool ValidStation(uint16_t station) { return station < kStations; }

int ZqvNumberOf(const DriverContext* context) { return static_cast<int>(context->zqvNumber); }

}  // namespace

LinkResult SendFrame(DriverContext* context, const char* frame, uint16_t station) {
    const auto length = static_cast<uint32_t>(std::strlen(frame));
    // Modem mode 1 sends through the station's connection; any other mode uses the serial port,
    // where the station number is ignored.
    if (context->modemMode == 1) return Send(context, frame, length, station);
    return SerialSend(context, frame, length);
}

LinkResult ReceiveFrame(DriverContext* context, char* buffer, uint16_t station) {
    int count = 0;
    buffer[0] = '\0';
    for (;;) {
        // Tested before each read, so at most kMaxResponse characters are stored, and the buffer
        // needs one more byte for the NUL.
        if (count >= kMaxResponse) {
            err(ZQV_LOG_OPER, "ZQVOMC: Response frame too long. Slave %d", ZqvNumberOf(context));
            return LinkResult::kHardFailure;
        }
        char c = '\0';
        const LinkResult rc =
            context->modemMode == 1 ? Receive(context, &c, 1, station) : SerialReceive(context, &c, 1);
        if (rc != LinkResult::kOk) {
            err(ZQV_LOG_DIAG, "ZQVOMC: Failed to read character from Slave %d", ZqvNumberOf(context));
            return rc;
        }
        // Line feeds are dropped; a carriage return or the '>' prompt ends the frame and is kept
        // in it.
        if (c == '\n') continue;
        buffer[count++] = c;
        buffer[count] = '\0';
        if (c == kCarriageReturn || c == '>') return LinkResult::kOk;
    }
}

LinkResult SerialSend(DriverContext* context, const char* bytes, uint32_t length) {
    SleepMs(context->interFrameGap);
    (void)PurgeInput(context->portHandle);
    uint32_t written = 0;
    const PortResult rc = WritePort(context->portHandle, bytes, length, &written);
    // A short-write status still counts as sent when the written count equals the length; only
    // other port errors are hard failures.
    if (rc != PORT_OK && rc != PORT_SHORT_WRITE) return LinkResult::kHardFailure;
    return written != length ? LinkResult::kSoftFailure : LinkResult::kOk;
}

LinkResult SerialReceive(DriverContext* context, char* buffer, uint32_t length) {
    uint32_t count = 0;
    if (ReadPort(context->portHandle, buffer, length, &count) != PORT_OK) return LinkResult::kHardFailure;
    // A read of fewer bytes than asked for is a soft failure, not a hard one.
    return count != length ? LinkResult::kSoftFailure : LinkResult::kOk;
}

LinkResult Send(DriverContext* context, const char* bytes, uint32_t length, uint16_t station) {
    // The gap is waited before the station check, so even a refused send spends it.
    SleepMs(context->interFrameGap);
    // ZQVMM_Send takes an int32 length, so longer buffers are refused rather than cast.
    if (!ValidStation(station) || length > static_cast<uint32_t>(INT32_MAX)) return LinkResult::kHardFailure;
    const uint16_t handle = context->connections[station];

    char text[kZqvmmTextSize];
    const int32_t flushed = ZQVMM_Flush(handle);
    // A failed flush is only logged, and the send still goes ahead.
    if (flushed != 0) err(ZQV_LOG_DETAIL, "ZQVOMC: MM_FLUSH() Failed. rc = %d", static_cast<int>(flushed));

    const int32_t rc = ZQVMM_Send(handle, bytes, static_cast<int32_t>(length));
    if (rc == ZQVMM_OK) return LinkResult::kOk;

    // The frame as text for the log line, cut to the frame buffer's size.
    char frame[kFrameSize];
    // For example, a 600-byte frame is logged as its first 499 bytes.
    const std::size_t shown = length < sizeof frame ? length : sizeof frame - 1;
    std::memcpy(frame, bytes, shown);
    frame[shown] = '\0';
    err(ZQV_LOG_OPER, "ZQVOMC: Send() error sent: %s ZQVMM_Send() %s", frame, ZqvmmErrorText(rc, text));

    // Writing errors are soft. A broken connection triggers a disconnect only while emergencyArmed
    // is 1, and every other code is a hard failure.
    if (rc == ZQVMM_WRITING_ERROR) return LinkResult::kSoftFailure;
    if (rc == ZQVMM_CONN_BROKEN && context->emergencyArmed == 1) EmergencyDisconnect(context, station);
    return LinkResult::kHardFailure;
}

LinkResult Receive(DriverContext* context, char* buffer, uint32_t length, uint16_t station) {
    if (!ValidStation(station) || length > static_cast<uint32_t>(INT32_MAX)) return LinkResult::kHardFailure;
    int32_t received = 0;
    const int32_t rc = ZQVMM_Receive(context->connections[station], buffer, static_cast<int32_t>(length), &received);
    if (rc != 0) {
        char text[kZqvmmTextSize];
        err(ZQV_LOG_DIAG, "ZQVOMC: Receive() error, %s", ZqvmmErrorText(rc, text));
        // Communication errors are soft; every other nonzero code is hard.
        return rc == ZQVMM_COMM_ERROR ? LinkResult::kSoftFailure : LinkResult::kHardFailure;
    }
    if (received != static_cast<int32_t>(length)) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Receive() wrong length reading header");
        return LinkResult::kSoftFailure;
    }
    return LinkResult::kOk;
}

void EmergencyDisconnect(DriverContext* context, uint16_t station) {
    // Disarmed first, even for an invalid station, so Send's broken-connection path triggers a
    // disconnect only once until emergencyArmed is set to 1 again.
    context->emergencyArmed = 0;
    if (!ValidStation(station)) return;
    const int32_t rc = ZQVMM_Disconnect(context->connections[station]);
    // The slot is cleared whether or not the disconnect succeeded, so later sends to this station
    // use the no-connection handle.
    context->connections[station] = kNoConnection;
    if (rc != 0) {
        char text[kZqvmmTextSize];
        err(ZQV_LOG_DIAG, "ZQVOMC: EmergencyDisconnect() error ZQVMM_Disconnect() %s", ZqvmmErrorText(rc, text));
    }
}

void FlushBuffer(DriverContext* context) {
    char* buffer = new (std::nothrow) char[kFlushBufferSize];
    if (buffer == nullptr) {
        err(ZQV_LOG_DETAIL, "ZQVOMC: FlushBuffer() Failed to allocate memory for buffer");
        return;
    }
    std::memset(buffer, 0, kFlushBufferSize);
    // The purge time-out bounds the drain; whatever is read is discarded, and the normal time-out
    // is restored afterwards.
    SetReadTimeout(context->portHandle, kPortPurgeReadTimeout);
    (void)SerialReceive(context, buffer, kFlushBufferSize);
    SetReadTimeout(context->portHandle, context->commTimeout);
    delete[] buffer;
}

PortHandle OpenLine(const LineParams& line) {
    // The name is host memory: a name without its NUL within the field, or
    // an empty one, names no device, and none is opened in its place.
    const std::size_t length = strnlen(line.portName, sizeof line.portName);
    // Example: a field filled to its last byte with no NUL gives a length equal to the field size
    // and is refused.
    if (length == 0 || length == sizeof line.portName) return nullptr;
    const char* name = line.portName;

    PortHandle handle = nullptr;
    if (OpenPort(name, line.baudRate, line.dataBits, line.stopBits, line.parity, line.controlFlags, &handle) !=
        PORT_OK) {
        // Any open failure returns null without a log line here.
        return nullptr;
    }
    return handle;
}

}  // namespace zqv
