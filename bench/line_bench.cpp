// End to end against the line's own limit: the driver on the POSIX platform
// and a real pseudo-terminal, the station simulator pacing its answers at
// 9600 baud, IFG=50. An actual-value read and a 10 000-record history
// retrieval are timed and set against the floor of the line:
//
//   floor = sends x inter-frame gap + characters received x 10 bits / baud
//           + the station's turnaround per exchange
//
// The characters are counted where the driver reads them (ReadPort is
// wrapped with ld --wrap); the turnaround is measured on the same
// pseudo-terminal before the driver opens it: the time from a request's
// last character to the first character of the answer. The same probe times
// the whole answer (to its carriage return), a second floor for the read that
// holds everything but the driver: IFG + the answer as the pty delivers it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "core/context.h"
#include "gate_io.h"
#include "host_log.h"
#include "omcsim.h"
#include "runner.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "zqvomc/zqvomc.h"

// ---- characters that cross the line ----------------------------------------------

namespace {
// Totals kept by the port wrappers below; benchmarks reset g_line or take differences of it around
// the code they time.
struct LineCount {
    uint64_t in = 0;      // characters the driver read
    uint64_t out = 0;     // characters the driver wrote
    uint64_t writes = 0;  // frames sent (one write each)
};
LineCount g_line;
}  // namespace

extern "C" {
// With ld --wrap, calls to zqv::ReadPort and zqv::WritePort (these mangled names) reach the
// __wrap_ functions, and the __real_ names reach the originals.
int __real__ZN3zqv8ReadPortEPNS_10SerialPortEPvjPj(zqv::PortHandle, void*, uint32_t, uint32_t*);
int __real__ZN3zqv9WritePortEPNS_10SerialPortEPKvjPj(zqv::PortHandle, const void*, uint32_t, uint32_t*);

int __wrap__ZN3zqv8ReadPortEPNS_10SerialPortEPvjPj(zqv::PortHandle handle, void* buffer, uint32_t length,
                                                     uint32_t* count) {
    // Adds whatever *count reports after the real read, whether or not rc signals an error.
    const int rc = __real__ZN3zqv8ReadPortEPNS_10SerialPortEPvjPj(handle, buffer, length, count);
    g_line.in += *count;
    return rc;
}

int __wrap__ZN3zqv9WritePortEPNS_10SerialPortEPKvjPj(zqv::PortHandle handle, const void* bytes, uint32_t length,
                                                      uint32_t* written) {
    const int rc = __real__ZN3zqv9WritePortEPNS_10SerialPortEPKvjPj(handle, bytes, length, written);
    g_line.out += *written;
    // Each write call counts as one frame sent.
    ++g_line.writes;
    return rc;
}
}

