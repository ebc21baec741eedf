// zqvomc history: the retrieval of a history buffer as the host starts it
// (a write of its !H gate), the values the driver stored read back from the
// host database, and written as CSV; --since-last resumes where the last
// complete run ended.
#include "history.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "command_support.h"
#include "commands.h"
#include "console.h"
#include "errors.h"
#include "history_state.h"
#include "platform.h"
#include "qelsim.h"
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
// the last look ended.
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

namespace {

// The retrieval while it runs, watched from a thread of its own: where it
// began in each gate's log (every entry after that is one value stored; a
// data answer the driver asks for again stores only what the tries before
// did not), the progress on a terminal, and a stop request, which hands
// `onStop` the complete records received so far.
class RetrievalWatch {
public:
    RetrievalWatch(Session& session, const Gate& historyGate, const std::vector<Gate>& gates,
                   const std::function<void(HistoryResult)>& onStop)
        : host_(session.host()), historyGate_(historyGate), gates_(gates), onStop_(onStop), counter_(gates),
          start_(gates.size(), 0) {
        for (std::size_t i = 0; i < gates.size(); ++i) start_[i] = QelSim_LogEntryCount(gates[i].gateId);
        showProgress_ = Console::Get().ErrIsTerminal() && !host_.verbosity().quiet;
        expected_ = showProgress_ ? ExpectedRecords(session, historyGate) : 0;
        if (showProgress_ || onStop_) watcher_ = std::thread([this] { Watch(); });
    }
    ~RetrievalWatch() { Finish(); }
    RetrievalWatch(const RetrievalWatch&) = delete;
    RetrievalWatch& operator=(const RetrievalWatch&) = delete;

    // The retrieval ended: the watcher stops, the progress line goes.
    void Finish() {
        if (watcher_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(doneMutex_);
                finished_ = true;
            }
            done_.notify_all();
            watcher_.join();
            if (showProgress_) Console::Get().EndProgress();
        }
    }
    // Each gate's log length when the retrieval began.
    const std::vector<int32_t>& Start() const { return start_; }

private:
    void Watch() {
        const int64_t begin = SteadyMs();
        std::unique_lock<std::mutex> lock(doneMutex_);
        while (!done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished_; })) {
            if (onStop_ && StopSignal() != 0) {
                Stop();
                return;
            }
            if (showProgress_) ShowProgress(SteadyMs() - begin);
        }
    }
    void Stop() {
        HistoryResult partial = CollectHistory(gates_, start_);
        // The newest second may be only partly stored.
        if (!partial.records.empty()) {
            const int32_t newest = partial.records.back().time;
            while (!partial.records.empty() && partial.records.back().time == newest) partial.records.pop_back();
        }
        partial.outcome.rc = ZQV_FAILED;
        partial.interrupted = true;
        onStop_(std::move(partial));
    }
    void ShowProgress(int64_t elapsedMs) {
        std::size_t values = 0;
        for (std::size_t i = 0; i < gates_.size(); ++i)
            values += static_cast<std::size_t>(QelSim_LogEntryCount(gates_[i].gateId) - start_[i]);
        Console::Get().Progress(
            HistoryProgressText(historyGate_.address, counter_.Records(), expected_, values, elapsedMs));
    }

    Host& host_;
    const Gate& historyGate_;
    const std::vector<Gate>& gates_;
    const std::function<void(HistoryResult)>& onStop_;
    RecordCounter counter_;
    std::vector<int32_t> start_;
    bool showProgress_ = false;
    std::size_t expected_ = 0;
    std::mutex doneMutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

}  // namespace

HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates,
                              const std::function<void(HistoryResult)>& onStop) {
    RetrievalWatch watch(session, historyGate, gates, onStop);
    ValueArea area;
    std::string unused;
    EncodeValue(ZQV_TYPE_COMMAND, historyGate.tag.valueBits, "1", &area, &unused);
    // A write, as a host starts a retrieval: the driver allows each answer
    // character 20 s while the buffer comes in.
    const Outcome outcome = session.host().Write(historyGate, area);
    watch.Finish();
    HistoryResult result = CollectHistory(gates, watch.Start());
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


namespace {

// The CSV of the records after the state's mark, and the new mark.
struct HistoryCsv {
    std::string text = "gate,time,value\n";
    std::size_t written = 0;
    std::size_t skipped = 0;
    std::optional<HistoryMark> mark;
};

HistoryCsv MakeCsv(const HistoryResult& result, const std::vector<Gate>& gates, const std::optional<HistoryMark>& since) {
    HistoryCsv csv;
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
        csv.text += gates[r.gate].address + "," + Rfc3339Utc(r.time) + "," + RecordValueText(gates[r.gate], r.value) + "\n";
    }
    return csv;
}

// Standard output, the -o file, or for an incomplete retrieval the file
// FILE.partial beside it (the complete file from an earlier run stays).
// Throws when anything fails; returns where the CSV went.
std::string PutCsv(const HistoryArgs& args, const std::string& text, bool complete) {
    if (args.out.empty()) {
        std::string why;
        if (!Console::Get().OutChecked(text, &why)) throw FailedError("cannot write the CSV to standard output: " + why);
        return "";
    }
    const std::string file = complete ? args.out : args.out + ".partial";
    WriteFileSafely(file, text, "CSV file");
    return file;
}

// Interrupted: what arrived complete is written, the state stays, the
// working folder goes; then the process ends with the signal's code.
[[noreturn]] void EndInterrupted(const HistoryArgs& args, const HistoryCsv& csv) {
    Console::Get().BreakLine();
    std::string where;
    try {
        if (csv.written > 0 || args.out.empty()) where = PutCsv(args, csv.text, false);
        Console::Get().Err("zqvomc: interrupted: " + Plural(csv.written, "complete value", "complete values") +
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
std::string SummaryText(const Gate& historyGate, const HistoryResult& result, const HistoryCsv& csv,
                        const std::string& where) {
    std::string line = "history " + historyGate.address + ": " + ResultText(result.outcome.rc) + ", " +
                       Plural(result.recordTimes, "record", "records") + " in " +
                       Plural(result.gatesFilled, "gate", "gates");
    if (csv.written > 0) line += ", " + Rfc3339Utc(result.records.front().time) + " to " + Rfc3339Utc(result.records.back().time);
    line += ", " + Plural(csv.written, "value", "values") + " written" + (where.empty() ? "" : " to " + where);
    if (csv.skipped > 0)
        line += " (" + FormatInt(static_cast<long long>(csv.skipped)) + " older " + (csv.skipped == 1 ? "one" : "ones") +
                " skipped, --since-last)";
    return line + " in " + Millis(result.outcome.ms);
}

// What the run shows on standard error after the CSV.
void Report(Session& session, const HistoryArgs& args, const Gate& historyGate, const HistoryResult& result,
            const HistoryCsv& csv, const std::string& where, ResultTally& tally) {
    const bool quiet = session.host().verbosity().quiet;
    const bool complete = result.outcome.rc == ZQV_OK;
    if (!quiet) Console::Get().Err(SummaryText(historyGate, result, csv, where));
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
}

}  // namespace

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

    StopSignals signals;
    ResultTally tally;
    ConnectStations(session, {historyGate}, tally);
    const HistoryResult result = RetrieveHistory(session, historyGate, gates, [&](const HistoryResult& partial) {
        EndInterrupted(args, MakeCsv(partial, gates, since));
    });
    Answers(session).Note(historyGate, result.outcome);
    tally.Add(result.outcome.rc);
    const bool complete = result.outcome.rc == ZQV_OK;

    const HistoryCsv csv = MakeCsv(result, gates, since);
    std::string where;
    if (complete || args.out.empty() || csv.written > 0) where = PutCsv(args, csv.text, complete);
    Report(session, args, historyGate, result, csv, where, tally);

    if (args.sinceLast && complete && csv.mark) {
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
    command.check = [=] {
        if (stationOption->count() > 0) args->station = StationNumber(*station);
        if (args->buffer < 1 || args->buffer > 4) throw UsageError("a history buffer is 1, 2, 3 or 4");
        if (args->sinceLast && stateOption->count() == 0) {
            // The default state file may live in a folder of the tool's own (%APPDATA%\zqvomc).
            const std::filesystem::path folder = std::filesystem::path(args->state).parent_path();
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        }
        CheckHistoryFiles(*args);
    };
    command.run = [=](Session& session) { return RunHistory(session, *args); };
    return command;
}

}  // namespace zqvomc
