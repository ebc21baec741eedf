#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "console.h"
#include "errors.h"
#include "platform.h"
#include "qelsim.h"
#include "history_state.h"
#include "safe_file.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnStopSignal(int signal) { gStop = signal; }

// Ctrl-C ends a poll after the request that runs; the driver resumes its
// waits after a signal, so nothing is cut short.
class StopSignals {
public:
    StopSignals() { WatchStopRequests(OnStopSignal); }
    ~StopSignals() { UnwatchStopRequests(); }
};

int StationOf(const Gate& gate) {
    if ((gate.tag.varKind & 0xFFFF) == VK_CONNECT) return (gate.tag.station & 0xFFFF) - 10000;
    return gate.tag.station & 0xFFFF;
}

// Modem mode: every station that the gates name is connected first.
void ConnectStations(Session& session, const std::vector<Gate>& gates, ResultTally& tally) {
    if (!session.modem()) return;
    std::set<int> done;
    for (const Gate& gate : gates) {
        if ((gate.tag.varKind & 0xFFFF) == VK_AUTO_ANSWER) continue;
        const int station = StationOf(gate);
        if (station < 0 || station > 999 || !done.insert(station).second) continue;
        tally.Add(session.Connect(station));
    }
}

std::vector<Gate> DefineAll(Session& session, const std::vector<GateSpec>& specs) {
    std::vector<Gate> gates;
    gates.reserve(specs.size());
    for (const GateSpec& spec : specs) gates.push_back(session.Define(spec));
    return gates;
}

int ResolveStation(Session& session, std::optional<int> station) {
    if (station) {
        if (*station < 0 || *station > 999) throw UsageError("a station number is 0..999");
        return *station;
    }
    if (const auto s = session.DefaultStation()) return *s;
    throw UsageError("say which station: --station N");
}

// What the answers of a run showed about the stations: one that does not
// answer is not asked again for the gates after it (each would wait out the
// driver's retries), and the likely causes are said once; a station that
// reports another address than the one asked is named.
class Answers {
public:
    explicit Answers(Session& session) : session_(session) {}

    bool Silent(const Gate& gate) const { return silent_.count(StationOf(gate)) > 0; }

    void Note(const Gate& gate, const Outcome& outcome) {
        const int station = StationOf(gate);
        const bool quiet = session_.host().verbosity().quiet;
        for (const LogLine& line : outcome.log) {
            const auto at = line.text.find("reports address ");
            if (at == std::string::npos || quiet || !mismatch_.insert(station).second) continue;
            Console::Get().Err("zqvomc: warning: station " + ThreeDigits(station) +
                               " was asked, but the station that answered reports address " +
                               line.text.substr(at + 16) + ": check the address (a station answers any number)");
        }
        if (outcome.rc != ZQV_UNREACHABLE || session_.modem()) return;
        bool timedOut = false;
        for (const LogLine& line : outcome.log) {
            if (line.text.find("Failed to read character from Slave") != std::string::npos) timedOut = true;
        }
        if (!timedOut || !silent_.insert(station).second || quiet) return;
        Console::Get().Err("zqvomc: " + session_.NoAnswerText(station));
    }

    // The row of a gate that was not asked.
    static std::vector<std::string> NotAskedRow(const Gate& gate) {
        return {gate.address, KindName(gate.tag.varKind), "-", "unreachable", "not asked"};
    }

private:
    Session& session_;
    std::set<int> silent_;
    std::set<int> mismatch_;
};

}  // namespace

std::string ResultText(int32_t rc) {
    switch (rc) {
        case 0: return "ok";
        case 1: return "failed";
        case 2: return "unreachable";
        default: return "result " + FormatInt(rc);
    }
}

std::string Millis(int64_t ms) { return FormatInt(ms) + " ms"; }

std::string ThreeDigits(int station) { return ZeroPadded(station, 3); }

std::string RecordValueText(const Gate& gate, double value) {
    if (gate.dataType == ZQV_TYPE_REAL) return FormatFloat(static_cast<float>(value));
    return FormatInt(std::llround(value));
}

std::string StoredValue(Host& host, const Gate& gate) {
    double value = 0.0;
    int32_t time = 0;
    int32_t puts = 0;
    if (gate.dataType == ZQV_TYPE_TEXT) {
        const std::string text = host.DatabaseText(gate);
        return text.empty() ? "-" : text;
    }
    if (!host.DatabaseValue(gate, &value, &time, &puts) || puts == 0) return "-";
    return RecordValueText(gate, value);
}

