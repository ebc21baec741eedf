/*
 * Runs the read, write, scan, connect and disconnect subcommands and the helpers they share. Each
 * Add*Command registers a CLI11 subcommand whose option values land in shared_ptr storage captured
 * by its check and run lambdas: check validates the typed text, run works against a Session. Every
 * Run* function follows one path: define gates through the Session, connect their stations in
 * modem mode, send requests through the Host, add each result code to a ResultTally, print a
 * Table, then let ExplainFailures print the driver's log lines for requests that failed. An
 * Answers object per run lets later gates skip a station that timed out, and gStop carries a stop
 * request from the signal handler to RunRead's loop.
 */
#include "commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "command_support.h"
#include "console.h"
#include "errors.h"
#include "platform.h"
#include "qelsim.h"
#include "safe_file.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

// Written only by OnStopSignal and read through StopSignal; a volatile sig_atomic_t is the type a
// handler may safely store into, and 0 means no stop was asked.
volatile std::sig_atomic_t gStop = 0;

// The signal number itself is kept so RunRead can exit with 128 + signal, e.g. SIGINT (2) gives
// 130.
void OnStopSignal(int signal) { gStop = signal; }

}  // namespace

StopSignals::StopSignals() {
    // Cleared first so a stop noted during an earlier lifetime does not end the new command at
    // once.
    gStop = 0;
    WatchStopRequests(OnStopSignal);
}

StopSignals::~StopSignals() { UnwatchStopRequests(); }

int StopSignal() { return static_cast<int>(gStop); }

int StationOf(const Gate& gate) {
    // Connect gates hold their station plus 10000 in tag.station, e.g. 10012 gives station 12;
    // every other kind holds the station directly. Both fields are compared and read in their low
    // 16 bits only.
    if ((gate.tag.varKind & 0xFFFF) == VK_CONNECT) return (gate.tag.station & 0xFFFF) - 10000;
    return gate.tag.station & 0xFFFF;
}

void ConnectStations(Session& session, const std::vector<Gate>& gates, ResultTally& tally) {
    if (!session.modem()) return;
    std::set<int> done;
    for (const Gate& gate : gates) {
        // Auto-answer gates never cause a connect here.
        if ((gate.tag.varKind & 0xFFFF) == VK_AUTO_ANSWER) continue;
        const int station = StationOf(gate);
        // A number outside 0..999 (for instance a connect gate whose field was under 10000, which
        // gives a negative number) is skipped, and insert's second is false for a repeat, so three
        // gates at station 12 give a single Connect.
        if (station < 0 || station > 999 || !done.insert(station).second) continue;
        // A failed connect counts toward the exit code like any failed request, but the gates are
        // still asked afterwards.
        tally.Add(session.Connect(station));
    }
}

// Gates come back in spec order, so gates[i] belongs to specs[i]; an exception from Define leaves
// nothing defined for the caller to use.
std::vector<Gate> DefineAll(Session& session, const std::vector<GateSpec>& specs) {
    std::vector<Gate> gates;
    gates.reserve(specs.size());
    for (const GateSpec& spec : specs) gates.push_back(session.Define(spec));
    return gates;
}

int ResolveStation(Session& session, std::optional<int> station) {
    if (station) {
        // An explicit station wins over the session's default and is range-checked here as well as
        // in StationNumber.
        if (*station < 0 || *station > 999) throw UsageError("a station number is 0..999");
        return *station;
    }
    if (const auto s = session.DefaultStation()) return *s;
    throw UsageError("say which station: --station N");
}

int StationNumber(int number) {
    if (number < 0 || number > 999) throw UsageError("--station " + FormatInt(number) + ": a station number is 0..999");
    return number;
}

std::optional<double> RealOption(const std::string& text, const char* name) {
    // Empty text stands for an option that was not given, so it yields no value rather than an
    // error.
    if (text.empty()) return std::nullopt;
    const auto value = ParseReal(text);
    if (!value) throw UsageError(std::string(name) + ": \"" + text + "\" is not a number");
    return value;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    // E.g. Plural(1, "gate", "gates") gives "1 gate"; Plural(0, ...) and Plural(3, ...) both take
    // the plural word.
    return FormatInt(static_cast<long long>(n)) + " " + (n == 1 ? one : many);
}

