// The driver's own work on frames: CRC, the response check, the answer
// scans, the address parser and history decoding, each against the time its
// characters take on a 9600-baud line; and the 600-number value record
// decoded by the driver against one literal sscanf with the 600-conversion
// format, on the same frames, with the same results on them. (The two agree
// on frames whose commas have no blank before them, as in this corpus; the
// driver also reads numbers behind "1.5 ,", where the literal format stops.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "address/parser.h"
#include "bench_table.h"
#include "commands/clock.h"
#include "commands/scanner.h"
#include "commands/values.h"
#include "core/context.h"
#include "history/frames.h"
#include "link/frame.h"
#include "link/transport.h"
#include "qelsim.h"
#include "wire.h"
#include "zqvomc/zqvomc.h"

namespace {

using zqvbench::Format;
using zqvbench::Result;

// ---- corpus -------------------------------------------------------------------

// A small deterministic random source (splitmix64).
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

// One number as a station writes it in a big record: short, so that 600 of
// them stay inside a 3000-character frame ("7", "42", "3.5", "-1.2", "17.25").
std::string Number(Random& random) {
    switch (random.Below(5)) {
        case 0: return std::to_string(random.Below(10));
        case 1: return std::to_string(random.Below(100));
        case 2: return Format("%d.%d", random.Below(10), random.Below(10));
        case 3: return Format("-%d.%d", random.Below(10), random.Below(10));
        default: return Format("%d.%02d", random.Below(100), random.Below(4) * 25);
    }
}

// A value record's payload as the driver scans it (quotes already blanks):
// record letter, time text, then `count` numbers.
std::string ValueRecord(Random& random, int count) {
    std::string text = Format("R , %02d:%02d:00 ", random.Below(24), random.Below(4) * 15);
    for (int i = 0; i < count; ++i) {
        text.push_back(',');
        text.append(Number(random));
    }
    return text;
}

// The frames every decoder of the side-by-side runs over.
const std::vector<std::string>& ValueCorpus() {
    static const std::vector<std::string> corpus = [] {
        Random random{2650};
        std::vector<std::string> frames;
        for (int i = 0; i < 64; ++i) frames.push_back(ValueRecord(random, zqv::kHistoryNumbers));
        return frames;
    }();
    return corpus;
}

double AverageLength(const std::vector<std::string>& frames) {
    double total = 0;
    for (const auto& f : frames) total += static_cast<double>(f.size());
    return total / static_cast<double>(frames.size());
}

// ---- CRC and the response check ------------------------------------------------

void BM_CalcCRC(benchmark::State& state) {
    Random random{1};
    std::string text(static_cast<std::size_t>(state.range(0)), ' ');
    for (char& c : text) c = static_cast<char>(' ' + random.Below(95));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zqv::CalcCRC(text.data(), text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcCRC)->Arg(16)->Arg(3000);

// CheckResponse on a received frame (copied in each time: the check cuts
// the carriage return off in place).
void CheckFrame(benchmark::State& state, const std::string& frame) {
    char buffer[zqv::kMaxResponse + 1];
    char errorText[zqv::kErrorTextSize];
    int valid = 0;
    for (auto _ : state) {
        std::memcpy(buffer, frame.c_str(), frame.size() + 1);
        valid += zqv::CheckResponse(buffer, errorText);
        benchmark::DoNotOptimize(buffer);
    }
    if (valid != static_cast<int>(state.iterations())) state.SkipWithError("CheckResponse refused a valid frame");
    state.counters["chars"] = static_cast<double>(frame.size());
}
void BM_CheckResponse_Value(benchmark::State& state) { CheckFrame(state, zqvtest::Frame("\"A1\",12.5,0")); }
void BM_CheckResponse_Record600(benchmark::State& state) {
    CheckFrame(state, zqvtest::Frame(ValueCorpus()[0]));
}
BENCHMARK(BM_CheckResponse_Value);
BENCHMARK(BM_CheckResponse_Record600);

// ---- answer scans -------------------------------------------------------------------
//
// Each command scans its answer in a small function of its own, private to
// the command's unit; these cases replay the very steps (quote cleaning and
// the Scanner conversions of the command's format) on the station's answer.
// Operations the driver exports are called as they are.

constexpr std::size_t kWide = 100;

struct AnswerScan {
    const char* name;     // benchmark name
    const char* payload;  // as the station sends it (quotes and all)
    int expected;         // fields converted (or the result for checks)
    int (*scan)(char* payload);
};

int ScanActualValue(char* p) {  // " %s , %f,%d"
    zqv::CleanQuotes(p);
    char name[kWide];
    float value = 0;
    int32_t status = 0;
    zqv::Scanner scan(p);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Float(&value)) ++fields;
    scan.Literal(',');
    if (scan.Int(&status)) ++fields;
    return fields;
}

int ScanStationName(char* p) {  // blanks to '_', then " %s , %d "
    for (char* c = p; *c != '\0'; ++c) {
        if (*c == ' ') *c = '_';
    }
    zqv::CleanQuotes(p);
    char name[kWide];
    int32_t address = 0;
    zqv::Scanner scan(p);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Int(&address)) ++fields;
    return fields;
}

