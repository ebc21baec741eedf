/*
 * Maps the driver's results to qualities, judges whether a live value is stale, and keeps the
 * Status maps behind one mutex. Each setter replaces a whole entry, keyed by line name, station
 * number or gate address. Each reader copies the values out under the lock, so callers never hold
 * references into the maps while workers write.
 */
#include "status.h"

namespace zqvomc::serve {

const char* QualityName(Quality quality) {
    switch (quality) {
        case Quality::kOk: return "ok";
        case Quality::kFailed: return "failed";
        case Quality::kUnreachable: return "unreachable";
    }
    // Reached only for a value outside the enum's three cases.
    return "failed";
}

bool Stale(const GateState& gate, int64_t now) {
    // Example: with interval 10 and a last read at 1000, the gate is stale from now 1036 on,
    // because 36 > 3*10+5. A gate that is not polled on its own (interval 0), never read (time 0),
    // or not ok is never stale here.
    return gate.quality == Quality::kOk && gate.interval > 0 && gate.time > 0 &&
           static_cast<double>(now - gate.time) > 3 * gate.interval + 5;
}

Quality QualityOf(int32_t rc) {
    // Result 0 is ok and 2 is unreachable; every other value, negative ones included, is failed.
    if (rc == 0) return Quality::kOk;
    if (rc == 2) return Quality::kUnreachable;
    return Quality::kFailed;
}

void Status::SetLine(const LineState& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[line.name] = line;
}

void Status::SetStation(const StationState& station) {
    std::lock_guard<std::mutex> lock(mutex_);
    stations_[station.number] = station;
}

void Status::SetGate(const GateState& gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gates_[gate.address] = gate;
}

void Status::SetStoreSpace(const StoreState& store) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
}

StoreState Status::StoreSpace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return store_;
}

void Status::SetBroker(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    broker_ = connected;
}

std::vector<LineState> Status::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LineState> out;
    // Copies come out in the map's key order: lines by name, stations by number, gates by address.
    for (const auto& [name, line] : lines_) out.push_back(line);
    return out;
}

std::vector<StationState> Status::Stations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StationState> out;
    for (const auto& [number, station] : stations_) out.push_back(station);
    return out;
}

std::vector<GateState> Status::Gates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<GateState> out;
    for (const auto& [address, gate] : gates_) out.push_back(gate);
    return out;
}

bool Status::BrokerConnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broker_;
}

}  // namespace zqvomc::serve