namespace {

using Clock = std::chrono::steady_clock;
using zqvbench::Format;

// Must match the IFG=50 written to the init file in Line's constructor; the floors are built on
// it.
constexpr double kIfgMs = 50;
// The station's address in StationText, and the number the gates are read with.
constexpr int kStation = 12;

// The environment variable overrides the record count; if it is unset, not a number or not
// positive, atoi gives 0 or less and the default of 10 000 applies.
int HistoryRecords() {
    const char* text = std::getenv("ZQV_BENCH_HISTORY_RECORDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

std::string StationText(int records) {
    // Buffer 1 has capacity and generate both set to records, so the station holds exactly that
    // many records to retrieve.
    return Format(R"(name "LINE BENCH"
address 12
channel A1    12.5   0      AR    0.0    100.0  2    0.0  100.0
buffer 1 RP 0
  columns A1:1
  capacity %d
  log-interval 900
  generate %d
buffer 2 RQ 0
  columns A1:1
buffer 3 RR
  columns A1:1
buffer 4 RS
  columns A1:1
)",
                  records, records);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The driver instance on a pseudo-terminal served by a paced station.
class Line {
public:
    // Order matters: the paced pty station is started, the turnaround is probed on the pty before
    // the driver opens it, then the init file is written and the driver loaded.
    explicit Line(int records) : records_(records) {
        zqvtest::ResetHost();
        now_ = std::time(nullptr);
        station_ = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(StationText(records), now_));
        runner_ = omcsim::LineRunner::OpenPty(station_, omcsim::LineRunner::Options{9600, true, 200});
        runner_->Start();
        turnaroundMs_ = MeasureTurnaround();
        dir_.Write("zqvOMC01.int", "IFG=50\n");
        context_ = std::make_unique<zqv::DriverContext>();
        LoadParams load{};
        const std::string& path = runner_->SlavePath();
        // A "/dev/" prefix is dropped from the slave path, for example "/dev/pts/3" becomes
        // "pts/3"; rfind(..., 0) == 0 is a prefix test.
        std::snprintf(load.portName, sizeof load.portName, "%s",
                      path.rfind("/dev/", 0) == 0 ? path.c_str() + 5 : path.c_str());
        load.lineFlag = 1;
        load.baudRate = 9600;
        load.dataBits = 8;
        // Only success or failure of the load is kept; each benchmark checks loaded() and skips
        // itself on failure.
        loaded_ = Call(ZQV_REQ_LOAD, &load) == 0;
        QelSim_DefineGate(1, "V012A1", ZQV_TYPE_REAL);
    }
    ~Line() {
        // The driver closes the line before the station runner stops.
        Call(ZQV_REQ_CLOSE_LINE, nullptr);
        runner_->Stop();
    }

    bool loaded() const { return loaded_; }
    double turnaroundMs() const { return turnaroundMs_; }
    double answerMs() const { return answerMs_; }
    omcsim::Station& station() { return *station_; }

    int32_t Read(const char* address, int32_t kind, int32_t dataType, int32_t station = kStation) {
        // The value area is cleared before each read, so a value from an earlier read cannot pass
        // the 12.5 check.
        std::memset(value_, 0, sizeof value_);
        TagIoDescriptor io = zqvtest::MakeGate(address, station, kind, dataType, value_);
        return Call(ZQV_REQ_READ, &io);
    }

    float ValueFloat() const { return zqvtest::AreaFloat(value_); }

    // The station model's own time for an answer (a twin station, in process):
    // what building the answer adds to the turnaround of a small one.
    double AnswerBuildMs(const std::string& command) const {
        // The twin is parsed from the same text and time as the served station, so it holds the
        // same buffers; TakeOutput then discards any output it starts with.
        omcsim::Station twin(omcsim::ParseStationConfig(StationText(records_), now_));
        (void)twin.TakeOutput();
        auto time = [&](const std::string& text) {
            const auto start = Clock::now();
            twin.Feed(omcsim::Request(text));
            benchmark::DoNotOptimize(twin.TakeOutput());
            return Ms(Clock::now() - start);
        };
        const double small = time("*ACVA A1");
        // The answer to "*ACVA A1" is subtracted, since the probed turnaround already holds it;
        // noise can make the difference negative, so it is clamped at 0.
        return std::max(0.0, time(command) - small);
    }

private:
    int32_t Call(int32_t code, void* argument) {
        ZqvRequest request{};
        request.context = context_.get();
        request.requestCode = code;
        request.zqvNumber = 1;
        request.argument = argument;
        // Every request uses driver number 1 and this instance's context.
        return ZqvMain(&request);
    }

    // Median time from writing "*ACVA A1" to the first answer character, on
    // the pseudo-terminal the driver will use.
    double MeasureTurnaround() {
        // The probe opens the slave itself; if that fails, the turnaround is 0 and answerMs_ stays
        // 0.
        const int fd = ::open(runner_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 0;
        const std::string request = omcsim::Request("*ACVA A1");
        std::vector<double> samples;
        std::vector<double> whole;
        // 15 exchanges with a 20 ms pause between them. Each takes the time of the first readable
        // character and of the carriage return, reading one byte at a time.
        for (int i = 0; i < 15; ++i) {
            const auto start = Clock::now();
            if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
            bool first = true;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // A 2 s silence ends the exchange; it may then have added a first-character sample
                // but no whole-answer one.
                if (::poll(&p, 1, 2000) <= 0) break;
                if (first) samples.push_back(Ms(Clock::now() - start));
                first = false;
                char c = 0;
                if (::read(fd, &c, 1) != 1) break;
                if (c == '\r') {
                    whole.push_back(Ms(Clock::now() - start));
                    break;
                }
            }
            ::usleep(20000);
        }
        ::close(fd);
        if (samples.empty() || whole.empty()) return 0;
        std::sort(samples.begin(), samples.end());
        std::sort(whole.begin(), whole.end());
        // Medians of the sorted samples: with 15 samples, index 7. The two lists can differ in
        // length when an answer was cut short.
        answerMs_ = whole[whole.size() / 2];
        return samples[samples.size() / 2];
    }

    // records_ and now_ are kept so AnswerBuildMs can build a twin identical to the served
    // station.
    int records_;
    std::time_t now_;
    std::shared_ptr<omcsim::Station> station_;
    std::unique_ptr<omcsim::LineRunner> runner_;
    double turnaroundMs_ = 0;
    double answerMs_ = 0;  // request written to the answer's carriage return read
    zqvtest::TempWorkDir dir_;
    std::unique_ptr<zqv::DriverContext> context_;
    bool loaded_ = false;
    unsigned char value_[128] = {};
};

void BM_Line_ActualValueRead(benchmark::State& state) {
    Line line(1);
    // The first read also logs in, outside the timed loop. On failure the empty loop still runs
    // the state through, as the library expects after SkipWithError.
    if (!line.loaded() || line.Read("V012A1", VK_ACTUAL_VALUE, ZQV_TYPE_REAL) != 0) {  // logs in
        state.SkipWithError("no driver on the line");
        for (auto _ : state) {
        }
        return;
    }
    // The totals are reset, so the counters below cover only the timed reads.
    g_line = {};
    double floorMs = 0, stationMs = 0;
    int failed = 0;
    for (auto _ : state) {
        const LineCount before = g_line;
        const auto start = Clock::now();
        // A read fails on a non-zero return or on any value other than 12.5, the A1 value in
        // StationText.
        if (line.Read("V012A1", VK_ACTUAL_VALUE, ZQV_TYPE_REAL) != 0 || line.ValueFloat() != 12.5f) ++failed;
        // Manual time is given to the library in seconds.
        state.SetIterationTime(Ms(Clock::now() - start) / 1000);
        const uint64_t in = g_line.in - before.in;
        const uint64_t sends = g_line.writes - before.writes;
        // Floor per read: sends × 50 ms + characters in × about 1.042 ms + sends × turnaround. One
        // send, 20 characters and a 3 ms turnaround give 50 + 20.8 + 3 ≈ 73.8 ms.
        floorMs += static_cast<double>(sends) * kIfgMs + static_cast<double>(in) * zqvbench::kCharNs / 1e6 +
                   static_cast<double>(sends) * line.turnaroundMs();
        // Second floor: per send, IFG plus the whole answer time the probe measured on the pty.
        stationMs += static_cast<double>(sends) * (kIfgMs + line.answerMs());
    }
    if (failed != 0) state.SkipWithError("a read failed");
    // Counters are per read, averaged over all iterations (40, as registered).
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floorMs / n;
    state.counters["station_ms"] = stationMs / n;
    state.counters["chars_in"] = static_cast<double>(g_line.in) / n;
    state.counters["chars_out"] = static_cast<double>(g_line.out) / n;
    state.counters["sends"] = static_cast<double>(g_line.writes) / n;
    state.counters["turnaround_ms"] = line.turnaroundMs();
    state.counters["answer_ms"] = line.answerMs();
}
BENCHMARK(BM_Line_ActualValueRead)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Line_HistoryRetrieval(benchmark::State& state) {
    const int records = HistoryRecords();
    Line line(records);
    if (!line.loaded() || line.Read("V012A1", VK_ACTUAL_VALUE, ZQV_TYPE_REAL) != 0) {
        state.SkipWithError("no driver on the line");
        for (auto _ : state) {
        }
        return;
    }
    g_line = {};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A single timed retrieval; seconds keeps its time for the rate counters.
        const int32_t rc = line.Read("!H012B1", VK_HISTORY_READ, ZQV_TYPE_COMMAND);
        seconds = Ms(Clock::now() - start) / 1000;
        state.SetIterationTime(seconds);
        if (rc != 0) state.SkipWithError("the retrieval failed");
    }
    int32_t gate = 0;
    // The retrieval counts only if the host log of V012A1 holds exactly the station's record
    // count.
    const int32_t stored = QelSim_FindGate(1, "V012A1", &gate) != 0 ? QelSim_LogEntryCount(gate) : 0;
    if (stored != records) state.SkipWithError(Format("%d records stored of %d", stored, records).c_str());
    std::string data;
    // The last station command starting with "*PRDA" is kept; the twin's extra time to build its
    // answer joins the floor.
    for (const auto& c : line.station().Commands()) {
        if (c.rfind("*PRDA", 0) == 0) data = c;
    }
    const double sends = static_cast<double>(g_line.writes);
    const double buildMs = data.empty() ? 0 : line.AnswerBuildMs(data);
    // Floor for the retrieval: per send, IFG and turnaround, plus the answer build time, plus the
    // received characters at 10 bits each at 9600 baud.
    const double floorMs = sends * (kIfgMs + line.turnaroundMs()) + buildMs +
                           static_cast<double>(g_line.in) * zqvbench::kCharNs / 1e6;
    state.counters["records"] = records;
    state.counters["records_per_s"] = records / seconds;
    // Records per second at the floor time; e.g. 10 000 records over a 100 s floor give 100/s.
    state.counters["floor_records_per_s"] = records / (floorMs / 1000);
    state.counters["floor_ms"] = floorMs;
    state.counters["chars_in"] = static_cast<double>(g_line.in);
    state.counters["sends"] = sends;
    state.counters["answer_build_ms"] = buildMs;
}
BENCHMARK(BM_Line_HistoryRetrieval)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Two station numbers on the line, polled in turn for buffer 1: each first
// read fetches the whole buffer; after that each poll finds the other
// station's header block in the slot and fetches it, the range, and the one
// new record from its own position.
int PollRecords() {
    // Same rule as HistoryRecords, with a default of 1000 records.
    const char* text = std::getenv("ZQV_BENCH_POLL_RECORDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 1000;
}

void BM_Line_HistoryPolling(benchmark::State& state) {
    constexpr int kPolls = 10;  // per station
    const int records = PollRecords();
    Line line(records);
    // A second gate for station 13, defined next to V012A1, which the constructor defines.
    QelSim_DefineGate(1, "V013A1", ZQV_TYPE_REAL);
    if (!line.loaded() || line.Read("V012A1", VK_ACTUAL_VALUE, ZQV_TYPE_REAL) != 0 ||
        line.Read("V013A1", VK_ACTUAL_VALUE, ZQV_TYPE_REAL, 13) != 0) {  // both log in
        state.SkipWithError("no driver on the line");
        for (auto _ : state) {
        }
        return;
    }
    // Totals of time, received characters and sends over a group of retrievals.
    struct Poll {
        double ms = 0;
        uint64_t in = 0, sends = 0;
    };
    // Times one history retrieval for station 12 or 13 and adds its time and the line traffic it
    // caused to total.
    auto retrieve = [&](int32_t station, Poll* total) {
        const LineCount before = g_line;
        const auto start = Clock::now();
        const int32_t rc = line.Read(station == 12 ? "!H012B1" : "!H013B1", VK_HISTORY_READ, ZQV_TYPE_COMMAND,
                                     station);
        total->ms += Ms(Clock::now() - start);
        total->in += g_line.in - before.in;
        total->sends += g_line.writes - before.writes;
        return rc == 0;
    };
    Poll first, later;
    bool ok = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The first retrievals of both stations go into first; each later round calls
        // LogRecords(1, 1) on the station, then retrieves for both numbers into later.
        ok = retrieve(12, &first) && retrieve(13, &first);
        for (int i = 0; ok && i < kPolls; ++i) {
            ok = line.station().LogRecords(1, 1) && retrieve(12, &later) && retrieve(13, &later);
        }
        state.SetIterationTime(Ms(Clock::now() - start) / 1000);
    }
    auto stored = [](const char* gate) {
        int32_t id = 0;
        return QelSim_FindGate(1, gate, &id) != 0 ? QelSim_LogEntryCount(id) : 0;
    };
    if (!ok) state.SkipWithError("a retrieval failed");
    // Each gate must hold the initial records plus one per poll, for example 1000 + 10 = 1010;
    // fewer or more means records were missed or stored twice.
    if (stored("V012A1") != records + kPolls || stored("V013A1") != records + kPolls) {
        state.SkipWithError("records stored more or less than once");
    }
    state.counters["records"] = records;
    // first holds two retrievals (one per station), later holds 2 × 10, so each counter is per
    // retrieval.
    state.counters["first_ms"] = first.ms / 2;
    state.counters["first_chars"] = static_cast<double>(first.in) / 2;
    state.counters["first_sends"] = static_cast<double>(first.sends) / 2;
    state.counters["later_ms"] = later.ms / (2 * kPolls);
    state.counters["later_chars"] = static_cast<double>(later.in) / (2 * kPolls);
    state.counters["later_sends"] = static_cast<double>(later.sends) / (2 * kPolls);
}
BENCHMARK(BM_Line_HistoryPolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Row maker for this binary. Lookups use the full names the library gives the registered cases
// (iterations and manual time); a case that did not run adds no row.
void LineRows() {
    if (const zqvbench::Result* r = zqvbench::Find("BM_Line_ActualValueRead/iterations:40/manual_time")) {
        // With manual time, realNs is the manual time per read, turned into ms here.
        const double ms = r->realNs / 1e6;
        const double floor = r->counters.at("floor_ms");
        const double station = r->counters.at("station_ms");
        zqvbench::AddRow({"actual-value read, pty at 9600 baud, IFG=50",
                          Format("%.2f ms/read (floor %.2f ms: IFG 50 + %.0f chars + turnaround %.2f)", ms, floor,
                                 r->counters.at("chars_in"), r->counters.at("turnaround_ms")),
                          "<= 1.05x floor", Format("%.3fx", ms / floor), ms / floor <= 1.05});
        zqvbench::AddRow({"  same, against IFG + the answer time measured on the pty",
                          Format("%.2f ms/read (IFG 50 + answer %.2f ms)", ms, r->counters.at("answer_ms")),
                          "<= 1.05x", Format("%.3fx", ms / station), ms / station <= 1.05});
    }
    if (const zqvbench::Result* r = zqvbench::Find("BM_Line_HistoryRetrieval/iterations:1/manual_time")) {
        const double rate = r->counters.at("records_per_s");
        const double floorRate = r->counters.at("floor_records_per_s");
        // floorRate / rate equals measured time over floor time; 90 records/s against a floor of
        // 100/s gives 1.111x.
        const double ratio = floorRate / rate;  // time over floor time
        zqvbench::AddRow({Format("history retrieval, %.0f records, 9600 baud", r->counters.at("records")),
                          Format("%.1f records/s (floor %.1f/s; %.0f chars, %.0f sends, %.1f s)", rate, floorRate,
                                 r->counters.at("chars_in"), r->counters.at("sends"), r->realNs / 1e9),
                          "<= 1.05x floor", Format("%.3fx", ratio), ratio <= 1.05});
    }
    if (const zqvbench::Result* r = zqvbench::Find("BM_Line_HistoryPolling/iterations:1/manual_time")) {
        const auto& c = r->counters;
        // The ratio shows how much faster a later poll is than a first read; only later_sends ≤ 3
        // decides met.
        const double ratio = c.at("first_ms") / c.at("later_ms");
        zqvbench::AddRow({Format("history polling, 2 stations in turn, %.0f records + 1 new per poll", c.at("records")),
                          Format("first read %.1f s (%.0f chars, %.0f sends), later poll %.0f ms (%.0f chars, %.0f sends)",
                                 c.at("first_ms") / 1000, c.at("first_chars"), c.at("first_sends"), c.at("later_ms"),
                                 c.at("later_chars"), c.at("later_sends")),
                          "later poll: <= 3 sends", Format("%.0fx faster", ratio), c.at("later_sends") <= 3});
    }
}
// Initializing this constant registers LineRows before main; the value itself is not used.
const int kLineRows = zqvbench::RegisterRows(LineRows);

}  // namespace