int ScanScaling(char* p) {  // " %s ,%f,%f,%d,%f,%f"
    zqv::CleanQuotes(p);
    char name[kWide];
    float a = 0, b = 0, c = 0, d = 0;
    int32_t n = 0;
    zqv::Scanner scan(p);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    if (scan.Float(&a)) ++fields;
    scan.Literal(',');
    if (scan.Float(&b)) ++fields;
    scan.Literal(',');
    if (scan.Int(&n)) ++fields;
    scan.Literal(',');
    if (scan.Float(&c)) ++fields;
    scan.Literal(',');
    if (scan.Float(&d)) ++fields;
    return fields;
}

int ScanFactor(char* p) {  // " %s ,%f"
    zqv::CleanQuotes(p);
    char name[kWide];
    float factor = 0;
    zqv::Scanner scan(p);
    int fields = 0;
    if (scan.Space().Token(name, sizeof name)) ++fields;
    scan.Space().Literal(',');
    if (scan.Float(&factor)) ++fields;
    return fields;
}

int ScanIntervals(char* p) {  // " %c ,%d, %c ,%d, %c ,%d"
    zqv::CleanQuotes(p);
    zqv::Scanner scan(p);
    int fields = 0;
    for (int i = 0; i < 3; ++i) {
        char letter = 0;
        int32_t value = 0;
        if (i > 0) scan.Literal(',');
        if (scan.Space().Char(&letter)) ++fields;
        scan.Space().Literal(',');
        if (scan.Int(&value)) ++fields;
    }
    return fields;
}

int ScanRange(char* p) {  // " %s , %s , %s , %s , %s ,%s"
    zqv::CleanQuotes(p);
    char first[kWide], second[20], third[20], fourth[kWide], fifth[20], sixth[20];
    zqv::Scanner scan(p);
    int fields = 0;
    if (scan.Space().Token(first, sizeof first)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(second, sizeof second)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(third, sizeof third)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(fourth, sizeof fourth)) ++fields;
    scan.Space().Literal(',');
    if (scan.Space().Token(fifth, sizeof fifth)) ++fields;
    scan.Space().Literal(',');
    if (scan.Token(sixth, sizeof sixth)) ++fields;
    return fields;
}

int ScanAlarmLine(char* p) {
    static zqv::AlarmStatusTable table;
    return zqv::ParseAlarmStatusLine(&table, p, 0) ? 1 : 0;
}
int ScanActualStatus(char* p) { return zqv::TextToReal(p) == 1.5 ? 1 : 0; }
int ScanTime(char* p) { return zqv::CheckTimeString(p); }
int ScanDate(char* p) { return zqv::CheckDateString(p); }

