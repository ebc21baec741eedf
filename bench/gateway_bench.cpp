// The gateway's own cost (zqvomc serve): a plain program that `make bench`
// runs, printing rows of the results table (figure, value, goal, ratio, met)
// and appending them to the file ZQV_BENCH_TABLE names.
//
// 1. Per history record: from the store call to the database commit (WAL,
//    synchronous FULL, one transaction per retrieval of 1000 records) and
//    the broker's acknowledgement (QoS 1, a real mosquitto on loopback),
//    against 1 % of the record's line time at 9600 baud.
// 2. Scale: one process with 1 .. 62 lines (driver instances, threads) of 16
//    stations in modem mode against in-process simulated stations: CPU per
//    history record, memory per instance.
// 3. Memory over a long run of polling at the largest scale: resident size
//    sampled every few seconds stays flat.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "omcsim.h"
#include "qelsim.h"
#include "serve/config.h"
#include "serve/line.h"
#include "serve/local_broker.h"
#include "serve/mqtt.h"
#include "serve/status.h"
#include "serve/store.h"
#include "zqvmmsim.h"

namespace {

namespace fs = std::filesystem;
using namespace zqvomc::serve;
using Clock = std::chrono::steady_clock;

// Elapsed seconds between two steady-clock points, as a double.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// User plus system CPU of the whole process, so the store, publisher and line threads all count,
// together with the in-process simulated stations.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of /proc/self/statm is the resident size in pages; multiplied by the page size
// and divided by 1024² it gives MiB.
double RssMb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Prints one tab-separated table row and appends the same line to the file ZQV_BENCH_TABLE names,
// if it is set. Unlike the rows in bench_main.cpp, the met column is always yes or NO.
void Row(const std::string& figure, const std::string& value, const std::string& goal, const std::string& ratio,
         bool met) {
    const std::string line = figure + "\t" + value + "\t" + goal + "\t" + ratio + "\t" + (met ? "yes" : "NO") + "\n";
    std::fputs(line.c_str(), stdout);
    if (const char* table = std::getenv("ZQV_BENCH_TABLE")) {
        std::ofstream(table, std::ios::app) << line;
    }
}

// Formats v with a fixed number of decimals, for example Fixed(34.375, 1) gives "34.4".
std::string Fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// 1. Store and broker per history record.
bool RecordCost(const fs::path& dir) {
    LocalBroker broker;
    // The two settings lift the broker's queue and in-flight limits, so a backlog of published
    // records is not throttled or dropped during the run.
    broker.Start(dir.string(), "max_queued_messages 1000000\nmax_inflight_messages 0\n");
    const int port = broker.port();

    Config config;
    config.site = "bench";
    config.broker.port = port;
    config.broker.clientId = "zqvomc-bench";
    Status status;
    Store store((dir / "record.db").string());
    Publisher publisher(config, store, status);
    // Publishing starts on the publisher's own thread; the wait that follows keeps the connection
    // setup out of the timed section.
    publisher.Start();
    while (!publisher.Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A value buffer's record of three values ("R,12:30:00,12.5,47.25,3.75"
    // with its CRC and carriage return): three samples in three gates.
    constexpr int kRetrievals = 20;
    // 20 retrievals × 1000 records × 3 values make 60 000 samples, or 20 000 records.
    constexpr int kRecords = 1000;
    constexpr int kValues = 3;
    const double recordChars = 33;
    const char* gates[kValues] = {"V012A1", "V012A2", "V012A3"};
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // Timestamps start at a fixed second count and advance 900 s per record, so no two records of
    // a gate share a time.
    int64_t time = 1700000000;
    for (int r = 0; r < kRetrievals; ++r) {
        std::vector<HistorySample> samples;
        samples.reserve(kRecords * kValues);
        for (int i = 0; i < kRecords; ++i, time += 900) {
            // The value is 12.5 + i, so the records within one retrieval differ.
            for (int v = 0; v < kValues; ++v) samples.push_back({gates[v], 12, time, 0, 12.5 + i});
        }
        // One commit per 1000-record retrieval, as a retrieval would store them; Wake lets the
        // publisher pick the new rows up at once.
        store.CommitHistory(samples);
        publisher.Wake();
    }
    // Waits for the broker's acknowledgement of all 60 000 samples, capped at 300 s; if the cap is
    // hit, the wall time includes it and the row fails rather than the program hanging.
    const int64_t total = static_cast<int64_t>(kRetrievals) * kRecords * kValues;
    while (publisher.Acknowledged() < total && Seconds(t0, Clock::now()) < 300)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double wall = Seconds(t0, Clock::now());
    const double cpu = CpuSeconds() - cpu0;
    // CPU and wall time are read before Stop, so shutting the publisher down is not counted.
    publisher.Stop(1000);

    const double records = static_cast<double>(kRetrievals) * kRecords;
    // 33 × 10 / 9600 × 1e6 = 34 375 us of line time per record; 1 % of it is 343.75 us, printed as
    // "344".
    const double lineUs = recordChars * 10.0 / 9600.0 * 1e6;
    const double goalUs = lineUs * 0.01;
    // Per-record figures divide by the 20 000 records, not by the 60 000 samples.
    const double wallUs = wall / records * 1e6;
    const double cpuUs = cpu / records * 1e6;
    Row("gateway: history record, store call to commit and PUBACK (wall)", Fixed(wallUs, 1) + " us/record (3 values)",
        "<= 1% of " + Fixed(lineUs / 1000, 1) + " ms line time = " + Fixed(goalUs, 0) + " us", Fixed(wallUs / lineUs * 100, 3) + "%",
        wallUs <= goalUs);
    Row("gateway: history record, CPU of serve (store and publisher threads)", Fixed(cpuUs, 1) + " us/record",
        "<= " + Fixed(goalUs, 0) + " us", Fixed(cpuUs / lineUs * 100, 3) + "%", cpuUs <= goalUs);
    // Only the wall-time figure decides the result; the CPU row is printed but does not affect the
    // exit status.
    return wallUs <= goalUs;
}

// 2 and 3. Lines of 16 modem stations.
struct Site {
    std::unique_ptr<Store> store;
    Status status;
    std::vector<LineConfig> configs;
    std::vector<std::shared_ptr<omcsim::Station>> stations;
    std::vector<std::unique_ptr<Line>> lines;
};

// Station simulator text, the same for every station; only the record count of buffer 1 varies.
std::string StationText(int records) {
    return "name \"B\"\naddress 1\npassword OMC26\necho off\nseed 5\n"
           "channel A1 12.5 0 NS 0.0 100.0 2 0.0 100.0\nchannel A2 47.25 1 AS 0.0 100.0 2 0.0 100.0\n"
           "channel A3 3.75 0 AR 0.0 10.0 1 0.0 10.0\nchannel D1 1 1 NR\nchannel D2 0 0 AR\n"
           "buffer 1 RP 0\n  columns A1:1 A2:1 A3:1\n  log-interval 900\n  generate " + std::to_string(records) +
           "\n  grow off\nbuffer 2 RQ 1\n  columns A1:8\n  generate 2\nbuffer 3 RR\n  columns D1:1 D2:1\n"
           "  generate 2\nbuffer 4 RS\n  columns D1:1 D2:1\n  generate 2\n";
}

int64_t Count(Store& store, int lines) {
    int64_t n = 0;
    for (int l = 0; l < lines; ++l) {
        for (int s = 0; s < 16; ++s) {
            char gate[16];
            // %.3d pads the number to three digits, so station 5 gives "V005A1".
            std::snprintf(gate, sizeof gate, "V%.3dA1", l * 16 + s);
            n += store.HistoryCount(gate);
        }
    }
    return n;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zqv-gwbench-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    // The store and broker figures are taken first, before the driver library is loaded or any
    // line runs.
    const bool recordOk = RecordCost(dir);

    QelSim_SetEcho(0);
    InstallHostHooks();
    const std::string driverPath = ZQV_DRIVER_PATH;
    // The driver library is loaded from the build-time path; Identify fills info, whose
    // contextSize each Line is given.
    zqvomc::DriverLibrary library(driverPath);
    DriverInfo info{};
    library.Identify(&info);
    // Each simulated station generates 200 records in buffer 1.
    constexpr int kRecords = 200;
    const std::string text = StationText(kRecords);
    bool scaleOk = true;
    double firstCpu = 0;
    // Holds the previous step's site, so it is destroyed at the top of the next step, before the
    // simulators are reset.
    std::unique_ptr<Site> keep;
    for (const int lines : {1, 2, 4, 8, 16, 32, 62}) {
        // 62 lines of 16: 992 of the 1000 station numbers one site has.
        keep.reset();
        // Each step starts from reset simulators, with the host hooks installed again after the
        // reset.
        QelSim_Reset();
        InstallHostHooks();
        ZqvmmSim_Reset();
        const fs::path state = dir / ("scale" + std::to_string(lines));
        fs::create_directories(state);
        // The current directory becomes the step's own directory, where each line's init file is
        // written.
        fs::current_path(state);
        auto site = std::make_unique<Site>();
        site->store = std::make_unique<Store>((state / "zqvomc.db").string());
        site->configs.resize(static_cast<std::size_t>(lines));
        // Resident size is taken before stations and lines are built, so (rss1 − rss0) / lines is
        // the memory per line instance, including its 16 simulated stations.
        const double rss0 = RssMb();
        for (int l = 0; l < lines; ++l) {
            LineConfig& c = site->configs[static_cast<std::size_t>(l)];
            c.name = "l" + std::to_string(l);
            c.modem = true;
            for (int s = 0; s < 16; ++s) {
                // Station numbers run from 0 to lines × 16 − 1, which is 991 at 62 lines.
                const int number = l * 16 + s;
                StationConfig sc;
                sc.number = number;
                sc.password = "OMC26";
                char a[16];
                std::snprintf(a, sizeof a, "V%.3dA1", number);
                sc.gates.push_back({a, ZQV_TYPE_REAL, 0.5});
                std::snprintf(a, sizeof a, "!H%.3dB1", number);
                sc.gates.push_back({a, ZQV_TYPE_COMMAND, 3600});
                for (const char* ch : {"A1", "A2", "A3"}) {
                    char g[16];
                    std::snprintf(g, sizeof g, "V%.3d%s", number, ch);
                    sc.historyGates.push_back(g);
                }
                c.stations.push_back(sc);
                // Every station is parsed from the same text with the same start time and attached
                // to the modem simulator under its own number.
                auto station = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(text, 1700000000));
                ZqvmmSim_AttachStation(static_cast<uint16_t>(number), station.get());
                site->stations.push_back(station);
            }
            char name[32];
            std::snprintf(name, sizeof name, "zqvOMC%.2d.int", l + 1);
            std::ofstream(state / name) << InitFileText(c);
        }
        for (int l = 0; l < lines; ++l) {
            // Lines are numbered from 1, so 62 lines use numbers 1 to 62.
            site->lines.push_back(std::make_unique<Line>(site->configs[static_cast<std::size_t>(l)],
                                                         static_cast<uint8_t>(l + 1), library, info.contextSize,
                                                         *site->store, nullptr, site->status, 0));
            // Load returns error text; any text means the line failed, and the program exits at
            // once with 1.
            if (!site->lines.back()->Load("").empty()) {
                std::fprintf(stderr, "line %d did not load\n", l);
                return 1;
            }
        }
        // CPU and wall time cover only the polling, from Start until every record is stored, not
        // building and loading.
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        for (auto& line : site->lines) line->Start();
        // For 62 lines: 62 × 16 × 200 = 198 400 records.
        const int64_t want = static_cast<int64_t>(lines) * 16 * kRecords;
        // The store is counted every 200 ms, capped at 600 s; the count itself runs on this thread
        // and adds to the measured CPU.
        while (Count(*site->store, lines) < want && Seconds(t0, Clock::now()) < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu = CpuSeconds() - cpu0;
        const double wall = Seconds(t0, Clock::now());
        const double rss1 = RssMb();
        const double perRecordUs = cpu / static_cast<double>(want) * 1e6;
        if (lines == 1) firstCpu = perRecordUs;
        // The first step sets firstCpu, so its own ratio is 1.00; later steps pass if they stay
        // within twice that figure.
        const bool flat = perRecordUs <= firstCpu * 2.0;
        scaleOk = scaleOk && flat;
        Row("gateway scale: " + std::to_string(lines) + " lines x 16 modem stations, CPU per history record",
            Fixed(perRecordUs, 1) + " us (" + std::to_string(want) + " records in " + Fixed(wall, 1) + " s); " +
                Fixed((rss1 - rss0) / lines, 2) + " MB per instance",
            "flat: <= 2x the 1-line figure", Fixed(perRecordUs / firstCpu, 2) + "x", flat);
        // After the 62-line step has stored all records, the lines keep running; ten samples 3 s
        // apart cover 30 s.
        if (lines == 62) {
            // 3. Keep polling (every station's value twice a second) and watch the resident size.
            std::vector<double> rss;
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                rss.push_back(RssMb());
            }
            // Growth is taken from the second sample to the last, so the first sample after 3 s is
            // left out.
            const double growth = rss.back() - rss[1];
            Row("gateway memory over 30 s of polling, 62 lines x 16 stations",
                Fixed(rss[1], 1) + " MB -> " + Fixed(rss.back(), 1) + " MB", "flat: growth < 5 MB",
                Fixed(growth, 2) + " MB", growth < 5.0);
            scaleOk = scaleOk && growth < 5.0;
        }
        // All lines are asked to stop before any is joined, so they shut down together rather than
        // one after another.
        for (auto& line : site->lines) line->Stop();
        for (auto& line : site->lines) line->Join();
        keep = std::move(site);
    }
    // The last site is destroyed before the modem simulator is reset.
    keep.reset();
    ZqvmmSim_Reset();
    std::error_code ec;
    // The working directory leaves the temporary tree before it is removed; the error_code
    // overloads report failures in ec instead of throwing.
    fs::current_path("/", ec);
    fs::remove_all(dir, ec);
    return recordOk && scaleOk ? 0 : 1;
}