void ExplainFailures(const Session& session, const std::vector<std::pair<std::string, Outcome>>& outcomes) {
    const Verbosity v = const_cast<Session&>(session).host().verbosity();
    if (v.quiet || v.level > 0) return;
    for (const auto& [name, outcome] : outcomes) {
        if (outcome.rc == ZQV_OK) continue;
        // The operational lines say what went wrong; detail only when there are none.
        bool any = false;
        for (const LogLine& line : outcome.log) {
            if (line.level >= 32) {
                Console::Get().Err(name + ": " + Escape(line.text));
                any = true;
            }
        }
        if (any) continue;
        for (const LogLine& line : outcome.log) {
            if (line.level >= 8) Console::Get().Err(name + ": " + Escape(line.text));
        }
    }
}

std::vector<GateSpec> GateSpecs(const std::vector<std::string>& addresses, const std::string& gateFile) {
    std::vector<GateSpec> specs;
    for (const std::string& a : addresses) specs.push_back(ParseGateSpec(a));
    if (!gateFile.empty()) {
        auto more = ReadGateFile(gateFile);
        specs.insert(specs.end(), more.begin(), more.end());
    }
    return specs;
}

// ---- read ----------------------------------------------------------------------

int RunRead(Session& session, const std::vector<GateSpec>& specs) {
    Host& host = session.host();
    const std::vector<Gate> gates = DefineAll(session, specs);
    ResultTally tally;
    ConnectStations(session, gates, tally);
    Table table({"gate", "kind", "value", "result", "time"});
    std::vector<std::pair<std::string, Outcome>> outcomes;
    Answers answers(session);
    for (const Gate& gate : gates) {
        if (answers.Silent(gate)) {
            tally.Add(ZQV_UNREACHABLE);
            table.Add(Answers::NotAskedRow(gate));
            continue;
        }
        const Outcome outcome = host.Read(gate);
        answers.Note(gate, outcome);
        tally.Add(outcome.rc);
        table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? outcome.value : "-",
                   ResultText(outcome.rc), Millis(outcome.ms)});
        outcomes.emplace_back(gate.address, outcome);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

// ---- write ---------------------------------------------------------------------