const AnswerScan kScans[] = {
    {"Scan/ACVA", "\"A1\",12.5,0", 3, ScanActualValue},
    {"Scan/SYTE", "\"OMC 2650\",1", 2, ScanStationName},
    {"Scan/ALST_line", "\"A1\",NS", 1, ScanAlarmLine},
    {"Scan/CHSC", "\"A1\",0.0,100.0,2,0.0,100.0", 6, ScanScaling},
    {"Scan/SCFA", "\"S2\",2.5", 2, ScanFactor},
    {"Scan/ACST", "1.5", 1, ScanActualStatus},
    {"Scan/SYIN", "\"P\",10,\"Q\",20,\"L\",30", 6, ScanIntervals},
    {"Scan/TIME", "12:30:00", 1, ScanTime},
    {"Scan/DATE", "99/03/08", 1, ScanDate},
    {"Scan/GERA", "\"0\",\"2710\",\"2710\",\"2710\",\"RP\",\"0\"", 6, ScanRange},
};

void RunScan(benchmark::State& state, const AnswerScan& s) {
    char buffer[256];
    const std::size_t n = std::strlen(s.payload) + 1;
    int wrong = 0;
    for (auto _ : state) {
        std::memcpy(buffer, s.payload, n);
        if (s.scan(buffer) != s.expected) ++wrong;
        benchmark::DoNotOptimize(buffer);
    }
    if (wrong != 0) state.SkipWithError("the answer did not scan");
    state.counters["chars"] = static_cast<double>(n - 1 + 5);  // with CRC and carriage return
}

const int kScansRegistered = [] {
    for (const AnswerScan& s : kScans) benchmark::RegisterBenchmark(s.name, RunScan, s);
    return 0;
}();

// ---- address parser -------------------------------------------------------------------

struct AddressCase {
    const char* address;
    int32_t dataType;
    bool modem;
    uint32_t zqv;
};

// One address of every form, accepted.
const AddressCase kAddresses[] = {
    {"A012D7", 0, false, 1},      {"V012A15", 3, false, 1},   {"T012", 7, false, 1},
    {"D012", 7, false, 1},        {"C012A3L", 3, false, 1},   {"C012A3H", 3, false, 1},
    {"S012S2", 3, false, 1},      {"P012V40", 0, false, 1},   {"P012V150", 3, false, 1},
    {"I012P", 0, false, 1},       {"H012A3MIN", 3, false, 1}, {"H012D1DIF", 3, false, 1},
    {"E012D5", 0, false, 1},      {"X012A8", 0, false, 1},    {"!A012", 6, false, 1},
    {"!H012B1", 6, false, 1},     {"!012CON", 6, true, 1},    {"!999DIS", 6, true, 1},
    {"$x07x012", 1, true, 7},
};

