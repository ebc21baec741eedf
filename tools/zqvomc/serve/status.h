// The gateway's in-memory picture of its lines, stations and gates: what an
// HTTP layer or a status topic shows. Thread-safe; each line's worker writes
// its own part, readers take copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zqvomc::serve {

enum class Quality { kOk, kFailed, kUnreachable };
const char* QualityName(Quality quality);
Quality QualityOf(int32_t rc);

// The line statistics of one station, kept from the driver's log and the
// request results.
struct StationStats {
    int64_t requests = 0;
    int64_t ok = 0;
    int64_t failed = 0;
    int64_t unreachable = 0;
    int64_t retries = 0;
    int64_t crcErrors = 0;
    int64_t timeouts = 0;
    int64_t historyRecords = 0;  // new history samples stored (one per value of a record)
    int64_t badTimes = 0;        // new history values whose time the driver could not convert: not stored
    int64_t commitFailures = 0;  // retrievals the store could not take at the first attempt
    int64_t calls = 0;           // modem mode: calls that got through
    int64_t callMs = 0;          // and how long they were held, in milliseconds
};

struct GateState {
    std::string address;
    std::string value;      // as text ("12.5", "14:02:11"); empty: none yet
    int64_t time = 0;       // seconds since 1970 (UTC)
    Quality quality = Quality::kOk;
    double interval = 0;    // seconds between its polls; 0: not polled on its own
};

// A live value is stale once it missed a few of its polls (a long retrieval
// on its line, a line whose thread is stuck): its quality says so.
bool Stale(const GateState& gate, int64_t now);

struct StationState {
    std::string line;
    int number = 0;
    bool reachable = true;
    int failuresInRow = 0;
    int64_t retryAt = 0;    // back-off: next try (steady clock, milliseconds), 0: none
    int64_t lastContact = 0;  // last answer of any kind (seconds since 1970), 0: none yet
    int64_t lastSuccess = 0;  // last request that succeeded, 0: none yet
    int32_t lastResult = 0;   // the driver's result of the last request
    StationStats stats;
    std::string historyError;  // why retrieved history waits for the store; empty: it does not
    int64_t historyHeld = 0;   // values read and not yet stored (held in memory)
};

// The store's disk and its retention.
struct StoreState {
    int64_t freeBytes = -1;     // for this process's user; -1: not known yet
    int64_t diskBytes = -1;
    int64_t minFreeBytes = 0;   // below this the log warns
    bool lowOnSpace = false;
    int64_t prunedLive = 0;     // samples deleted since the start
    int64_t prunedHistory = 0;
    int64_t lastPrune = 0;      // seconds since 1970, 0: not yet
    std::string error;          // the last retention run's failure; empty: none
};

struct LineState {
    std::string name;
    std::string port;       // "" in modem mode
    bool portOpen = true;
    int64_t requests = 0;
    int64_t queue = 0;        // requests waiting: commands and polls that are due
    bool retrieving = false;  // a history retrieval is in progress
};

class Status {
public:
    void SetLine(const LineState& line);
    void SetStation(const StationState& station);
    void SetGate(const GateState& gate);
    void SetBroker(bool connected);
    void SetStoreSpace(const StoreState& store);
    StoreState StoreSpace() const;

    std::vector<LineState> Lines() const;
    std::vector<StationState> Stations() const;
    std::vector<GateState> Gates() const;
    bool BrokerConnected() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, LineState> lines_;
    std::map<int, StationState> stations_;
    std::map<std::string, GateState> gates_;
    bool broker_ = false;
    StoreState store_;
};

}  // namespace zqvomc::serve
