// zqvomc history: a station's history buffer fetched (!HnnnBb) and written
// as CSV, optionally from where the last run ended; the retrieval itself,
// which the demo shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gates.h"
#include "history_spool.h"
#include "host.h"
#include "session.h"

namespace zqvomc {

struct HistoryArgs {
    std::optional<int> station;
    int buffer = 1;
    std::string gateFile;
    std::string out;        // CSV file; empty: standard output
    bool sinceLast = false;
    std::string state;      // state file of --since-last
};

int RunHistory(Session& session, const HistoryArgs& args);
// The -o, --state files of a history command are usable: files the run may
// replace, in folders it can write, none of them a file the run reads (the
// station files, the initialisation file, the gate file). Usage error if not.
void CheckHistoryFiles(const HistoryArgs& args, const Options& options);
// The gates a station's history can fill: V and H of channels A0..P9, E of
// D0..D9, X of A0..Z9 (history channel names have two characters).
std::vector<GateSpec> HistoryGateCandidates(int station);

// A history retrieval's values, as the driver stored them in the gates.
struct HistoryRecord {
    std::size_t gate = 0;  // index into the retrieval's gates
    int32_t time = 0;
    double value = 0.0;
};
struct HistoryResult {
    Outcome outcome;
    // Every value stored, sorted by time, then gate, then as it came: two
    // values of one gate in one second are two rows.
    std::vector<HistoryRecord> records;
    std::size_t recordCount = 0;         // the buffer's records (RecordTally)
    std::size_t gatesFilled = 0;
    std::size_t beyondHostTime = 0;      // values whose time the host's 32 bits cannot hold (not in records)
};
// Runs the retrieval of one buffer (a write of its !H gate) and collects
// what it stored in `gates`, in memory (the demo's small buffers). Shows
// progress on a terminal.
HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates);
// The same retrieval with its values going into `spool` (attached for its
// duration). With `onStop`, SIGINT, SIGTERM or SIGHUP during the retrieval
// calls it on another thread; it is expected to end the process.
Outcome RunRetrieval(Session& session, const Gate& historyGate, HistorySpool& spool,
                     const std::function<void()>& onStop = nullptr);
// The host's gate ids of `gates`, by index, as a spool takes them.
std::vector<int32_t> GateIds(const std::vector<Gate>& gates);

// The records behind a retrieval's values, fed in CSV order (by time, then
// gate). A record is one row of the buffer and gives every value gate of its
// columns a value (a channel that logs two quantities into one gate, two):
// in one second there are as many records as the fewest values any value
// gate got then; every event (E, X) is a record of its own.
class RecordTally {
public:
    explicit RecordTally(const std::vector<Gate>& gates);
    void Add(std::size_t gate, int32_t time);
    // The records so far (the last second included).
    std::size_t Records() const { return records_ + Open(); }
    std::size_t GatesFilled() const { return filled_; }

private:
    std::size_t Open() const;  // this second's records
    std::vector<bool> event_;
    std::vector<uint32_t> count_;    // this second's values per gate
    std::vector<std::size_t> touched_;
    std::vector<bool> everFilled_;
    std::size_t filled_ = 0;
    std::size_t records_ = 0;        // before this second
    std::size_t events_ = 0;         // this second's events
    int32_t time_ = 0;
    bool any_ = false;
};

// The time a retrieval still needs, guessed from its pace so far: `done`
// of `total` records after `elapsedMs`. None while there is nothing to go
// on (under a second, no record yet, the total unknown: 0).
std::optional<int64_t> RemainingMs(std::size_t done, std::size_t total, int64_t elapsedMs);
// The progress line of a retrieval: "history !H012B1: 40 of 96 records,
// 120 values, 2.0 s, about 3 s left" (without the total and the guess when
// the total is unknown).
std::string HistoryProgressText(const std::string& gate, std::size_t records, std::size_t total, std::size_t values,
                                int64_t elapsedMs);

}  // namespace zqvomc