void BM_ParseGateAddress(benchmark::State& state) {
    int refused = 0;
    for (auto _ : state) {
        for (const AddressCase& c : kAddresses) {
            zqv::AddressParse parse;
            zqv::ParseGateAddress(c.address, c.dataType, c.modem, c.zqv, parse);
            if (!parse.accepted) ++refused;
            benchmark::DoNotOptimize(parse);
        }
    }
    if (refused != 0) state.SkipWithError("an address was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::size(kAddresses)));
}
BENCHMARK(BM_ParseGateAddress);

// ---- history decoding --------------------------------------------------------------------

constexpr int kStation = 12;

// A context whose buffer 1 is a value buffer of 100 channels logging all six
// quantities, buffer 3 an event buffer; every gate those records name is
// defined in the simulated host (which finds gates by address in constant time).
struct History {
    std::unique_ptr<zqv::DriverContext> context = std::make_unique<zqv::DriverContext>();
    TagIoDescriptor io{};
    zqv::GateCall call{};
    uint32_t value = 0;

    History() {
        context->zqvNumber = 1;
        std::string header = "RP ,0,";
        std::string events = "RR ,";
        for (int c = 0; c < zqv::kHistoryChannels; ++c) {
            const std::string name = Format("%c%d", 'A' + c / 10, c % 10);
            header.append(Format(" %s ,63,", name.c_str()));
            if (c < 10) events.append(Format(" %s ,1,", name.c_str()));
        }
        std::snprintf(context->historyData[1], sizeof context->historyData[1], "%s", header.c_str());
        std::snprintf(context->historyData[3], sizeof context->historyData[3], "%s", events.c_str());
        io.address = "!H012B1";
        io.station = kStation;
        io.varKind = VK_HISTORY_READ;
        io.value = &value;
        call.context = context.get();
        call.io = &io;
        call.station = kStation;
        std::snprintf(call.address, sizeof call.address, "%s", io.address);
        DefineGates();
    }

    void DefineGates() {
        QelSim_Reset();
        for (int c = 0; c < zqv::kHistoryChannels; ++c) {
            const std::string name = Format("%c%d", 'A' + c / 10, c % 10);
            QelSim_DefineGate(1, Format("V%.3d%s", kStation, name.c_str()).c_str(), ZQV_TYPE_REAL);
            for (const char* q : {"MIN", "MAX", "SUM", "DIF"}) {
                QelSim_DefineGate(1, Format("H%.3d%s%s", kStation, name.c_str(), q).c_str(), ZQV_TYPE_REAL);
            }
            QelSim_DefineGate(1, Format("E%.3d%s", kStation, name.c_str()).c_str(), ZQV_TYPE_INT0);
        }
    }
};

void BM_StoreHistoryData_Value600(benchmark::State& state) {
    History history;
    const auto& corpus = ValueCorpus();
    std::size_t next = 0;
    int64_t done = 0;
    int failed = 0;
    for (auto _ : state) {
        if (zqv::StoreHistoryData(&history.call, corpus[next].c_str(), 1, "99/03/08") != 1) ++failed;
        next = (next + 1) % corpus.size();
        if (++done % 512 == 0) {
            // The host keeps every forced log entry: start it afresh now and then.
            state.PauseTiming();
            history.DefineGates();
            state.ResumeTiming();
        }
    }
    if (failed != 0) state.SkipWithError("StoreHistoryData refused a record");
    if (QelSim_LogLineCount() != 0) state.SkipWithError("StoreHistoryData logged a failure");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * zqv::kHistoryNumbers);
    state.counters["chars"] = AverageLength(corpus) + 5;
}
BENCHMARK(BM_StoreHistoryData_Value600)->Unit(benchmark::kMicrosecond);

// The same with TZ set. Every stored value converts the record's time with
// mktime, twice (value and log entry); with TZ unset the C library looks at
// /etc/localtime again on each call (a stat system call), with TZ set it
// does not. The difference is that cost.
void BM_StoreHistoryData_Value600_TZ(benchmark::State& state) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", ":/etc/localtime", 1);
    tzset();
    BM_StoreHistoryData_Value600(state);
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
BENCHMARK(BM_StoreHistoryData_Value600_TZ)->Unit(benchmark::kMicrosecond);

void BM_StoreHistoryData_Event(benchmark::State& state) {
    History history;
    const char* frame = "E , 06:00:00 , D1 ,5";
    int64_t done = 0;
    int failed = 0;
    for (auto _ : state) {
        if (zqv::StoreHistoryData(&history.call, frame, 3, "99/03/08") != 1) ++failed;
        if (++done % 65536 == 0) {
            state.PauseTiming();
            history.DefineGates();
            state.ResumeTiming();
        }
    }
    if (failed != 0) state.SkipWithError("StoreHistoryData refused a record");
    state.counters["chars"] = static_cast<double>(std::strlen(frame) + 5);
}
BENCHMARK(BM_StoreHistoryData_Event);

// ---- side by side: the driver's decoder against one literal sscanf ----------------------

