// The tool's commands. Each registers its own options on the command line
// beside its Run function, checks them before anything is opened, and runs
// with an opened session (or, for the demo, lint and ports, without one),
// returning the exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gates.h"
#include "session.h"

namespace CLI {
class App;
}

namespace zqvomc {

// A command as main runs it.
struct Command {
    CLI::App* app = nullptr;                   // the subcommand, with its options
    std::function<void(const Options&)> check;  // usage checks of its own options (throws UsageError)
    std::function<int(Session&)> run;          // with an opened session ...
    std::function<int(const Options&)> alone;  // ... or without one, with the tool's options
};
// Each adds its subcommand to `app`.
Command AddReadCommand(CLI::App& app);
Command AddWriteCommand(CLI::App& app);
Command AddPollCommand(CLI::App& app);
Command AddScanCommand(CLI::App& app);
Command AddHistoryCommand(CLI::App& app);
Command AddConnectCommand(CLI::App& app);
Command AddDisconnectCommand(CLI::App& app);
Command AddDemoCommand(CLI::App& app);
Command AddLintCommand(CLI::App& app);
Command AddPortsCommand(CLI::App& app);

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

struct StationArgs {
    std::vector<int> stations;
};

// Gate specs of the command line and of a gate file, checked before anything
// is opened (usage errors come first); a gate named more than once is in it
// once.
std::vector<GateSpec> GateSpecs(const std::vector<std::string>& addresses, const std::string& gateFile);

int RunRead(Session& session, const std::vector<GateSpec>& specs);
int RunWrite(Session& session, const WriteArgs& args);
int RunPoll(Session& session, const std::vector<GateSpec>& specs, const PollArgs& args);
int RunScan(Session& session, const ScanArgs& args);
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

// A value of a history record as the CSV and the tables show it.
std::string RecordValueText(const Gate& gate, double value);

}  // namespace zqvomc
