#include "commands.h"

#include <csignal>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "console.h"
#include "errors.h"
#include "platform.h"
#include "qelsim.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnStopSignal(int) { gStop = 1; }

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
    for (const Gate& gate : gates) {
        const Outcome outcome = host.Read(gate);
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
    for (const Item& item : items) {
        const Outcome outcome = host.Write(item.gate, item.area);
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

int RunPoll(Session& session, const std::vector<GateSpec>& specs, const PollArgs& args) {
    if (specs.empty()) throw UsageError("poll needs addresses or --gates FILE");
    Host& host = session.host();
    const std::vector<Gate> gates = DefineAll(session, specs);
    StopSignals signals;
    gStop = 0;
    const bool screen = Console::Get().OutIsTerminal() && !args.once;
    int exitCode = kExitOk;
    for (int refresh = 1; gStop == 0; ++refresh) {
        ResultTally tally;
        ConnectStations(session, gates, tally);
        Table table({"gate", "kind", "value", "result", "time"});
        std::vector<std::pair<std::string, Outcome>> outcomes;
        for (const Gate& gate : gates) {
            if (gStop != 0) break;
            if (IsReceiveOnly(gate.tag.varKind)) {
                // Filled by scans and retrievals: the value the host database holds.
                const std::string value = StoredValue(host, gate);
                table.Add({gate.address, KindName(gate.tag.varKind), value, value == "-" ? "-" : "stored", "-"});
                continue;
            }
            const Outcome outcome = host.Read(gate);
            tally.Add(outcome.rc);
            table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? outcome.value : "-",
                       ResultText(outcome.rc), Millis(outcome.ms)});
            outcomes.emplace_back(gate.address, outcome);
        }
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
    const Outcome outcome = host.Read(scan);
    tally.Add(outcome.rc);
    Table table({"gate", "kind", "value"});
    for (const Gate& gate : gates) {
        const std::string value = StoredValue(host, gate);
        if (value != "-" || !args.gateFile.empty()) table.Add({gate.address, KindName(gate.tag.varKind), value});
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

HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates) {
    Host& host = session.host();
    std::vector<int32_t> before(gates.size(), 0);
    for (std::size_t i = 0; i < gates.size(); ++i) before[i] = QelSim_LogEntryCount(gates[i].gateId);

    // Progress on a terminal: records (distinct record times) and time so far.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread progress;
    if (Console::Get().ErrIsTerminal() && !host.verbosity().quiet) {
        progress = std::thread([&] {
            const int64_t start = SteadyMs();
            std::vector<int32_t> seen = before;
            std::set<int32_t> times;
            std::unique_lock<std::mutex> lock(mutex);
            while (!done.wait_for(lock, std::chrono::milliseconds(250), [&] { return finished; })) {
                for (std::size_t i = 0; i < gates.size(); ++i) {
                    const int32_t n = QelSim_LogEntryCount(gates[i].gateId);
                    for (; seen[i] < n; ++seen[i]) {
                        double value = 0.0;
                        int32_t time = 0;
                        if (QelSim_GetLogEntry(gates[i].gateId, seen[i], &value, &time) != 0) times.insert(time);
                    }
                }
                const int64_t ms = SteadyMs() - start;
                Console::Get().Progress("history " + historyGate.address + ": " + FormatInt(static_cast<long long>(times.size())) +
                                        " records, " + FormatInt(ms / 1000) + "." + FormatInt(ms / 100 % 10) + " s");
            }
        });
    }

    HistoryResult result;
    ValueArea area;
    std::string unused;
    EncodeValue(ZQV_TYPE_COMMAND, historyGate.tag.valueBits, "1", &area, &unused);
    // A write, as a host starts a retrieval: the driver allows each answer
    // character 20 s while the buffer comes in.
    result.outcome = host.Write(historyGate, area);
    if (progress.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        progress.join();
        Console::Get().EndProgress();
    }

    // One value per gate and time: a record sent again after a damaged
    // frame is stored again, with the same time.
    std::map<std::pair<int32_t, std::size_t>, double> records;
    std::set<std::size_t> filled;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const int32_t n = QelSim_LogEntryCount(gates[i].gateId);
        for (int32_t e = before[i]; e < n; ++e) {
            double value = 0.0;
            int32_t time = 0;
            if (QelSim_GetLogEntry(gates[i].gateId, e, &value, &time) == 0) continue;
            records[{time, i}] = value;
            filled.insert(i);
        }
    }
    std::set<int32_t> times;
    for (const auto& [key, value] : records) {
        result.records.push_back({key.second, key.first, value});
        times.insert(key.first);
    }
    result.recordTimes = times.size();
    result.gatesFilled = filled.size();
    return result;
}

namespace {

std::map<std::string, int64_t> ReadState(const std::string& path) {
    std::map<std::string, int64_t> state;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string station, buffer, time;
        if (!(fields >> station >> buffer >> time)) continue;
        const auto value = ParseInteger(time);
        if (value) state[station + " " + buffer] = *value;
    }
    return state;
}

void WriteState(const std::string& path, const std::map<std::string, int64_t>& state) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary);
        out << "# zqvomc history: station, buffer, time of the last record written (seconds since 1970)\n";
        for (const auto& [key, time] : state)
            out << key << " " << FormatInt(time) << " " << Rfc3339Utc(static_cast<std::time_t>(time)) << "\n";
        if (!out) throw FailedError("cannot write the state file " + path);
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) throw FailedError("cannot write the state file " + path + ": " + error.message());
}

}  // namespace