// " %c , %s ," followed by 600 "%f" separated by commas.
const std::string& Sscanf600Format() {
    static const std::string format = [] {
        std::string f = " %c , %s ,";
        for (int i = 0; i < zqv::kHistoryNumbers; ++i) f += i == 0 ? "%f" : ",%f";
        return f;
    }();
    return format;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <std::size_t... I>
int Sscanf600(const char* frame, char* letter, char* time, float* numbers, std::index_sequence<I...>) {
    return std::sscanf(frame, Sscanf600Format().c_str(), letter, time, (numbers + I)...);
}
#pragma GCC diagnostic pop

// The count of numbers read, as ScanValueFrame gives it.
int DecodeWithSscanf(const char* frame, char* time, float* numbers) {
    char letter = 0;
    const int items = Sscanf600(frame, &letter, time, numbers, std::make_index_sequence<zqv::kHistoryNumbers>{});
    return items > 2 ? items - 2 : 0;
}

// Both decoders over the whole corpus once: identical counts, time texts
// and numbers (bit for bit), or the reason they differ.
std::string CompareDecoders() {
    for (std::size_t i = 0; i < ValueCorpus().size(); ++i) {
        const char* frame = ValueCorpus()[i].c_str();
        char timeA[zqv::kTimeTextSize] = {};
        char timeB[3001] = {};
        float a[zqv::kHistoryNumbers] = {};
        float b[zqv::kHistoryNumbers] = {};
        const int na = zqv::ScanValueFrame(frame, timeA, a);
        const int nb = DecodeWithSscanf(frame, timeB, b);
        if (na != nb) return Format("frame %zu: %d numbers against sscanf's %d", i, na, nb);
        if (std::strcmp(timeA, timeB) != 0) return Format("frame %zu: time text differs", i);
        if (std::memcmp(a, b, sizeof a) != 0) return Format("frame %zu: numbers differ", i);
    }
    return {};
}

void BM_ValueRecord_ScanValueFrame(benchmark::State& state) {
    const auto& corpus = ValueCorpus();
    char time[zqv::kTimeTextSize];
    float numbers[zqv::kHistoryNumbers];
    std::size_t next = 0;
    for (auto _ : state) {
        std::memset(numbers, 0, sizeof numbers);  // the driver starts every record cleared
        benchmark::DoNotOptimize(zqv::ScanValueFrame(corpus[next].c_str(), time, numbers));
        benchmark::ClobberMemory();
        next = (next + 1) % corpus.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * zqv::kHistoryNumbers);
}

void BM_ValueRecord_Sscanf600(benchmark::State& state) {
    const auto& corpus = ValueCorpus();
    char time[3001];
    float numbers[zqv::kHistoryNumbers];
    std::size_t next = 0;
    for (auto _ : state) {
        std::memset(numbers, 0, sizeof numbers);
        benchmark::DoNotOptimize(DecodeWithSscanf(corpus[next].c_str(), time, numbers));
        benchmark::ClobberMemory();
        next = (next + 1) % corpus.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * zqv::kHistoryNumbers);
}

// Both decoders are compared by their fastest repetition as well: on a
// shared machine a slower repetition holds other processes' turns.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::string& DecoderMismatch() {
    static std::string mismatch;
    return mismatch;
}

const int kSideBySide = [] {
    benchmark::RegisterBenchmark("BM_ValueRecord_ScanValueFrame", [](benchmark::State& state) {
        if (state.thread_index() == 0 && DecoderMismatch().empty()) DecoderMismatch() = CompareDecoders();
        if (!DecoderMismatch().empty()) {
            state.SkipWithError(DecoderMismatch().c_str());
            for (auto _ : state) {
            }
            return;
        }
        BM_ValueRecord_ScanValueFrame(state);
    })->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);
    benchmark::RegisterBenchmark("BM_ValueRecord_Sscanf600", BM_ValueRecord_Sscanf600)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", Fastest);
    return 0;
}();

