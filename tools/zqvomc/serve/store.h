// The gateway's local store: an SQLite database (WAL) at <state>/zqvomc.db.
//
// samples: one row per value, live or history. A sample's identity is its
//   gate, source, time and its place among that gate's samples of that
//   source at that time (seq), given when it is stored: a channel that logs
//   two quantities into one value gate, an event and its reset in one
//   second, a record logged again at a time already stored (a station clock
//   set back), two live reads in one second are all kept.
// history_tails: per station and buffer, the last records stored of that
//   buffer (history_stream.h): what tells a record read again (a new
//   process reads every buffer from its start) from a new one.
// outbox: history samples not yet acknowledged by the broker, in order.
// alarms: the last alarm state of each alarm gate.
// stats: the line statistics per station.
//
// One connection, used under a lock by every thread of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "history_stream.h"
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

// A retrieval of one station's history buffer, in the order the driver
// stored its records.
struct Retrieval {
    int station = 0;
    int buffer = 0;
    bool fromStart = false;  // the driver read the buffer from its start
    std::vector<StreamRecord> records;
};

struct PruneResult {
    int64_t live = 0;     // live samples deleted
    int64_t history = 0;  // history samples deleted
    int transactions = 0;
};

struct RetrievalStored {
    int added = 0;    // new samples stored and queued for the broker
    int refused = 0;  // new values whose time the driver could not convert: not stored
};

class Store {
public:
    // Opens or creates the database. Throws StoreError.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Stores a retrieval's new records in one transaction with the buffer's
    // tail and queues them for the broker. Throws StoreError (nothing stored).
    RetrievalStored CommitRetrieval(const Retrieval& retrieval);
    // Stores history samples of a given identity, those not yet stored, and
    // queues them; returns how many were new. Throws StoreError.
    int CommitHistory(const std::vector<HistorySample>& records);
    // The zone the stored record times were converted in: records `zone`
    // when the store has none yet; returns the stored one when it differs.
    std::string AdoptTimeZone(const std::string& zone);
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
    // Every gate with history samples: (address, count), by address. The
    // counts are kept as samples are stored and pruned, never recounted.
    std::vector<std::pair<std::string, int64_t>> HistoryGates();

    // Retention (store_retention.cpp): deletes live samples older than
    // `liveBefore` and history samples older than `historyBefore` (seconds
    // since 1970; 0 keeps them), never one still in the outbox, in
    // transactions of at most `batch` rows with the store's lock released
    // between them, so that the lines' writes go on meanwhile. `stop`, when
    // set, ends it between two transactions. Throws StoreError.
    PruneResult Prune(int64_t liveBefore, int64_t historyBefore, int batch = kPruneBatch,
                      const std::atomic<bool>* stop = nullptr);
    static constexpr int kPruneBatch = 5000;

private:
    int64_t GateId(const std::string& gate, int station);  // under the lock
    // Inserts one history sample (at place `seq`, or at the next free place
    // when negative) and queues it; false when that identity was stored.
    bool InsertHistory(int64_t gate, int64_t time, int seq, double value);
    std::optional<std::vector<StreamRecord>> Tail(int station, int buffer);
    void SetTail(int station, int buffer, const std::vector<StreamRecord>& tail);
    void Migrate();
    void Exec(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, int64_t> gateIds_;
    sqlite3_stmt* insertSample_ = nullptr;
    sqlite3_stmt* insertNext_ = nullptr;
    sqlite3_stmt* insertOutbox_ = nullptr;
    sqlite3_stmt* findGate_ = nullptr;
    sqlite3_stmt* insertGate_ = nullptr;
    sqlite3_stmt* deleteOutbox_ = nullptr;
    sqlite3_stmt* countHistory_ = nullptr;

    // One transaction of Prune: up to `batch` rows of one gate and source.
    int64_t PruneBatch(int64_t gate, Source source, int64_t before, int batch);
};

}  // namespace zqvomc::serve
