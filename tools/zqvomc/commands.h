// The tool's commands. Each takes an opened session (or, for the demo, the
// options to open its own) and returns the exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gates.h"
#include "history_state.h"
#include "session.h"

namespace zqvomc {

struct WriteArgs {
    std::vector<std::string> assignments;  // ADDRESS[:TYPE]=VALUE
    bool readBack = false;
};

struct PollArgs {
    std::vector<std::string> addresses;
    std::string gateFile;
    double interval = 5.0;
    bool once = false;
    int count = 0;  // 0: until interrupted
};

struct ScanArgs {
    std::optional<int> station;
    std::string gateFile;
};

struct HistoryArgs {
    std::optional<int> station;
    int buffer = 1;
    std::string gateFile;
    std::string out;        // CSV file; empty: standard output
    bool sinceLast = false;
    std::string state;      // state file of --since-last
};

struct StationArgs {
    std::vector<int> stations;
};

// Gate specs of the command line and of a gate file, checked before anything
// is opened (usage errors come first).
std::vector<GateSpec> GateSpecs(const std::vector<std::string>& addresses, const std::string& gateFile);

int RunRead(Session& session, const std::vector<GateSpec>& specs);
int RunWrite(Session& session, const WriteArgs& args);
int RunPoll(Session& session, const std::vector<GateSpec>& specs, const PollArgs& args);
int RunScan(Session& session, const ScanArgs& args);
int RunHistory(Session& session, const HistoryArgs& args);
int RunConnect(Session& session, const StationArgs& args);
int RunDisconnect(Session& session, const StationArgs& args);
int RunDemo(const Options& options);
// Commands without a station.
int RunPorts();
// Exit 1 when any file has a finding.
int RunLint(const std::vector<std::string>& files);

// Pieces the demo shares.
std::string ResultText(int32_t rc);
std::string Millis(int64_t ms);
std::string ThreeDigits(int station);
// The gate's value in the host database as text, "-" when never stored.
std::string StoredValue(Host& host, const Gate& gate);
// After a table: the driver's reasons for the requests that did not succeed
// (only when its log is not shown as it arrives).
void ExplainFailures(const Session& session, const std::vector<std::pair<std::string, Outcome>>& outcomes);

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
// The -o, --state files of a history command are usable (usage error if not).
void CheckHistoryFiles(const HistoryArgs& args);
// The gates a station's history can fill: V and H of channels A0..P9, E of
// D0..D9, X of A0..Z9 (history channel names have two characters).
std::vector<GateSpec> HistoryGateCandidates(int station);
std::string RecordValueText(const Gate& gate, double value);

}  // namespace zqvomc
