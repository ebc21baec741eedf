// A modem line's calls: a station is called when it has work, and the call
// is hung up once nothing more is due for it within the line's linger time,
// so that a site pays only for the calls its work needs.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "line.h"
#include "log.h"
#include "text.h"

namespace zqvomc::serve {

bool Line::EnsureConnected(StationRun& station) {
    if (!config_.modem || station.connected) return true;
    ValueArea area;
    const int32_t rc = Request(ZQV_REQ_WRITE, gates_[static_cast<std::size_t>(station.connectGate)], &area, station);
    station.connected = rc == ZQV_OK;
    // A call that does not get through (no carrier, busy, refused by the
    // modem manager) leaves the station unreachable: it waits its back-off.
    if (!station.connected) {
        AfterResult(station, ZQV_UNREACHABLE);
        return false;
    }
    station.callStartMs = NowMs();
    ++station.state.stats.calls;
    status_.SetStation(station.state);
    if (verbosity_ >= 1) Say("station " + ZeroPadded(station.state.number, 3) + ": called");
    return true;
}

void Line::EndCall(StationRun& station) {
    if (station.callStartMs != 0) station.state.stats.callMs += std::max<int64_t>(NowMs() - station.callStartMs, 1);
    station.callStartMs = 0;
    station.connected = false;
}

void Line::HangUp(StationRun& station) {
    if (!config_.modem || !station.connected || station.disconnectGate < 0) return;
    ValueArea area;
    const int32_t rc =
        Request(ZQV_REQ_WRITE, gates_[static_cast<std::size_t>(station.disconnectGate)], &area, station);
    const int64_t heldMs = NowMs() - station.callStartMs;
    // Whatever the modem manager answered, the next work calls again.
    EndCall(station);
    status_.SetStation(station.state);
    if (rc != ZQV_OK)
        Say("station " + ZeroPadded(station.state.number, 3) + ": hanging up failed (result " + FormatInt(rc) + ")");
    else if (verbosity_ >= 1)
        Say("station " + ZeroPadded(station.state.number, 3) + ": hung up after " + FormatInt(heldMs / 1000) + " s");
}

void Line::HangUpIdleCalls() {
    if (!config_.modem) return;
    const int64_t now = NowMs();
    const int64_t lingerMs = int64_t{config_.modemLinger} * 1000;
    for (auto& [number, station] : stations_) {
        if (!station.connected) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (commands_.Has(number)) continue;
        }
        int64_t due = INT64_MAX;
        for (const Task& t : tasks_) {
            if (gates_[t.gate].station == number) due = std::min(due, t.dueMs);
        }
        if (due == INT64_MAX || due - now > lingerMs) HangUp(station);
    }
}

}  // namespace zqvomc::serve