// Runs two independent checks on one outcome's log. The address warning is printed once per
// station for the whole run; the timeout check puts a station into silent_, after which Silent is
// true for each later gate at that station.
void Answers::Note(const Gate& gate, const Outcome& outcome) {
    const int station = StationOf(gate);
    const bool quiet = session_.host().verbosity().quiet;
    for (const LogLine& line : outcome.log) {
        const auto at = line.text.find("reports address ");
        // Because quiet is tested before the insert, in quiet mode the station is not recorded as
        // mismatched, so nothing is stored either.
        if (at == std::string::npos || quiet || !mismatch_.insert(station).second) continue;
        // 16 is the length of "reports address ", so the text from there on is whatever address
        // the station reported.
        Console::Get().Err("zqvomc: warning: station " + ThreeDigits(station) +
                           " was asked, but the station that answered reports address " +
                           line.text.substr(at + 16) + ": check the address (a station answers any number)");
    }
    // Only unreachable results outside modem mode can mark a station silent; in modem mode every
    // gate is always asked.
    if (outcome.rc != ZQV_UNREACHABLE || session_.modem()) return;
    bool timedOut = false;
    for (const LogLine& line : outcome.log) {
        if (line.text.find("Failed to read character from Slave") != std::string::npos) timedOut = true;
    }
    // The insert runs before quiet is tested, so a quiet run still skips silent stations; only the
    // message is withheld, and it is printed once per station.
    if (!timedOut || !silent_.insert(station).second || quiet) return;
    Console::Get().Err("zqvomc: " + session_.NoAnswerText(station));
}

std::vector<std::string> Answers::NotAskedRow(const Gate& gate) {
    // Five cells to match the read and write tables: gate, kind, value "-", result "unreachable",
    // and "not asked" in the time column.
    return {gate.address, KindName(gate.tag.varKind), "-", "unreachable", "not asked"};
}

std::string ResultText(int32_t rc) {
    // Codes outside 0..2 stay visible as a number, e.g. 5 gives "result 5".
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
    // Real gates are shown through a float, so digits beyond float precision are dropped; every
    // other type is rounded with llround, which rounds halves away from zero, e.g. 2.5 gives "3"
    // and -2.5 gives "-3".
    if (gate.dataType == ZQV_TYPE_REAL) return FormatFloat(static_cast<float>(value));
    return FormatInt(std::llround(value));
}

std::string StoredValue(Host& host, const Gate& gate) {
    double value = 0.0;
    int32_t time = 0;
    int32_t puts = 0;
    // Text gates read the host's stored text and show "-" when it is empty, without the put count
    // that numeric gates use.
    if (gate.dataType == ZQV_TYPE_TEXT) {
        const std::string text = host.DatabaseText(gate);
        return text.empty() ? "-" : text;
    }
    // Reads the host's database, not the station; "-" when the lookup fails or reports zero puts.
    if (!host.DatabaseValue(gate, &value, &time, &puts) || puts == 0) return "-";
    return RecordValueText(gate, value);
}

