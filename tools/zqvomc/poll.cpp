// zqvomc poll: gates read every interval and shown as a table; a serial port
// that goes meanwhile is said once and opened again when it is back.
#include <CLI/CLI.hpp>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "command_support.h"
#include "commands.h"
#include "console.h"
#include "errors.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

// How often poll looks for a serial port that went: a look is one stat of
// the device; it is opened only once it is there again.
constexpr int64_t kPortLookMs = 1000;

// A serial port that goes while polling is said once; the driver closes the
// line so that the device can come back under its name, and every refresh
// (and every second between them) looks whether it is back and open again.
class PortWatch {
public:
    explicit PortWatch(Session& session) : session_(session), quiet_(session.host().verbosity().quiet) {}

    // True while the port is gone (after one look for it).
    bool Gone() {
        if (!gone_) {
            if (!session_.PortVanished()) return false;
            session_.CloseVanishedPort();
            gone_ = true;
            if (!quiet_) {
                Console::Get().Err("zqvomc: port " + session_.PortDevice() +
                                   " has gone (unplugged, or its far end closed): polling resumes when it is back");
            }
        }
        if (session_.ReopenPort()) {
            gone_ = false;
            if (!quiet_) Console::Get().Err("zqvomc: port " + session_.PortDevice() + " is back; polling resumes");
        }
        return gone_;
    }
    // Waits until `until` (steady milliseconds) or a stop, looking for a
    // port that has gone once a second.
    void Wait(int64_t until) {
        int64_t look = SteadyMs() + kPortLookMs;
        while (StopSignal() == 0 && SteadyMs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (gone_ && SteadyMs() >= look) {
                (void)Gone();
                look = SteadyMs() + kPortLookMs;
            }
        }
    }

private:
    Session& session_;
    bool quiet_;
    bool gone_ = false;
};

}  // namespace

namespace {

// One refresh of a poll: its table, the exit code of its results, and the
// outcomes to explain. `vanished` when the port went during it.
struct Refresh {
    Table table{{"gate", "kind", "value", "result", "time"}};
    std::vector<std::pair<std::string, Outcome>> outcomes;
    int exitCode = kExitOk;
    bool vanished = false;
};

Refresh PollOnce(Session& session, const std::vector<Gate>& gates) {
    Host& host = session.host();
    Refresh refresh;
    ResultTally tally;
    ConnectStations(session, gates, tally);
    Answers answers(session);
    for (const Gate& gate : gates) {
        if (StopSignal() != 0) break;
        if (answers.Silent(gate) && !IsReceiveOnly(gate.tag.varKind)) {
            tally.Add(ZQV_UNREACHABLE);
            refresh.table.Add(Answers::NotAskedRow(gate));
            continue;
        }
        if (IsReceiveOnly(gate.tag.varKind)) {
            // Filled by scans and retrievals: the value the host database holds.
            const std::string value = StoredValue(host, gate);
            refresh.table.Add({gate.address, KindName(gate.tag.varKind), value, value == "-" ? "-" : "stored", "-"});
            continue;
        }
        const Outcome outcome = host.Read(gate);
        // A port that went is said as such, not as a station that does not answer.
        if (outcome.rc == ZQV_UNREACHABLE && session.PortVanished()) {
            refresh.vanished = true;
            break;
        }
        answers.Note(gate, outcome);
        tally.Add(outcome.rc);
        refresh.table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? outcome.value : "-",
                           ResultText(outcome.rc), Millis(outcome.ms)});
        refresh.outcomes.emplace_back(gate.address, outcome);
    }
    refresh.exitCode = tally.ExitCode();
    return refresh;
}

}  // namespace

int RunPoll(Session& session, const std::vector<GateSpec>& specs, const PollArgs& args) {
    if (specs.empty()) throw UsageError("poll needs addresses or --gates FILE");
    const std::vector<Gate> gates = DefineAll(session, specs);
    StopSignals signals;
    PortWatch port(session);
    const bool screen = Console::Get().OutIsTerminal() && !args.once;
    int exitCode = kExitOk;
    // Every refresh counts, whether the port was there or not.
    for (int number = 1; StopSignal() == 0; ++number) {
        Refresh refresh;
        if (!port.Gone()) refresh = PollOnce(session, gates);
        const bool gone = refresh.vanished || port.Gone();
        if (gone) refresh.exitCode = kExitUnreachable;
        if (StopSignal() != 0) Console::Get().BreakLine();
        const std::string title = "poll " + FormatInt(number) + (args.count > 0 ? "/" + FormatInt(args.count) : "") +
                                  " at " + StationTimeText(std::time(nullptr)) +
                                  (args.once ? "" : ", every " + FormatDouble(args.interval) + " s (Ctrl-C ends)");
        const std::string body = gone ? "  port " + session.PortDevice() + " has gone\n" : refresh.table.Render();
        Console::Get().Out((screen ? "\x1b[H\x1b[2J" : (number > 1 ? "\n" : "")) + title + "\n" + body);
        if (!gone) ExplainFailures(session, refresh.outcomes);
        exitCode = refresh.exitCode;
        if (args.once || (args.count > 0 && number >= args.count)) break;
        port.Wait(SteadyMs() + static_cast<int64_t>(args.interval * 1000));
    }
    return exitCode;
}

Command AddPollCommand(CLI::App& app) {
    auto args = std::make_shared<PollArgs>();
    auto intervalText = std::make_shared<std::string>();
    auto specs = std::make_shared<std::vector<GateSpec>>();
    Command command;
    command.app = app.add_subcommand("poll", "read gates every interval and show them as a table");
    CLI::App* poll = command.app;
    poll->add_option("ADDRESS", args->addresses, "gate addresses, ADDRESS[:TYPE]")->type_name("");
    poll->add_option("--gates", args->gateFile, "gate file: one address and an optional type a line")->type_name("FILE");
    poll->add_option("--interval", *intervalText, "seconds between refreshes (default 5)")->type_name("SECONDS");
    poll->add_flag("--once", args->once, "one refresh, then exit");
    CLI::Option* count =
        poll->add_option("--count", args->count, "this many refreshes (1 or more), then exit")->type_name("N");
    poll->footer("Gates that scans and retrievals fill show the value the host database holds.\n"
                 "Example: zqvomc --sim poll --interval 2 V012A1 V012A2 !A012 A012A2");
    command.check = [=](const Options&) {
        *specs = GateSpecs(args->addresses, args->gateFile);
        if (specs->empty()) throw UsageError("poll needs addresses or --gates FILE");
        if (const auto interval = RealOption(*intervalText, "--interval")) args->interval = *interval;
        if (!(args->interval >= 0.1 && args->interval <= 86400))
            throw UsageError("--interval must be 0.1 to 86400 seconds, not " + *intervalText);
        if (count->count() > 0 && args->count < 1)
            throw UsageError("--count must be 1 or more, not " + FormatInt(args->count));
    };
    command.run = [=](Session& session) { return RunPoll(session, *specs, *args); };
    return command;
}

}  // namespace zqvomc
