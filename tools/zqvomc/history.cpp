// zqvomc history: a history buffer's values written as CSV, in blocks as
// they are decided; --since-last resumes where the last complete run ended.
#include "history.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "command_support.h"
#include "commands.h"
#include "console.h"
#include "errors.h"
#include "history_state.h"
#include "platform.h"
#include "safe_file.h"
#include "text.h"

namespace zqvomc {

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

constexpr std::size_t kStateFileMax = 1 << 20;

std::map<std::string, HistoryMark> ReadState(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return {};  // a first run (or a link to a new file)
    return ParseHistoryState(ReadBoundedFile(path, kHistoryStateMax, "state file"), path);
}

void WriteState(const std::string& path, const std::map<std::string, HistoryMark>& state) {
    WriteFileSafely(path, HistoryStateText(state), "state file");
}

// One run at a time on a state file: the lock file beside it is held until
// the process ends. Two at once would both start from the same position and
// the later rename would drop the other's.
void LockState(const std::string& path) {
    const std::string lock = WritableTarget(path, "state file") + ".lock";
    if (!LockForProcess(lock))
        throw FailedError("another run of history --since-last holds the state file " + path + " (" + lock +
                          "): try again when it has ended");
}

// How far a record time can be off when the station keeps one offset and
// the local zone changes its own: at most two hours in any zone.
constexpr int64_t kClockShiftMax = 2 * 3600;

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

// Whether the local zone's offset changes anywhere from `from` to `to`
// (looked at hour by hour, over at most 30 years).
bool ClockChangeBetween(int64_t from, int64_t to) {
    constexpr int64_t kHour = 3600;
    constexpr int64_t kMaxHours = 30LL * 366 * 24;
    const std::optional<long long> first = UtcOffset(static_cast<std::time_t>(from));
    if (!first || to <= from) return false;
    for (int64_t t = from + kHour, hours = 0; hours < kMaxHours; t += kHour, ++hours) {
        const int64_t at = t < to ? t : to;
        const std::optional<long long> now = UtcOffset(static_cast<std::time_t>(at));
        if (now && *now != *first) return true;
        if (at == to) break;
    }
    return false;
}

}  // namespace

namespace {

// The files a run reads: the station files of --sim, --modem and --attach,
// the initialisation file and the gate file.
std::vector<std::string> InputFiles(const HistoryArgs& args, const Options& options) {
    std::vector<std::string> files = {options.stationFile, options.init, args.gateFile};
    for (const std::string& a : options.attach) {
        if (const auto eq = a.find('='); eq != std::string::npos) files.push_back(a.substr(eq + 1));
    }
    return files;
}

void CheckOutput(const std::string& option, const std::string& path, const std::string& what,
                 const std::vector<std::string>& inputs) {
    WritableTarget(path, what);
    for (const std::string& input : inputs) {
        if (!input.empty() && SameFile(path, input))
            throw UsageError(option + " " + path + " is an input of this run (" + input + "): name another file");
    }
    CheckWritableFolder(path, what);
}

}  // namespace

void CheckHistoryFiles(const HistoryArgs& args, const Options& options) {
    const std::vector<std::string> inputs = InputFiles(args, options);
    if (!args.out.empty()) CheckOutput("-o", args.out, "CSV file", inputs);
    if (args.sinceLast) {
        CheckOutput("--state", args.state, "state file", inputs);
        (void)ReadState(args.state);
        if (!args.out.empty() && SameFile(args.out, args.state))
            throw UsageError("-o " + args.out + " and --state " + args.state + " name the same file");
    }
}