int RunWrite(Session& session, const WriteArgs& args) {
    Host& host = session.host();
    struct Item {
        Gate gate;
        std::string text;
        ValueArea area;
    };
    std::vector<Item> items;
    // Every gate and value is checked before the first write.
    for (const std::string& assignment : args.assignments) {
        const auto eq = assignment.find('=');
        GateSpec spec = ParseGateSpec(assignment.substr(0, eq));
        std::string text = eq == std::string::npos ? "" : assignment.substr(eq + 1);
        if (eq == std::string::npos && spec.dataType != ZQV_TYPE_COMMAND)
            throw UsageError("write " + assignment + ": expected ADDRESS=VALUE");
        Item item{session.Define(spec), text, {}};
        const int32_t kind = item.gate.tag.varKind;
        if (kind == VK_STATION_TIME && Upper(text) == "NOW") item.text = StationTimeText(std::time(nullptr));
        if (kind == VK_STATION_DATE && Upper(text) == "TODAY") item.text = StationDateText(std::time(nullptr));
        if (spec.dataType == ZQV_TYPE_COMMAND && item.text.empty()) item.text = "1";
        std::string why;
        if (!CheckWriteValue(spec, text, &why)) throw UsageError("write " + assignment + ": " + why);
        if (!EncodeValue(spec.dataType, item.gate.tag.valueBits, item.text, &item.area, &why))
            throw UsageError("write " + assignment + ": " + why);
        items.push_back(std::move(item));
    }
    std::vector<Gate> gates;
    for (const Item& item : items) gates.push_back(item.gate);
    ResultTally tally;
    ConnectStations(session, gates, tally);

    std::vector<std::string> header = {"gate", "kind", "value", "result", "time"};
    if (args.readBack) header.push_back("read back");
    Table table(header);
    std::vector<std::pair<std::string, Outcome>> outcomes;
    Answers answers(session);
    for (const Item& item : items) {
        if (answers.Silent(item.gate)) {
            tally.Add(ZQV_UNREACHABLE);
            std::vector<std::string> row = Answers::NotAskedRow(item.gate);
            if (args.readBack) row.push_back("-");
            table.Add(row);
            continue;
        }
        const Outcome outcome = host.Write(item.gate, item.area);
        answers.Note(item.gate, outcome);
        tally.Add(outcome.rc);
        std::vector<std::string> row = {item.gate.address, KindName(item.gate.tag.varKind), item.text,
                                        ResultText(outcome.rc), Millis(outcome.ms)};
        outcomes.emplace_back(item.gate.address, outcome);
        if (args.readBack) {
            const int32_t kind = item.gate.tag.varKind;
            if (outcome.rc == ZQV_OK && kind != VK_ALARM_SCAN && kind != VK_HISTORY_READ && !IsReceiveOnly(kind) &&
                kind != VK_AUTO_ANSWER) {
                const Outcome back = host.Read(item.gate);
                tally.Add(back.rc);
                row.push_back(back.rc == ZQV_OK ? back.value : ResultText(back.rc));
                outcomes.emplace_back(item.gate.address + " (read back)", back);
            } else {
                row.push_back("-");
            }
        }
        table.Add(row);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

// ---- poll ----------------------------------------------------------------------

namespace {

// How often poll looks for a serial port that went: a look is one stat of
// the device; it is opened only once it is there again.
constexpr int64_t kPortLookMs = 1000;

// A serial port that went while polling: said once, the line closed so
// that the device can come back under its name, then looked for every
// second until it is back and open again. False when a stop came first.
bool WaitForPort(Session& session) {
    session.CloseVanishedPort();
    const bool quiet = session.host().verbosity().quiet;
    if (!quiet) {
        Console::Get().Err("zqvomc: port " + session.PortDevice() +
                           " has gone (unplugged, or its far end closed): polling resumes when it is back");
    }
    while (gStop == 0) {
        const int64_t until = SteadyMs() + kPortLookMs;
        while (gStop == 0 && SteadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (gStop != 0) break;
        if (session.ReopenPort()) {
            if (!quiet) Console::Get().Err("zqvomc: port " + session.PortDevice() + " is back; polling resumes");
            return true;
        }
    }
    return false;
}

}  // namespace

int RunPoll(Session& session, const std::vector<GateSpec>& specs, const PollArgs& args) {
    if (specs.empty()) throw UsageError("poll needs addresses or --gates FILE");
    Host& host = session.host();
    const std::vector<Gate> gates = DefineAll(session, specs);
    StopSignals signals;
    gStop = 0;
    const bool screen = Console::Get().OutIsTerminal() && !args.once;
    int exitCode = kExitOk;
    for (int refresh = 1; gStop == 0; ++refresh) {
        if (session.PortVanished() && !WaitForPort(session)) {
            exitCode = kExitUnreachable;
            break;
        }
        ResultTally tally;
        ConnectStations(session, gates, tally);
        Table table({"gate", "kind", "value", "result", "time"});
        std::vector<std::pair<std::string, Outcome>> outcomes;
        Answers answers(session);
        bool vanished = false;
        for (const Gate& gate : gates) {
            if (gStop != 0) break;
            if (answers.Silent(gate) && !IsReceiveOnly(gate.tag.varKind)) {
                tally.Add(ZQV_UNREACHABLE);
                table.Add(Answers::NotAskedRow(gate));
                continue;
            }
            if (IsReceiveOnly(gate.tag.varKind)) {
                // Filled by scans and retrievals: the value the host database holds.
                const std::string value = StoredValue(host, gate);
                table.Add({gate.address, KindName(gate.tag.varKind), value, value == "-" ? "-" : "stored", "-"});
                continue;
            }
            const Outcome outcome = host.Read(gate);
            // A port that went is said as such, not as a station that does not answer.
            if (outcome.rc == ZQV_UNREACHABLE && session.PortVanished()) {
                vanished = true;
                break;
            }
            answers.Note(gate, outcome);
            tally.Add(outcome.rc);
            table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? outcome.value : "-",
                       ResultText(outcome.rc), Millis(outcome.ms)});
            outcomes.emplace_back(gate.address, outcome);
        }
        if (vanished) {
            // The refresh the port's going cut short is not shown and not counted.
            --refresh;
            continue;
        }
        if (gStop != 0) Console::Get().BreakLine();
        const std::string title = "poll " + FormatInt(refresh) + (args.count > 0 ? "/" + FormatInt(args.count) : "") +
                                  " at " + StationTimeText(std::time(nullptr)) +
                                  (args.once ? "" : ", every " + FormatDouble(args.interval) + " s (Ctrl-C ends)");
        Console::Get().Out((screen ? "\x1b[H\x1b[2J" : (refresh > 1 ? "\n" : "")) + title + "\n" + table.Render());
        ExplainFailures(session, outcomes);
        exitCode = tally.ExitCode();
        if (args.once || (args.count > 0 && refresh >= args.count)) break;
        const int64_t until = SteadyMs() + static_cast<int64_t>(args.interval * 1000);
        while (gStop == 0 && SteadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exitCode;
}

// ---- scan ----------------------------------------------------------------------

int RunScan(Session& session, const ScanArgs& args) {
    Host& host = session.host();
    const int station = ResolveStation(session, args.station);
    const Gate scan = session.Define(GateSpec{"!A" + ThreeDigits(station), ZQV_TYPE_COMMAND});
    std::vector<GateSpec> specs;
    if (!args.gateFile.empty()) {
        specs = ReadGateFile(args.gateFile);
    } else {
        // Alarm channel gates for every channel name the station may list.
        for (const char letter : {'A', 'C', 'D', 'E', 'P'}) {
            for (int n = 0; n <= 999; ++n)
                specs.push_back({"A" + ThreeDigits(station) + letter + FormatInt(n), ZQV_TYPE_INT0});
        }
    }
    const std::vector<Gate> gates = DefineAll(session, specs);
    ResultTally tally;
    ConnectStations(session, {scan}, tally);
    // The simulated station's alarm states as the scan finds them (the scan
    // acknowledges them); a real station's follow from the stored value.
    std::map<std::string, std::string> simStates;
    if (const auto sim = session.SimStation()) {
        const omcsim::StationConfig config = sim->Config();
        for (const omcsim::Channel& c : config.channels) {
            if (config.address == station) simStates["A" + ThreeDigits(station) + c.name] = c.alarm;
        }
    }
    const Outcome outcome = host.Read(scan);
    Answers(session).Note(scan, outcome);
    tally.Add(outcome.rc);
    // The driver stores 256 for a channel in alarm (AS, AR) and the channel's
    // status word for one that it acknowledged (NS, NR).
    Table table({"gate", "kind", "state", "value"});
    for (const Gate& gate : gates) {
        const std::string value = StoredValue(host, gate);
        if (value == "-" && args.gateFile.empty()) continue;
        std::string state = value == "-" ? "-" : value == "256" ? "AS/AR" : "NS/NR";
        if (const auto it = simStates.find(gate.address); it != simStates.end() && value != "-") state = it->second;
        table.Add({gate.address, KindName(gate.tag.varKind), state, value});
    }
    Console::Get().Out("alarm scan " + scan.address + ": " + ResultText(outcome.rc) + " (" + Millis(outcome.ms) +
                       ")\n" + (table.Empty() ? "  no alarm channel stored\n" : table.Render()));
    ExplainFailures(session, {{scan.address, outcome}});
    return tally.ExitCode();
}

// ---- history -------------------------------------------------------------------

std::vector<GateSpec> HistoryGateCandidates(int station) {
    const std::string s = ThreeDigits(station);
    std::vector<GateSpec> specs;
    for (const char letter : {'A', 'C', 'D', 'E', 'P'}) {
        for (char digit = '0'; digit <= '9'; ++digit) {
            const std::string channel{letter, digit};
            specs.push_back({"V" + s + channel, ZQV_TYPE_REAL});
            for (const char* suffix : {"MIN", "MAX", "SUM", "DIF"})
                specs.push_back({"H" + s + channel + suffix, ZQV_TYPE_REAL});
        }
    }
    for (char digit = '0'; digit <= '9'; ++digit) specs.push_back({"E" + s + "D" + digit, ZQV_TYPE_INT0});
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        for (char digit = '0'; digit <= '9'; ++digit) specs.push_back({"X" + s + letter + digit, ZQV_TYPE_INT0});
    }
    return specs;
}

namespace {

// The entries the retrieval stored in `gates` from `start` on (per gate), in
// the order the CSV takes: by time, then gate, then as they came. Entries
// with the time -1 (a record time the host's 32 bits cannot hold) are only
// counted.
HistoryResult CollectHistory(const std::vector<Gate>& gates, const std::vector<int32_t>& start) {
    HistoryResult result;
    std::set<std::size_t> filled;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const int32_t n = QelSim_LogEntryCount(gates[i].gateId);
        for (int32_t e = start[i]; e < n; ++e) {
            double value = 0.0;
            int32_t time = 0;
            if (QelSim_GetLogEntry(gates[i].gateId, e, &value, &time) == 0) continue;
            if (time == -1) {
                ++result.beyondHostTime;
                continue;
            }
            result.records.push_back({i, time, value});
            filled.insert(i);
        }
    }
    std::stable_sort(result.records.begin(), result.records.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
        return a.time != b.time ? a.time < b.time : a.gate < b.gate;
    });
    std::set<int32_t> times;
    for (const HistoryRecord& r : result.records) times.insert(r.time);
    result.recordTimes = times.size();
    result.gatesFilled = filled.size();
    return result;
}

}  // namespace