// ---- table rows ----------------------------------------------------------------------------

void MicroRows() {
    if (const Result* r = zqvbench::Find("BM_CalcCRC/3000")) {
        const double mbs = 3000.0 / r->cpuNs * 1e3;  // bytes per ns * 1e3 = MB/s
        const double share = r->cpuNs / (3000 * zqvbench::kCharNs);
        zqvbench::AddRow({"CalcCRC, 3000-byte frame", Format("%.0f MB/s (%.2f us)", mbs, r->cpuNs / 1000),
                          Format("<= %.0f%% of line time", zqvbench::kLineShareGoal * 100), Format("%.1e", share),
                          share <= zqvbench::kLineShareGoal});
    }
    if (const Result* r = zqvbench::Find("BM_CheckResponse_Value")) {
        zqvbench::AddLineShareRow("CheckResponse, *ACVA answer", *r, r->counters.at("chars"));
    }
    if (const Result* r = zqvbench::Find("BM_CheckResponse_Record600")) {
        zqvbench::AddLineShareRow("CheckResponse, 600-number record", *r, r->counters.at("chars"));
    }
    for (const AnswerScan& s : kScans) {
        if (const Result* r = zqvbench::Find(s.name)) {
            zqvbench::AddLineShareRow(Format("answer scan %s", s.name + 5), *r, r->counters.at("chars"));
        }
    }
    if (const Result* r = zqvbench::Find("BM_ParseGateAddress")) {
        const double perAddress = r->cpuNs / static_cast<double>(std::size(kAddresses));
        zqvbench::AddRow({"ParseGateAddress, per address (19 forms)", Format("%.0f ns", perAddress), "<= 1 us",
                          Format("%.3f", perAddress / 1000), perAddress <= 1000});
    }
    if (const Result* r = zqvbench::Find("BM_StoreHistoryData_Value600")) {
        zqvbench::AddLineShareRow("StoreHistoryData, 100 ch x 6 q (600 numbers)", *r, r->counters.at("chars"));
    }
    if (const Result* r = zqvbench::Find("BM_StoreHistoryData_Value600_TZ")) {
        zqvbench::AddLineShareRow("  same, with TZ set (no stat per mktime)", *r, r->counters.at("chars"));
    }
    if (const Result* r = zqvbench::Find("BM_StoreHistoryData_Event")) {
        zqvbench::AddLineShareRow("StoreHistoryData, event record", *r, r->counters.at("chars"));
    }
    const Result* ours = zqvbench::Find("BM_ValueRecord_ScanValueFrame");
    const Result* theirs = zqvbench::Find("BM_ValueRecord_Sscanf600");
    if (ours != nullptr && theirs != nullptr) {
        const Result* oursFastest = zqvbench::Find("BM_ValueRecord_ScanValueFrame@min");
        const Result* theirsFastest = zqvbench::Find("BM_ValueRecord_Sscanf600@min");
        std::string value = Format("%.1f us vs %.1f us", ours->cpuNs / 1000, theirs->cpuNs / 1000);
        double speedup = theirs->cpuNs / ours->cpuNs;
        if (oursFastest != nullptr && theirsFastest != nullptr) {
            value = Format("fastest %.1f us vs %.1f us (medians %.1f vs %.1f)", oursFastest->cpuNs / 1000,
                           theirsFastest->cpuNs / 1000, ours->cpuNs / 1000, theirs->cpuNs / 1000);
            speedup = theirsFastest->cpuNs / oursFastest->cpuNs;
        }
        zqvbench::AddRow({"600-number record: ScanValueFrame vs sscanf",
                          value + Format(", %zu frames identical", ValueCorpus().size()), ">= 5x faster",
                          Format("%.1fx", speedup), speedup >= 5.0});
    }
}
const int kMicroRows = zqvbench::RegisterRows(MicroRows);

}  // namespace