namespace {

// One pass over a retrieval's values in CSV order: the rows after the
// state's mark go to `put` in blocks as they are decided, and what the
// summary and the state need is counted on the way.
struct CsvPass {
    std::size_t written = 0;
    std::size_t skipped = 0;
    std::size_t records = 0;
    std::size_t gatesFilled = 0;
    std::optional<HistoryMark> mark;
    int32_t first = 0;  // times of the first and last row written
    int32_t last = 0;
    bool crossesClockChange = false;  // the local zone's offset changes between the values
};

using CsvSink = std::function<void(const std::string&)>;

CsvPass PassCsv(HistorySpool& spool, const std::vector<Gate>& gates, const std::optional<HistoryMark>& since,
                const CsvSink& put, const int32_t* before = nullptr) {
    constexpr std::size_t kBlock = 1 << 16;
    CsvPass pass;
    RecordTally tally(gates);
    std::string block = "gate,time,value\n";
    int64_t markTime = INT64_MIN;
    int64_t markCount = 0;
    long long seenAtSince = 0;
    std::optional<long long> offset;
    spool.ForEach(
        [&](const SpoolEntry& e) {
            tally.Add(e.gate, e.time);
            if (e.time == markTime) {
                ++markCount;
            } else {
                markTime = e.time;
                markCount = 1;
                const std::optional<long long> now = UtcOffset(e.time);
                if (now && offset && *now != *offset) pass.crossesClockChange = true;
                if (now) offset = now;
            }
            if (since && (e.time < since->time || (e.time == since->time && seenAtSince++ < since->count))) {
                ++pass.skipped;
                return;
            }
            if (pass.written++ == 0) pass.first = e.time;
            pass.last = e.time;
            pass.mark = HistoryMark{markTime, markCount};
            block += gates[e.gate].address + "," + Rfc3339Utc(e.time) + "," + RecordValueText(gates[e.gate], e.value) + "\n";
            if (block.size() >= kBlock) {
                put(block);
                block.clear();
            }
        },
        before);
    put(block);
    pass.records = tally.Records();
    pass.gatesFilled = tally.GatesFilled();
    return pass;
}

// The CSV to standard output, the -o file, or for an incomplete retrieval
// the file FILE.partial beside it (the complete file from an earlier run
// stays; none is made when nothing arrived). Throws when anything fails;
// `where` is where the CSV went.
CsvPass PutCsv(const HistoryArgs& args, HistorySpool& spool, const std::vector<Gate>& gates,
               const std::optional<HistoryMark>& since, bool complete, std::string* where,
               const int32_t* before = nullptr) {
    where->clear();
    if (args.out.empty()) {
        std::string why;
        const auto put = [&](const std::string& text) {
            if (!Console::Get().OutChecked(text, &why, false))
                throw FailedError("cannot write the CSV to standard output: " + why);
        };
        const CsvPass pass = PassCsv(spool, gates, since, put, before);
        if (!Console::Get().OutChecked("", &why, true)) throw FailedError("cannot write the CSV to standard output: " + why);
        return pass;
    }
    const std::string file = complete ? args.out : args.out + ".partial";
    SafeFile out(file, "CSV file");
    const CsvPass pass = PassCsv(spool, gates, since, [&](const std::string& text) { out.Write(text); }, before);
    if (complete || pass.written > 0) {
        out.Commit();
        *where = file;
    }
    return pass;
}

// Interrupted: what arrived complete is written, the state stays, the
// working folder goes; then the process ends with the signal's code.
[[noreturn]] void EndInterrupted(const HistoryArgs& args, HistorySpool& spool, const std::vector<Gate>& gates,
                                 const std::optional<HistoryMark>& since) {
    Console::Get().BreakLine();
    try {
        // The newest second may be only partly stored.
        const int32_t newest = spool.NewestTime();
        std::string where;
        const CsvPass pass = PutCsv(args, spool, gates, since, false, &where, &newest);
        Console::Get().Err("zqvomc: interrupted: " + Plural(pass.written, "complete value", "complete values") +
                           " received so far written" + (where.empty() ? "" : " to " + where) +
                           (args.out.empty() ? "" : "; " + args.out + " is kept as it was") +
                           (args.sinceLast ? "; the state file is not advanced" : ""));
    } catch (const ExitError& e) {
        Console::Get().Err(std::string("zqvomc: interrupted: ") + e.what());
    }
    RemoveWorkDirFromSignal();
    std::_Exit(128 + StopSignal());
}

// "history !H012B1: ok, 96 records in 7 gates, FIRST to LAST, 672 values
// written to FILE (... older ones skipped, --since-last) in 812 ms".
std::string SummaryText(const Gate& historyGate, const Outcome& outcome, const CsvPass& csv, const std::string& where) {
    std::string line = "history " + historyGate.address + ": " + ResultText(outcome.rc) + ", " +
                       Plural(csv.records, "record", "records") + " in " + Plural(csv.gatesFilled, "gate", "gates");
    if (csv.written > 0) line += ", " + Rfc3339Utc(csv.first) + " to " + Rfc3339Utc(csv.last);
    line += ", " + Plural(csv.written, "value", "values") + " written" + (where.empty() ? "" : " to " + where);
    if (csv.skipped > 0)
        line += " (" + FormatInt(static_cast<long long>(csv.skipped)) + " older " + (csv.skipped == 1 ? "one" : "ones") +
                " skipped, --since-last)";
    return line + " in " + Millis(outcome.ms);
}

// What the run shows on standard error after the CSV.
void Report(Session& session, const HistoryArgs& args, const Gate& historyGate, const Outcome& outcome,
            std::size_t beyondHostTime, const CsvPass& csv, const std::string& where, ResultTally& tally) {
    const bool quiet = session.host().verbosity().quiet;
    const bool complete = outcome.rc == ZQV_OK;
    if (!quiet) Console::Get().Err(SummaryText(historyGate, outcome, csv, where));
    if (!complete && !quiet) {
        Console::Get().Err("zqvomc: the retrieval did not complete: " +
                           (args.out.empty() ? std::string("the values above are what arrived")
                                             : args.out + " is kept as it was" +
                                                   (where.empty() ? std::string() : ", what arrived is in " + where)) +
                           (args.sinceLast ? "; the state file is not advanced" : ""));
    }
    if (beyondHostTime > 0) {
        Console::Get().Err("zqvomc: " + Plural(beyondHostTime, "value", "values") +
                           " not written: their record time is after 2038-01-19T03:14:07Z, beyond the host's 32-bit time");
        tally.Add(ZQV_FAILED);
    }
    if (!quiet && !session.StationTimeZoneGiven() && csv.crossesClockChange) {
        Console::Get().Err("zqvomc: warning: the records cross a clock change of the local time zone; station clocks "
                           "usually keep one offset all year: give the station's zone with --station-tz (e.g. UTC+01:00)");
    }
    ExplainFailures(session, {{historyGate.address, outcome}});
}

}  // namespace