std::optional<int64_t> RemainingMs(std::size_t done, std::size_t total, int64_t elapsedMs) {
    if (total == 0 || done == 0 || elapsedMs < 1000) return std::nullopt;
    if (done >= total) return 0;
    // The pace so far, kept up for the records still to come.
    const double left = static_cast<double>(total - done) * static_cast<double>(elapsedMs) / static_cast<double>(done);
    constexpr double kMaxMs = 100.0 * 24 * 3600 * 1000;  // beyond any retrieval
    return static_cast<int64_t>(std::llround(std::min(left, kMaxMs)));
}

std::string HistoryProgressText(const std::string& gate, std::size_t records, std::size_t total, std::size_t values,
                                int64_t elapsedMs) {
    auto count = [](std::size_t n, const char* one, const char* many) {
        return FormatInt(static_cast<long long>(n)) + " " + (n == 1 ? one : many);
    };
    std::string text = "history " + gate + ": ";
    text += total > 0 ? FormatInt(static_cast<long long>(records)) + " of " + count(total, "record", "records")
                      : count(records, "record", "records");
    text += ", " + count(values, "value", "values") + ", " + FormatInt(elapsedMs / 1000) + "." +
            FormatInt(elapsedMs / 100 % 10) + " s";
    if (const auto left = RemainingMs(records, total, elapsedMs); left && *left > 0) {
        const int64_t seconds = (*left + 999) / 1000;
        text += seconds < 100 ? ", about " + FormatInt(seconds) + " s left"
                              : ", about " + FormatInt((seconds + 59) / 60) + " min left";
    }
    return text;
}