int RunHistory(Session& session, const HistoryArgs& args) {
    if (args.buffer < 1 || args.buffer > 4) throw UsageError("a history buffer is 1, 2, 3 or 4");
    const int station = ResolveStation(session, args.station);
    const Gate historyGate =
        session.Define(GateSpec{"!H" + ThreeDigits(station) + "B" + FormatInt(args.buffer), ZQV_TYPE_COMMAND});
    const std::vector<GateSpec> specs = args.gateFile.empty() ? HistoryGateCandidates(station) : ReadGateFile(args.gateFile);
    const std::vector<Gate> gates = DefineAll(session, specs);

    const std::string key = ThreeDigits(station) + " " + FormatInt(args.buffer);
    std::map<std::string, int64_t> state;
    std::optional<int64_t> since;
    if (args.sinceLast) {
        state = ReadState(args.state);
        if (const auto it = state.find(key); it != state.end()) since = it->second;
    }

    ResultTally tally;
    ConnectStations(session, {historyGate}, tally);
    const HistoryResult result = RetrieveHistory(session, historyGate, gates);
    tally.Add(result.outcome.rc);

    std::string csv = "gate,time,value\n";
    std::size_t written = 0;
    std::size_t skipped = 0;
    int64_t last = since.value_or(INT64_MIN);
    int32_t first = 0;
    int32_t newest = 0;
    for (const HistoryRecord& r : result.records) {
        if (since && r.time <= *since) {
            ++skipped;
            continue;
        }
        if (written == 0) first = r.time;
        newest = r.time;
        ++written;
        last = std::max<int64_t>(last, r.time);
        csv += gates[r.gate].address + "," + Rfc3339Utc(r.time) + "," + RecordValueText(gates[r.gate], r.value) + "\n";
    }
    if (args.out.empty()) {
        Console::Get().Out(csv);
    } else {
        std::ofstream out(args.out, std::ios::binary);
        out << csv;
        if (!out) throw FailedError("cannot write " + args.out);
    }

    std::string line = "history " + historyGate.address + ": " + ResultText(result.outcome.rc) + ", " +
                       FormatInt(static_cast<long long>(result.recordTimes)) + " records in " +
                       FormatInt(static_cast<long long>(result.gatesFilled)) + " gates";
    if (written > 0) line += ", " + Rfc3339Utc(first) + " to " + Rfc3339Utc(newest);
    line += ", " + FormatInt(static_cast<long long>(written)) + " values written" +
            (args.out.empty() ? "" : " to " + args.out);
    if (skipped > 0) line += " (" + FormatInt(static_cast<long long>(skipped)) + " older ones skipped, --since-last)";
    line += " in " + Millis(result.outcome.ms);
    if (!session.host().verbosity().quiet) Console::Get().Err(line);
    ExplainFailures(session, {{historyGate.address, result.outcome}});

    if (args.sinceLast && result.outcome.rc == ZQV_OK && last != INT64_MIN) {
        state[key] = last;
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
