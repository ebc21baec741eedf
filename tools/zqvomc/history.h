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
// The -o, --state files of a history command are usable (usage error if not).
void CheckHistoryFiles(const HistoryArgs& args);
// The gates a station's history can fill: V and H of channels A0..P9, E of
// D0..D9, X of A0..Z9 (history channel names have two characters).
std::vector<GateSpec> HistoryGateCandidates(int station);

// A history retrieval's records, as the gates' log entries hold them.
struct HistoryRecord {
    std::size_t gate = 0;  // index into the retrieval's gates
    int32_t time = 0;
    double value = 0.0;
};
struct HistoryResult {
    Outcome outcome;
    // Every value stored, sorted by time, then gate, then as it came: two
    // values of one gate in one second are two records.
    std::vector<HistoryRecord> records;
    std::size_t recordTimes = 0;         // distinct record times
    std::size_t gatesFilled = 0;
    std::size_t beyondHostTime = 0;      // values whose time the host's 32 bits cannot hold (not in records)
    bool interrupted = false;
};
// Runs the retrieval of one buffer (a write of its !H gate) and collects
// what it stored in `gates`. Shows progress on a terminal. With `onStop`,
// SIGINT or SIGTERM during the retrieval calls it (on another thread) with
// the complete records so far; it is expected to end the process.
HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates,
                              const std::function<void(HistoryResult)>& onStop = nullptr);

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
