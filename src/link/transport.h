// Carrying frames between the driver and a station: over the shared serial
// port, or through the station's modem-manager connection (modemMode 1).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/line_codes.h"

namespace zqv {

constexpr int kMaxResponse = 3000;            // characters of one received frame
constexpr int kResponseBufferSize = kMaxResponse + 1;

// What carrying bytes ended with.
enum class LinkResult {
    kOk,           // carried whole
    kSoftFailure,  // fewer bytes than asked, or a modem writing or communication error
    kHardFailure,  // the port or the connection failed, or a frame ran too long
};

// Sends a NUL-terminated frame to a station in one write, after the inter-frame gap.
LinkResult SendFrame(DriverContext* context, const char* frame, uint16_t station);
// Receives one frame, a character at a time, into `buffer` (kResponseBufferSize
// bytes): line feeds dropped, ended by a carriage return or ">" (kept).
LinkResult ReceiveFrame(DriverContext* context, char* buffer, uint16_t station);

LinkResult SerialSend(DriverContext* context, const char* bytes, uint32_t length);
LinkResult SerialReceive(DriverContext* context, char* buffer, uint32_t length);
LinkResult Send(DriverContext* context, const char* bytes, uint32_t length, uint16_t station);
LinkResult Receive(DriverContext* context, char* buffer, uint32_t length, uint16_t station);

// Drops the station's modem connection once per request (disarms).
void EmergencyDisconnect(DriverContext* context, uint16_t station);
// Discards what arrives until the line is quiet for 50 ms (or 32000 bytes).
void FlushBuffer(DriverContext* context);
// Opens and configures the port of `line`; null when it cannot.
PortHandle OpenLine(const LineParams& line);

}  // namespace zqv
