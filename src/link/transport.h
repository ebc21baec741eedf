// Carrying frames between the driver and a station: over the shared serial
// port, or through the station's modem-manager connection (modemMode 1).
// Results: 0 success, 1 soft failure, 2 hard failure.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/line_codes.h"

namespace zqv {

constexpr int kMaxResponse = 3000;            // characters of one received frame
constexpr int kResponseBufferSize = kMaxResponse + 1;

// Sends a NUL-terminated frame to a station in one write, after the inter-frame gap.
int SendFrame(DriverContext* context, const char* frame, uint16_t station);
// Receives one frame, a character at a time, into `buffer` (kResponseBufferSize
// bytes): line feeds dropped, ended by a carriage return or ">" (kept).
int ReceiveFrame(DriverContext* context, char* buffer, uint16_t station);

int SerialSend(DriverContext* context, const char* bytes, uint32_t length);
int SerialReceive(DriverContext* context, char* buffer, uint32_t length);
int Send(DriverContext* context, const char* bytes, uint32_t length, uint16_t station);
int Receive(DriverContext* context, char* buffer, uint32_t length, uint16_t station);

// Drops the station's modem connection once per request (disarms).
void EmergencyDisconnect(DriverContext* context, uint16_t station);
// Discards what arrives until the line is quiet for 50 ms (or 32000 bytes).
void FlushBuffer(DriverContext* context);
// Opens and configures the port of `line`; null when it cannot.
PortHandle OpenLine(const LineParams& line);

}  // namespace zqv
