// DriverContext: everything one driver instance (ZQV) keeps between requests.
//
// The host allocates the record with the size that the identification request
// reports and hands it back with every request; load gives every field its
// first value. Fields keep the order and widths that the host's tools expect.
#pragma once

#include <cstdint>

#include "core/port_handle.h"
#include "zqvomc/zqvomc.h"

namespace zqv {

constexpr int kStations = 1000;        // station numbers 000..999
constexpr int kHistoryBuffers = 5;     // history buffer numbers 1..4; slot 0 unused
constexpr int kPasswordSize = 7;       // six characters and a NUL
constexpr int kHistoryDataSize = 3000; // one header block
constexpr int kHistoryTextSize = 20;   // a date record or a position in hex

// Where one station's history buffer was read to. Nothing is shared between
// stations: each reads on from its own position with its own dates.
struct HistoryReadState {
    char position[kHistoryTextSize];  // the range's fourth field after the last good read, hex text
    char date[kHistoryTextSize];      // the last date record met in the buffer's answers; empty: none yet
    uint8_t known;                    // 1 once a first read of the buffer succeeded
    // A retrieval that failed had stored the first `resumeFrames` records of
    // the data answer from `resumeStart` (read whole and in order); the next
    // read from that start passes over them instead of storing them again.
    char resumeStart[kHistoryTextSize];
    uint32_t resumeFrames;
};

struct DriverContext {
    int32_t commTimeout;     // receive time-out, hundredths of a second
    PortHandle portHandle;   // open serial port, or null
    LineParams line;         // serial line parameters
    uint8_t clientId;        // host client id from Qel5MkClient
    uint8_t zqvNumber;       // this instance's ZQV number
    uint32_t stopWord;       // 1 makes every request but load and identify end the session
    char passwords[kStations][kPasswordSize];
    uint32_t sessionOpen[kStations];  // 1 once the station's login ran
    uint16_t timeDiffLimit;  // accepted PC/station clock difference, seconds
    uint32_t timeAlertActive;
    uint32_t dateAlertActive;
    char historyData[kHistoryBuffers][kHistoryDataSize];   // header blocks
    uint8_t modemMode;       // 1: stations reached through the modem manager
    uint16_t interFrameGap;  // pause before every send, milliseconds
    uint16_t connections[kStations];  // modem handles; ZQV_CONN_NONE / ZQV_CONN_DISCONNECTED
    uint32_t emergencyArmed; // 1 permits one emergency disconnect in this request
    // Per history buffer number: the station whose header block historyData
    // holds. A retrieval for another station fetches that header block again
    // before it reads on. kNoHistoryStation: none, or one that did not arrive whole.
    uint32_t historyStation[kHistoryBuffers];
    // Per station and buffer number: how far its history has been read.
    HistoryReadState historyRead[kStations][kHistoryBuffers];
    // Set by the first load. The host hands over raw memory; a context
    // without the mark has never held a port, so load starts it with no
    // port and an empty port name instead of trusting whatever is there.
    uint64_t loadMark;
};

constexpr uint32_t kNoHistoryStation = 0xFFFFFFFFu;
constexpr uint64_t kLoadMark = 0x5A51564F4D433236ull;  // "ZQVOMC26"

// The request's context, typed.
inline DriverContext* ContextOf(const ZqvRequest* request) {
    return static_cast<DriverContext*>(request->context);
}

}  // namespace zqv