void ExplainFailures(const Session& session, const std::vector<std::pair<std::string, Outcome>>& outcomes) {
    // host() is only callable on a non-const Session, hence the cast.
    const Verbosity v = const_cast<Session&>(session).host().verbosity();
    // Output happens only at the default level: quiet runs and runs with level above 0 print
    // nothing here.
    if (v.quiet || v.level > 0) return;
    for (const auto& [name, outcome] : outcomes) {
        if (outcome.rc == ZQV_OK) continue;
        // The operational lines say what went wrong; detail only when there are none.
        bool any = false;
        for (const LogLine& line : outcome.log) {
            // Lines at level 32 or above count as operational; when an outcome has any, only those
            // are printed, otherwise every line at level 8 or above is.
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
    std::vector<GateSpec> all;
    // Command-line addresses come first, then the gate file's entries in file order.
    for (const std::string& a : addresses) all.push_back(ParseGateSpec(a));
    if (!gateFile.empty()) {
        auto more = ReadGateFile(gateFile);
        all.insert(all.end(), more.begin(), more.end());
    }
    // A gate named twice is asked once, in the place it was first named.
    std::vector<GateSpec> specs;
    // The key is address plus data type, so the same address asked with two different types gives
    // two gates.
    std::set<std::pair<std::string, int32_t>> seen;
    for (GateSpec& spec : all) {
        // Moving out of all is fine because all is not read again.
        if (seen.emplace(spec.address, spec.dataType).second) specs.push_back(std::move(spec));
    }
    return specs;
}

// ---- read ----------------------------------------------------------------------

int RunRead(Session& session, const std::vector<GateSpec>& specs) {
    Host& host = session.host();
    // All gates are defined before any request, so a definition error ends the command before a
    // station is asked.
    const std::vector<Gate> gates = DefineAll(session, specs);
    // Ctrl-C ends the read after the request that runs; what was read is shown.
    StopSignals signals;
    ResultTally tally;
    ConnectStations(session, gates, tally);
    Table table({"gate", "kind", "value", "result", "time"});
    std::vector<std::pair<std::string, Outcome>> outcomes;
    Answers answers(session);
    for (const Gate& gate : gates) {
        // Checked only between gates, so a stop during a request lets that request finish and its
        // row appear.
        if (StopSignal() != 0) break;
        // A silent station's gate is counted unreachable and gets a row without a request being
        // sent.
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
    if (StopSignal() != 0) Console::Get().BreakLine();
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    if (const int signal = StopSignal(); signal != 0) {
        Console::Get().Err("zqvomc: interrupted: " + Plural(outcomes.size(), "gate", "gates") + " of " +
                           FormatInt(static_cast<long long>(gates.size())) + " read");
        // The usual shell convention for a process ended by a signal; this replaces the tally's
        // exit code.
        return 128 + signal;
    }
    return tally.ExitCode();
}

Command AddReadCommand(CLI::App& app) {
    // The lambdas capture these shared_ptrs by value, so the storage CLI11 writes into outlives
    // this function.
    auto addresses = std::make_shared<std::vector<std::string>>();
    auto specs = std::make_shared<std::vector<GateSpec>>();
    Command command;
    command.app = app.add_subcommand("read", "read gates (request 5) and show a table of their values");
    command.app->add_option("ADDRESS", *addresses, "gate addresses, ADDRESS[:TYPE]")->required()->type_name("");
    command.app->footer("Example: zqvomc --sim read V012A1 T012 C012A3H P012V5:int1");
    // Parsing and deduplication happen in the check step, so a malformed address is reported as a
    // usage error there and run only uses the stored specs.
    command.check = [=](const Options&) { *specs = GateSpecs(*addresses, ""); };
    command.run = [=](Session& session) { return RunRead(session, *specs); };
    return command;
}

// ---- write ---------------------------------------------------------------------

namespace {

// A write's gate, the value as given (or the clock's now) and its value area.
struct WriteItem {
    Gate gate;
    // The value shown in the table: the assignment's text after NOW/TODAY replacement, or "1" for
    // a bare command.
    std::string text;
    // The encoded value that Write sends.
    ValueArea area;
};

// Every gate and value is checked before the first write.
std::vector<WriteItem> PrepareWrites(Session& session, const WriteArgs& args) {
    // Nothing is written until every assignment has been parsed, defined, checked and encoded; the
    // first error throws and no write is sent.
    std::vector<WriteItem> items;
    for (const std::string& assignment : args.assignments) {
        const auto eq = assignment.find('=');
        GateSpec spec = ParseGateSpec(assignment.substr(0, eq));
        std::string text = eq == std::string::npos ? "" : assignment.substr(eq + 1);
        // Only command-type gates may omit "=VALUE"; their value then defaults to "1".
        if (eq == std::string::npos && spec.dataType != ZQV_TYPE_COMMAND)
            throw UsageError("write " + assignment + ": expected ADDRESS=VALUE");
        WriteItem item{session.Define(spec), text, {}};
        const int32_t kind = item.gate.tag.varKind;
        if (!IsWritable(kind))
            throw UsageError("write " + assignment.substr(0, eq) + ": " + std::string(KindName(kind)) +
                             " gates cannot be written (nothing was written)");
        // Upper makes NOW and TODAY case-insensitive; they become the local clock's time or date
        // in the station's text form.
        if (kind == VK_STATION_TIME && Upper(text) == "NOW") item.text = StationTimeText(std::time(nullptr));
        if (kind == VK_STATION_DATE && Upper(text) == "TODAY") item.text = StationDateText(std::time(nullptr));
        if (spec.dataType == ZQV_TYPE_COMMAND && item.text.empty()) item.text = "1";
        std::string why;
        // CheckWriteValue sees the text as typed, e.g. "now", while EncodeValue gets the replaced
        // text.
        if (!CheckWriteValue(spec, text, &why)) throw UsageError("write " + assignment + ": " + why);
        if (!EncodeValue(spec.dataType, item.gate.tag.valueBits, item.text, &item.area, &why))
            throw UsageError("write " + assignment + ": " + why);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

int RunWrite(Session& session, const WriteArgs& args) {
    Host& host = session.host();
    const std::vector<WriteItem> items = PrepareWrites(session, args);
    std::vector<Gate> gates;
    for (const WriteItem& item : items) gates.push_back(item.gate);
    ResultTally tally;
    ConnectStations(session, gates, tally);

    std::vector<std::string> header = {"gate", "kind", "value", "result", "time"};
    // With --read-back every row gets a sixth cell, including "-" for not-asked rows, so all rows
    // match the header.
    if (args.readBack) header.push_back("read back");
    Table table(header);
    std::vector<std::pair<std::string, Outcome>> outcomes;
    Answers answers(session);
    for (const WriteItem& item : items) {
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
            // A read-back is sent only after a successful write and not for alarm scan, history
            // read, receive-only or auto-answer kinds; those rows show "-".
            if (outcome.rc == ZQV_OK && kind != VK_ALARM_SCAN && kind != VK_HISTORY_READ && !IsReceiveOnly(kind) &&
                kind != VK_AUTO_ANSWER) {
                const Outcome back = host.Read(item.gate);
                // The read-back's result counts toward the exit code, so a failed read-back fails
                // the run even after a good write.
                tally.Add(back.rc);
                row.push_back(back.rc == ZQV_OK ? back.value : ResultText(back.rc));
                // The suffix keeps the read-back's log lines apart from the write's in
                // ExplainFailures.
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

namespace {

// A write's ADDRESS=VALUE as far as it can be checked without the driver:
// the address, and the clock texts the driver takes.
void CheckAssignment(const std::string& assignment) {
    const auto eq = assignment.find('=');
    // The address is parsed even without "="; a missing value is left for PrepareWrites, which
    // knows the gate's type.
    const GateSpec spec = ParseGateSpec(assignment.substr(0, eq));
    if (eq == std::string::npos) return;
    std::string why;
    if (!CheckWriteValue(spec, assignment.substr(eq + 1), &why)) throw UsageError("write " + assignment + ": " + why);
}

}  // namespace

Command AddWriteCommand(CLI::App& app) {
    auto args = std::make_shared<WriteArgs>();
    Command command;
    command.app = app.add_subcommand("write", "write gates (request 7)");
    command.app
        ->add_option("ASSIGNMENT", args->assignments, "ADDRESS[:TYPE]=VALUE; Tnnn=now and Dnnn=today set the clock")
        ->required()
        ->type_name("");
    command.app->add_flag("--read-back", args->readBack, "read each gate again after writing it");
    command.app->footer("Example: zqvomc --sim write --read-back T012=now C012A3H=20 P012V105=1.5");
    command.check = [=](const Options&) {
        // Each write is a request to the station; a list beyond any station's
        // gates is a mistake, not a job.
        constexpr std::size_t kMaxWrites = 1000;
        // The limit is checked before any assignment is parsed.
        if (args->assignments.size() > kMaxWrites)
            throw UsageError("write takes at most " + FormatInt(kMaxWrites) + " assignments, not " +
                             FormatInt(static_cast<long long>(args->assignments.size())));
        for (const std::string& a : args->assignments) CheckAssignment(a);
    };
    command.run = [=](Session& session) { return RunWrite(session, *args); };
    return command;
}

// ---- scan ----------------------------------------------------------------------

int RunScan(Session& session, const ScanArgs& args) {
    Host& host = session.host();
    const int station = ResolveStation(session, args.station);
    // The station's alarm-scan command gate, e.g. station 12 gives "!A012".
    const Gate scan = session.Define(GateSpec{"!A" + ThreeDigits(station), ZQV_TYPE_COMMAND});
    std::vector<GateSpec> specs;
    if (!args.gateFile.empty()) {
        specs = ReadGateFile(args.gateFile);
    } else {
        // Alarm channel gates for every channel name the station may list.
        for (const char letter : {'A', 'C', 'D', 'E', 'P'}) {
            // Five letters times 1000 numbers gives 5000 gates, e.g. "A012" + 'A' + "0" makes
            // "A012A0".
            for (int n = 0; n <= 999; ++n)
                specs.push_back({"A" + ThreeDigits(station) + letter + FormatInt(n), ZQV_TYPE_INT0});
        }
    }
    const std::vector<Gate> gates = DefineAll(session, specs);
    ResultTally tally;
    // Only the scan gate's station is connected; the channel gates send no request.
    ConnectStations(session, {scan}, tally);
    // The simulated station's alarm states as the scan finds them (the scan
    // acknowledges them); a real station's follow from the stored value.
    std::map<std::string, std::string> simStates;
    if (const auto sim = session.SimStation()) {
        const omcsim::StationConfig config = sim->Config();
        for (const omcsim::Channel& c : config.channels) {
            // States are taken only when the simulated station's address is the station scanned.
            if (config.address == station) simStates["A" + ThreeDigits(station) + c.name] = c.alarm;
        }
    }
    // The scan is the single request; the channel values below come from the host's database after
    // it.
    const Outcome outcome = host.Read(scan);
    Answers(session).Note(scan, outcome);
    tally.Add(outcome.rc);
    // The driver stores 256 for a channel in alarm (AS, AR) and the channel's
    // status word for one that it acknowledged (NS, NR).
    Table table({"gate", "kind", "state", "value"});
    for (const Gate& gate : gates) {
        const std::string value = StoredValue(host, gate);
        // Without a gate file, channels with nothing stored are dropped; with one, every listed
        // gate gets a row.
        if (value == "-" && args.gateFile.empty()) continue;
        // A stored 256 shows AS/AR, any other stored value NS/NR, and nothing stored "-".
        std::string state = value == "-" ? "-" : value == "256" ? "AS/AR" : "NS/NR";
        // For the simulated station its own alarm text replaces the derived state, but only when a
        // value is stored.
        if (const auto it = simStates.find(gate.address); it != simStates.end() && value != "-") state = it->second;
        table.Add({gate.address, KindName(gate.tag.varKind), state, value});
    }
    Console::Get().Out("alarm scan " + scan.address + ": " + ResultText(outcome.rc) + " (" + Millis(outcome.ms) +
                       ")\n" + (table.Empty() ? "  no alarm channel stored\n" : table.Render()));
    ExplainFailures(session, {{scan.address, outcome}});
    return tally.ExitCode();
}

Command AddScanCommand(CLI::App& app) {
    auto args = std::make_shared<ScanArgs>();
    // -1 is only a placeholder; count() tells whether --station was given, and StationNumber then
    // range-checks it.
    auto station = std::make_shared<int>(-1);
    Command command;
    command.app = app.add_subcommand("scan", "run a station's alarm scan (!Annn) and show the alarm channels");
    CLI::Option* stationOption =
        command.app->add_option("--station", *station, "station number (default: the simulated station's)")->type_name("N");
    command.app->add_option("--gates", args->gateFile, "gate file of the alarm channel gates to show")->type_name("FILE");
    command.app->footer("Example: zqvomc --sim scan");
    command.check = [=](const Options&) {
        if (stationOption->count() > 0) args->station = StationNumber(*station);
    };
    command.run = [=](Session& session) { return RunScan(session, *args); };
    return command;
}

// ---- connect and disconnect -----------------------------------------------------

namespace {

std::vector<int> Stations(Session& session, const StationArgs& args) {
    // Rejects the command outside modem mode before any station number is looked at.
    if (!session.modem()) throw UsageError("connect and disconnect work in modem mode (--modem)");
    std::vector<int> stations = args.stations;
    // An empty list means the default station, which ResolveStation turns into a usage error when
    // there is none.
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
        // E.g. station 12 gives the command gate "!012CON".
        const Gate gate = session.Define(GateSpec{"!" + ThreeDigits(station) + "CON", ZQV_TYPE_COMMAND});
        // A default ValueArea; the command is written without a value.
        ValueArea area;
        const Outcome outcome = host.Write(gate, area);
        tally.Add(outcome.rc);
        std::string value = "-";
        if (outcome.rc == ZQV_OK) {
            // Reading a connect gate gives the connection's handle.
            const Outcome handle = host.Read(gate);
            // A failed handle read leaves "-" but is not added to the tally; the result and time
            // cells stay those of the write.
            if (handle.rc == ZQV_OK) value = "handle " + handle.value;
        }
        table.Add({gate.address, KindName(gate.tag.varKind), value, ResultText(outcome.rc), Millis(outcome.ms)});
        outcomes.emplace_back(gate.address, outcome);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

// A modem-mode command over a list of station numbers.
Command AddStationsCommand(CLI::App& app, const char* name, const char* description,
                           int (*run)(Session&, const StationArgs&)) {
    auto args = std::make_shared<StationArgs>();
    Command command;
    command.app = app.add_subcommand(name, description);
    command.app->add_option("STATION", args->stations, "station numbers (default: the first attached station)")
        ->type_name("");
    // No check step is set; the station list is checked in run, after the session exists.
    command.run = [=](Session& session) { return run(session, *args); };
    return command;
}

Command AddConnectCommand(CLI::App& app) {
    Command command = AddStationsCommand(app, "connect", "modem mode: dial stations and log in (!nnnCON)", RunConnect);
    command.app->footer("Example: zqvomc --modem --attach 20 connect 12 20");
    return command;
}

int RunDisconnect(Session& session, const StationArgs& args) {
    Host& host = session.host();
    ResultTally tally;
    Table table({"gate", "kind", "value", "result", "time"});
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for (const int station : Stations(session, args)) {
        // There is a connection to end only after a connect in this run.
        tally.Add(session.Connect(station));
        // E.g. station 12 gives "!012DIS"; the earlier connect's result is already tallied whether
        // or not it worked.
        const Gate gate = session.Define(GateSpec{"!" + ThreeDigits(station) + "DIS", ZQV_TYPE_COMMAND});
        ValueArea area;
        const Outcome outcome = host.Write(gate, area);
        tally.Add(outcome.rc);
        // The value cell says "disconnected" only when the hang-up write itself succeeded.
        table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? "disconnected" : "-",
                   ResultText(outcome.rc), Millis(outcome.ms)});
        outcomes.emplace_back(gate.address, outcome);
    }
    Console::Get().Out(table.Render());
    ExplainFailures(session, outcomes);
    return tally.ExitCode();
}

Command AddDisconnectCommand(CLI::App& app) {
    return AddStationsCommand(app, "disconnect", "modem mode: dial, then hang up stations (!nnnDIS)", RunDisconnect);
}

}  // namespace zqvomc