namespace {

// The records a retrieval of `historyGate` (!HnnnBb) brings, where the tool
// knows them: the simulated station's buffer. 0 when not known.
std::size_t ExpectedRecords(const Session& session, const Gate& historyGate) {
    const auto sim = session.SimStation();
    if (!sim || historyGate.address.size() != 7) return 0;
    const auto station = ParseInteger(historyGate.address.substr(2, 3));
    const auto buffer = ParseInteger(historyGate.address.substr(6, 1));
    const omcsim::StationConfig config = sim->Config();
    if (!station || !buffer || *station != config.address) return 0;
    for (const omcsim::HistoryBuffer& b : config.buffers) {
        if (b.number == *buffer) return b.records.size();
    }
    return 0;
}

// The distinct record times a retrieval stored so far, read on from where
// the last look ended (a retry stores records again under the same times).
class RecordCounter {
public:
    explicit RecordCounter(const std::vector<Gate>& gates) : gates_(gates), seen_(gates.size(), 0) {
        for (std::size_t i = 0; i < gates.size(); ++i) seen_[i] = QelSim_LogEntryCount(gates[i].gateId);
    }
    std::size_t Records() {
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            const int32_t n = QelSim_LogEntryCount(gates_[i].gateId);
            for (; seen_[i] < n; ++seen_[i]) {
                double value = 0.0;
                int32_t time = 0;
                if (QelSim_GetLogEntry(gates_[i].gateId, seen_[i], &value, &time) != 0 && time != -1) times_.insert(time);
            }
        }
        return times_.size();
    }

private:
    const std::vector<Gate>& gates_;
    std::vector<int32_t> seen_;
    std::set<int32_t> times_;
};

}  // namespace

HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates,
                              const std::function<void(HistoryResult)>& onStop) {
    Host& host = session.host();
    // Where the retrieval's last attempt began in each gate's log: a damaged
    // frame makes the driver send the command again, and the answer from its
    // beginning is stored again. Only the last attempt's entries count;
    // values that share a gate and a second are all kept.
    std::mutex mutex;
    std::vector<int32_t> attemptStart(gates.size(), 0);
    for (std::size_t i = 0; i < gates.size(); ++i) attemptStart[i] = QelSim_LogEntryCount(gates[i].gateId);
    host.SetLogListener([&](const LogLine& line) {
        if (line.text.find("Read Data Buffer retry") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < gates.size(); ++i) attemptStart[i] = QelSim_LogEntryCount(gates[i].gateId);
    });
    auto startNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return attemptStart;
    };

    // Progress on a terminal, and the stop signals: on a stop, `onStop` gets
    // the complete records received so far.
    std::mutex doneMutex;
    std::condition_variable done;
    bool finished = false;
    const bool showProgress = Console::Get().ErrIsTerminal() && !host.verbosity().quiet;
    const std::size_t expected = showProgress ? ExpectedRecords(session, historyGate) : 0;
    RecordCounter counter(gates);
    std::thread watcher;
    if (showProgress || onStop) {
        watcher = std::thread([&] {
            const int64_t begin = SteadyMs();
            std::unique_lock<std::mutex> lock(doneMutex);
            while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) {
                if (onStop && gStop != 0) {
                    HistoryResult partial = CollectHistory(gates, startNow());
                    // The newest second may be only partly stored.
                    if (!partial.records.empty()) {
                        const int32_t newest = partial.records.back().time;
                        while (!partial.records.empty() && partial.records.back().time == newest)
                            partial.records.pop_back();
                    }
                    partial.outcome.rc = ZQV_FAILED;
                    partial.interrupted = true;
                    onStop(std::move(partial));
                    return;
                }
                if (showProgress) {
                    std::size_t values = 0;
                    const std::vector<int32_t> from = startNow();
                    for (std::size_t i = 0; i < gates.size(); ++i)
                        values += static_cast<std::size_t>(QelSim_LogEntryCount(gates[i].gateId) - from[i]);
                    Console::Get().Progress(HistoryProgressText(historyGate.address, counter.Records(), expected,
                                                                values, SteadyMs() - begin));
                }
            }
        });
    }

    ValueArea area;
    std::string unused;
    EncodeValue(ZQV_TYPE_COMMAND, historyGate.tag.valueBits, "1", &area, &unused);
    // A write, as a host starts a retrieval: the driver allows each answer
    // character 20 s while the buffer comes in.
    const Outcome outcome = host.Write(historyGate, area);
    if (watcher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            finished = true;
        }
        done.notify_all();
        watcher.join();
        if (showProgress) Console::Get().EndProgress();
    }
    host.SetLogListener(nullptr);
    HistoryResult result = CollectHistory(gates, startNow());
    result.outcome = outcome;
    return result;
}