int RunHistory(Session& session, const HistoryArgs& args) {
    if (args.buffer < 1 || args.buffer > 4) throw UsageError("a history buffer is 1, 2, 3 or 4");
    const int station = ResolveStation(session, args.station);
    const Gate historyGate =
        session.Define(GateSpec{"!H" + ThreeDigits(station) + "B" + FormatInt(args.buffer), ZQV_TYPE_COMMAND});
    const std::vector<GateSpec> specs = args.gateFile.empty() ? HistoryGateCandidates(station) : ReadGateFile(args.gateFile);
    const std::vector<Gate> gates = DefineAll(session, specs);

    // The position of this line's station and buffer; a state file of an
    // earlier version (no line) serves whichever line asks.
    const std::string key = HistoryStateKey(station, args.buffer, session.LineName(station));
    std::map<std::string, HistoryMark> state;
    std::optional<HistoryMark> since;
    if (args.sinceLast) {
        LockState(args.state);
        state = ReadState(args.state);
        if (const auto it = state.find(key); it != state.end()) {
            since = it->second;
        } else if (const auto old = state.find(HistoryStateKey(station, args.buffer, "")); old != state.end()) {
            since = old->second;
        }
    }

    StopSignals signals;
    ResultTally tally;
    ConnectStations(session, {historyGate}, tally);
    HistorySpool spool(GateIds(gates));
    const Outcome outcome =
        RunRetrieval(session, historyGate, spool, [&] { EndInterrupted(args, spool, gates, since); });
    Answers(session).Note(historyGate, outcome);
    tally.Add(outcome.rc);
    const bool complete = outcome.rc == ZQV_OK;

    // Without the station's zone, times after a clock change of the local
    // zone can come out up to two hours early: what lies that close to the
    // last position is written again rather than skipped, and the position
    // stays.
    const bool unsure = since && !session.StationTimeZoneGiven() &&
                        ClockChangeBetween(since->time - kClockShiftMax, spool.NewestTime());
    if (unsure) since = HistoryMark{since->time - kClockShiftMax, 0};

    std::string where;
    const CsvPass csv = PutCsv(args, spool, gates, since, complete, &where);
    Report(session, args, historyGate, outcome, spool.BeyondHostTime(), csv, where, tally);
    if (unsure && complete) {
        Console::Get().Err("zqvomc: the state file is not advanced: a clock change of the local time zone lies after "
                           "the last run's position, so record times may have gone back; values of the two hours "
                           "before it are written again rather than risk skipping any. Give the station's zone with "
                           "--station-tz (e.g. UTC+01:00)");
    }

    if (args.sinceLast && complete && csv.mark && !unsure) {
        state[key] = *csv.mark;
        WriteState(args.state, state);
    }
    return tally.ExitCode();
}

Command AddHistoryCommand(CLI::App& app) {
    auto args = std::make_shared<HistoryArgs>();
    auto station = std::make_shared<int>(-1);
    args->state = DefaultHistoryStatePath();
    Command command;
    command.app = app.add_subcommand("history", "fetch one history buffer (!HnnnBb) and write its records as CSV");
    CLI::App* history = command.app;
    history->add_option("BUFFER", args->buffer, "history buffer 1..4 (default 1)")->type_name("");
    CLI::Option* stationOption =
        history->add_option("--station", *station, "station number (default: the simulated station's)")->type_name("N");
    history->add_option("--gates", args->gateFile, "gate file of the gates to collect (default: every V, H, E, X gate)")
        ->type_name("FILE");
    history->add_option("-o,--out", args->out, "write the CSV to FILE instead of standard output")->type_name("FILE");
    history->add_flag("--since-last", args->sinceLast, "only records newer than the last run's (kept in the state file)");
    CLI::Option* stateOption =
        history->add_option("--state", args->state, "state file of --since-last (default " + args->state + ")")
            ->type_name("FILE");
    history->footer("CSV columns: gate, time (UTC, RFC 3339), value with \".\" decimals.\n"
                    "Example: zqvomc --sim history 1 -o levels.csv");
    command.check = [=](const Options& options) {
        if (stationOption->count() > 0) args->station = StationNumber(*station);
        if (args->buffer < 1 || args->buffer > 4) throw UsageError("a history buffer is 1, 2, 3 or 4");
        if (!args->sinceLast && stateOption->count() > 0)
            throw UsageError("--state goes with --since-last (the state file says where the next run resumes)");
        if (args->sinceLast && stateOption->count() == 0) {
            // The default state file may live in a folder of the tool's own (%APPDATA%\zqvomc).
            const std::filesystem::path folder = std::filesystem::path(args->state).parent_path();
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        }
        CheckHistoryFiles(*args, options);
    };
    command.run = [=](Session& session) { return RunHistory(session, *args); };
    return command;
}

}  // namespace zqvomc
