// The gateway's local store: an SQLite database (WAL) at <state>/zqvomc.db.
//
// samples: one row per value, live or history. A history sample's identity
//   is its gate, its time and its place among that gate's samples at that
//   time (seq): a channel that logs two quantities into one value gate, or
//   an event and its reset in one second, are two samples. Records read
//   again (after a restart the driver reads a buffer from its start) carry
//   the same identity and are neither stored nor published twice.
// outbox: history samples not yet acknowledged by the broker, in order.
// alarms: the last alarm state of each alarm gate.
// stats: the line statistics per station.
//
// One connection, used under a lock by every thread of the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zqvomc::serve {

enum class Source : int { kLive = 0, kHistory = 1 };

struct HistorySample {
    std::string gate;   // address
    int station = 0;
    int64_t time = 0;   // seconds since 1970
    int seq = 0;        // place among the gate's samples at this time
    double value = 0;
};

// A sample as the query side returns it.
struct Sample {
    int64_t id = 0;
    std::string gate;
    int station = 0;
    Source source = Source::kLive;
    int64_t time = 0;
    int seq = 0;
    std::optional<double> value;
    std::string text;
    Quality quality = Quality::kOk;
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Store {
public:
    // Opens or creates the database. Throws StoreError.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Stores a retrieval's records in one transaction and queues the new
    // ones for the broker; returns how many were new. Throws StoreError
    // (nothing stored).
    int CommitHistory(const std::vector<HistorySample>& records);
    // A live value (or a failed read: no value). Throws StoreError.
    void AddLive(const std::string& gate, int station, int64_t time, std::optional<double> value,
                 const std::string& text, Quality quality);
    void SetAlarm(const std::string& gate, int station, int64_t time, double state);
    void SaveStats(const std::string& line, int station, const StationStats& stats, int64_t time);

    // The oldest unsent history samples after outbox position `after`.
    std::vector<Sample> Unsent(int64_t after, int limit);
    // Takes samples off the outbox (the broker acknowledged them).
    void MarkSent(const std::vector<int64_t>& ids);
    int64_t UnsentCount();

    // Query side (an HTTP API reads these).
    std::vector<Sample> Samples(const std::string& gate, Source source, int64_t from, int64_t to, int limit);
    std::vector<Sample> Alarms();
    int64_t HistoryCount(const std::string& gate);
    // Every gate with history samples: (address, count), by address.
    std::vector<std::pair<std::string, int64_t>> HistoryGates();

private:
    int64_t GateId(const std::string& gate, int station);  // under the lock
    void Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, int64_t> gateIds_;
    sqlite3_stmt* insertSample_ = nullptr;
    sqlite3_stmt* insertOutbox_ = nullptr;
    sqlite3_stmt* findGate_ = nullptr;
    sqlite3_stmt* insertGate_ = nullptr;
    sqlite3_stmt* deleteOutbox_ = nullptr;
};

}  // namespace zqvomc::serve