namespace {

constexpr std::size_t kStateFileMax = 1 << 20;

std::map<std::string, HistoryMark> ReadState(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return {};  // a first run (or a link to a new file)
    return ParseHistoryState(ReadBoundedFile(path, kHistoryStateMax, "state file"), path);
}

void WriteState(const std::string& path, const std::map<std::string, HistoryMark>& state) {
    WriteFileSafely(path, HistoryStateText(state), "state file");
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long SecondsOf(const std::tm& tm) {
    return DaysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600LL +
           tm.tm_min * 60LL + tm.tm_sec;
}

// The local zone's offset from UTC at `t` (local clock minus UTC), from the
// local and the UTC calendar fields, as every system gives them.
std::optional<long long> UtcOffset(std::time_t t) {
    std::tm local{};
    std::tm utc{};
    if (localtime_r(&t, &local) == nullptr || gmtime_r(&t, &utc) == nullptr) return std::nullopt;
    return SecondsOf(local) - SecondsOf(utc);
}

// Whether the local time zone changes its offset between the records.
bool CrossesClockChange(const std::vector<HistoryRecord>& records) {
    long long offset = 0;
    bool first = true;
    int32_t previous = 0;
    for (const HistoryRecord& r : records) {
        if (!first && r.time == previous) continue;
        previous = r.time;
        const std::optional<long long> now = UtcOffset(r.time);
        if (!now) continue;
        if (!first && *now != offset) return true;
        offset = *now;
        first = false;
    }
    return false;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return FormatInt(static_cast<long long>(n)) + " " + (n == 1 ? one : many);
}

}  // namespace

void CheckHistoryFiles(const HistoryArgs& args) {
    if (!args.out.empty()) WritableTarget(args.out, "CSV file");
    if (args.sinceLast) {
        WritableTarget(args.state, "state file");
        (void)ReadState(args.state);
        if (!args.out.empty() && SameFile(args.out, args.state))
            throw UsageError("-o " + args.out + " and --state " + args.state + " name the same file");
    }
}

int RunHistory(Session& session, const HistoryArgs& args) {
    if (args.buffer < 1 || args.buffer > 4) throw UsageError("a history buffer is 1, 2, 3 or 4");
    CheckHistoryFiles(args);
    const int station = ResolveStation(session, args.station);
    const Gate historyGate =
        session.Define(GateSpec{"!H" + ThreeDigits(station) + "B" + FormatInt(args.buffer), ZQV_TYPE_COMMAND});
    const std::vector<GateSpec> specs = args.gateFile.empty() ? HistoryGateCandidates(station) : ReadGateFile(args.gateFile);
    const std::vector<Gate> gates = DefineAll(session, specs);

    const std::string key = ThreeDigits(station) + " " + FormatInt(args.buffer);
    std::map<std::string, HistoryMark> state;
    std::optional<HistoryMark> since;
    if (args.sinceLast) {
        state = ReadState(args.state);
        if (const auto it = state.find(key); it != state.end()) since = it->second;
    }
    const bool quiet = session.host().verbosity().quiet;

    // The CSV of the records after the state's mark; the new mark.
    struct Csv {
        std::string text = "gate,time,value\n";
        std::size_t written = 0;
        std::size_t skipped = 0;
        std::optional<HistoryMark> mark;
    };
    auto makeCsv = [&](const HistoryResult& result) {
        Csv csv;
        int64_t markTime = INT64_MIN;
        int64_t markCount = 0;
        long long seenAtSince = 0;
        for (const HistoryRecord& r : result.records) {
            if (r.time == markTime) {
                ++markCount;
            } else {
                markTime = r.time;
                markCount = 1;
            }
            if (since && (r.time < since->time || (r.time == since->time && seenAtSince++ < since->count))) {
                ++csv.skipped;
                continue;
            }
            ++csv.written;
            csv.mark = HistoryMark{markTime, markCount};
            csv.text += gates[r.gate].address + "," + Rfc3339Utc(r.time) + "," +
                        RecordValueText(gates[r.gate], r.value) + "\n";
        }
        return csv;
    };
    // Standard output, the -o file, or for an incomplete retrieval the file
    // FILE.partial beside it (the complete file from an earlier run stays).
    // Throws when anything fails; returns where the CSV went.
    auto put = [&](const std::string& text, bool complete) -> std::string {
        if (args.out.empty()) {
            std::string why;
            if (!Console::Get().OutChecked(text, &why)) throw FailedError("cannot write the CSV to standard output: " + why);
            return "";
        }
        const std::string file = complete ? args.out : args.out + ".partial";
        WriteFileSafely(file, text, "CSV file");
        return file;
    };

    StopSignals signals;
    gStop = 0;
    ResultTally tally;
    ConnectStations(session, {historyGate}, tally);
    const HistoryResult result = RetrieveHistory(session, historyGate, gates, [&](HistoryResult partial) {
        // Interrupted: what arrived complete is written, the state stays, the
        // working folder goes; then the process ends with the signal's code.
        Console::Get().BreakLine();
        const Csv csv = makeCsv(partial);
        std::string where;
        try {
            if (csv.written > 0 || args.out.empty()) where = put(csv.text, false);
            Console::Get().Err("zqvomc: interrupted: " + Plural(csv.written, "complete value", "complete values") +
                               " received so far written" + (where.empty() ? "" : " to " + where) +
                               (args.out.empty() ? "" : "; " + args.out + " is kept as it was") +
                               (args.sinceLast ? "; the state file is not advanced" : ""));
        } catch (const ExitError& e) {
            Console::Get().Err(std::string("zqvomc: interrupted: ") + e.what());
        }
        RemoveWorkDirFromSignal();
        std::_Exit(128 + static_cast<int>(gStop));
    });
    Answers(session).Note(historyGate, result.outcome);
    tally.Add(result.outcome.rc);
    const bool complete = result.outcome.rc == ZQV_OK;

    const Csv csv = makeCsv(result);
    std::string where;
    if (complete || args.out.empty() || csv.written > 0) where = put(csv.text, complete);

    std::string line = "history " + historyGate.address + ": " + ResultText(result.outcome.rc) + ", " +
                       Plural(result.recordTimes, "record", "records") + " in " +
                       Plural(result.gatesFilled, "gate", "gates");
    if (csv.written > 0) line += ", " + Rfc3339Utc(result.records.front().time) + " to " + Rfc3339Utc(result.records.back().time);
    line += ", " + Plural(csv.written, "value", "values") + " written" + (where.empty() ? "" : " to " + where);
    if (csv.skipped > 0)
        line += " (" + FormatInt(static_cast<long long>(csv.skipped)) + " older " + (csv.skipped == 1 ? "one" : "ones") +
                " skipped, --since-last)";
    line += " in " + Millis(result.outcome.ms);
    if (!quiet) Console::Get().Err(line);
    if (!complete && !quiet) {
        Console::Get().Err("zqvomc: the retrieval did not complete: " +
                           (args.out.empty() ? std::string("the values above are what arrived")
                                             : args.out + " is kept as it was" +
                                                   (where.empty() ? std::string() : ", what arrived is in " + where)) +
                           (args.sinceLast ? "; the state file is not advanced" : ""));
    }
    if (result.beyondHostTime > 0) {
        Console::Get().Err("zqvomc: " + Plural(result.beyondHostTime, "value", "values") +
                           " not written: their record time is after 2038-01-19T03:14:07Z, beyond the host's 32-bit time");
        tally.Add(ZQV_FAILED);
    }
    if (!quiet && !session.StationTimeZoneGiven() && CrossesClockChange(result.records)) {
        Console::Get().Err("zqvomc: warning: the records cross a clock change of the local time zone; station clocks "
                           "usually keep one offset all year: give the station's zone with --station-tz (e.g. UTC+01:00)");
    }
    ExplainFailures(session, {{historyGate.address, result.outcome}});

    if (args.sinceLast && complete && csv.mark) {
        state[key] = *csv.mark;
        WriteState(args.state, state);
    }
    return tally.ExitCode();
}

// ---- connect and disconnect -----------------------------------------------------

namespace {

std::vector<int> Stations(Session& session, const StationArgs& args) {
    if (!session.modem()) throw UsageError("connect and disconnect work in modem mode (--modem)");
    std::vector<int> stations = args.stations;
    if (stations.empty()) stations.push_back(ResolveStation(session, std::nullopt));
    for (const int s : stations) {
        if (s < 0 || s > 999) throw UsageError("a station number is 0..999");
    }
    return stations;
}

}  // namespace

int RunConnect(Session& session, const StationArgs& args) {
    Host& host = session.host();
    ResultTally tally;
    Table table({"gate", "kind", "value", "result", "time"});
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for (const int station : Stations(session, args)) {
        const Gate gate = session.Define(GateSpec{"!" + ThreeDigits(station) + "CON", ZQV_TYPE_COMMAND});
        ValueArea area;
        const Outcome outcome = host.Write(gate, area);
        tally.Add(outcome.rc);
        std::string value = "-";
        if (outcome.rc == ZQV_OK) {
            // Reading a connect gate gives the connection's handle.
            const Outcome handle = host.Read(gate);
            if (handle.rc == ZQV_OK) value = "handle " + handle.value;
        }
        table.Add({gate.address, KindName(gate.tag.varKind), value, ResultText(outcome.rc), Millis(outcome.ms)});
        outcomes.emplace_back(gate.address, outcome);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

int RunDisconnect(Session& session, const StationArgs& args) {
    Host& host = session.host();
    ResultTally tally;
    Table table({"gate", "kind", "value", "result", "time"});
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for (const int station : Stations(session, args)) {
        // There is a connection to end only after a connect in this run.
        tally.Add(session.Connect(station));
        const Gate gate = session.Define(GateSpec{"!" + ThreeDigits(station) + "DIS", ZQV_TYPE_COMMAND});
        ValueArea area;
        const Outcome outcome = host.Write(gate, area);
        tally.Add(outcome.rc);
        table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? "disconnected" : "-",
                   ResultText(outcome.rc), Millis(outcome.ms)});
        outcomes.emplace_back(gate.address, outcome);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

}  // namespace zqvomc
