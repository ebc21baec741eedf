// Eight driver instances side by side in one process, each on a thread of its
// own with a station of its own: four on direct lines (the POSIX port on a
// pseudo-terminal that omcsim::LineRunner serves) and four in modem mode
// (the simulated modem manager with an in-process station per number). They
// read and write values, run alarm scans and history retrievals for a bounded
// time. Built with ThreadSanitizer (preset "tsan") any data race between the
// instances, or between an instance and the host services, fails the run.
//
// ZQV_TSAN_SECONDS sets the time; the default is 20 s under ThreadSanitizer
// and 3 s in other builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "gate_io.h"
#include "host_log.h"
#include "omcsim.h"
#include "runner.h"
#include "temp_dir.h"
#include "zqvomc/zqvomc.h"

#if defined(__SANITIZE_THREAD__)
// Set when the build has ThreadSanitizer, found by GCC's macro or Clang's __has_feature. Seconds
// picks its default from it.
#define ZQV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQV_UNDER_TSAN 1
#endif
#endif

namespace {

// The first four entries in the instances vector are direct-line instances and the next four are
// modem instances; the index decides which.
constexpr int kSerialInstances = 4;
constexpr int kModemInstances = 4;

// A station without password (every session may write), with history.
constexpr char kStationText[] = R"(name "TSAN"
address 12
channel A1    12.5   0      NS    0.0    100.0  2    0.0  100.0
channel A2    47.25  1      AS    0.0    100.0  2    0.0  100.0
channel D1    1      1      AR
factor S1 1.0
actual 5 7
interval P 10
interval Q 20
interval L 30
buffer 1 RP 0
  columns A1:1 A2:10
  log-interval 60
  generate 20
buffer 2 RQ 0
  columns A1:8
buffer 3 RR
  columns D1:1
buffer 4 RS
  columns D1:1
)";

// A value below 1 or one that is not a number (atoi gives 0) is raised to 1 second. Unset, the
// default is 20 s under ThreadSanitizer and 3 s otherwise.
int Seconds() {
    if (const char* text = std::getenv("ZQV_TSAN_SECONDS")) return std::max(1, std::atoi(text));
#ifdef ZQV_UNDER_TSAN
    return 20;
#else
    return 3;
#endif
}

// One driver instance, its station and what its thread saw.
struct Instance {
    // The driver number, 1 to 8, which also names the instance's zqvOMCnn.int file.
    uint8_t zqv = 0;
    bool modem = false;
    // 12 on every direct line, and 104 to 107 in modem mode, so the modem manager can tell the
    // stations apart.
    int station = 0;
    // Shared with the LineRunner on direct lines. Modem instances hand the raw pointer to the
    // modem manager.
    std::shared_ptr<omcsim::Station> model;
    std::unique_ptr<omcsim::LineRunner> runner;  // direct line only
    // Each instance has a DriverContext of its own, so a race can only come from state outside the
    // contexts.
    std::unique_ptr<zqv::DriverContext> context = std::make_unique<zqv::DriverContext>();
    // Counts every ZqvMain call. failures counts the checks that were not OK, and only the first
    // is described in firstFailure.
    int requests = 0;
    int failures = 0;
    std::string firstFailure;
};

class Worker {
public:
    explicit Worker(Instance& in) : in_(in) {}

    // Returns early when the load fails, with the failure already recorded. The connect goes to
    // the station number plus 10000, the station a CON address parses to. The disconnect uses the
    // plain number, as DIS addresses do.
    void Run(std::chrono::steady_clock::time_point end) {
        if (!Load()) return;
        if (in_.modem) {
            const std::string con = Address("!", "CON");
            Check(Write(con.c_str(), 10000 + in_.station, VK_CONNECT, ZQV_TYPE_COMMAND, 0.0f, 0), "connect");
        }
        // Runs until the deadline. A round that starts before the deadline is finished even if it
        // runs past it.
        for (int round = 0; std::chrono::steady_clock::now() < end; ++round) Round(round);
        if (in_.modem) {
            const std::string dis = Address("!", "DIS");
            Check(Write(dis.c_str(), in_.station, VK_DISCONNECT, ZQV_TYPE_COMMAND, 0.0f, 0), "disconnect");
        }
        (void)Request(ZQV_REQ_END, nullptr);
        (void)Request(ZQV_REQ_CLOSE_LINE, nullptr);
    }

private:
    // A gate address: prefix, the station in three digits, suffix.
    std::string Address(const char* prefix, const char* suffix = "") const {
        // "%.3d" pads the station to three digits: prefix "V", station 12 and suffix "A1" give
        // "V012A1".
        char text[32];
        std::snprintf(text, sizeof text, "%s%.3d%s", prefix, in_.station, suffix);
        return text;
    }

    // Every call goes through ZqvMain with this instance's own context and number, and is counted
    // in requests.
    int32_t Request(int32_t code, void* argument) {
        ZqvRequest request{};
        request.context = in_.context.get();
        request.requestCode = code;
        request.zqvNumber = in_.zqv;
        request.argument = argument;
        ++in_.requests;
        return ZqvMain(&request);
    }

    // Later failures only raise the count; the description keeps the first.
    void Check(int32_t rc, const char* what) {
        if (rc == ZQV_OK) return;
        if (in_.failures++ == 0) in_.firstFailure = std::string(what) + " gave " + std::to_string(rc);
    }

    bool Load() {
        LoadParams params{};
        if (!in_.modem) {
            // Port names hold 11 characters: "pts/N" is looked up under /dev.
            const std::string& path = in_.runner->SlavePath();
            // SlavePath reads "/dev/pts/N". Skipping its first five characters ("/dev/") leaves
            // "pts/N", which fits the port name field.
            std::snprintf(params.portName, sizeof params.portName, "%s", path.c_str() + 5);
        }
        params.lineFlag = 1;
        params.baudRate = 9600;
        params.dataBits = 8;
        const int32_t rc = Request(ZQV_REQ_LOAD, &params);
        Check(rc, "load");
        return rc == ZQV_OK;
    }

    int32_t Io(int32_t code, const char* address, int32_t station, int32_t kind, int32_t dataType) {
        // valueBits is left at 0, so MakeGate picks 32 bits for real gates and 16 for all others.
        TagIoDescriptor io = zqvtest::MakeGate(address, station, kind, dataType, value_);
        return Request(code, &io);
    }
    int32_t Read(const char* address, int32_t station, int32_t kind, int32_t dataType) {
        // The area is cleared before every read and write, so a stale value cannot pass a
        // read-back check.
        std::memset(value_, 0, sizeof value_);
        return Io(ZQV_REQ_READ, address, station, kind, dataType);
    }
    int32_t Write(const char* address, int32_t station, int32_t kind, int32_t dataType, float real, uint16_t word) {
        std::memset(value_, 0, sizeof value_);
        // Real gates carry the float; every other data type carries the word.
        if (dataType == ZQV_TYPE_REAL) {
            ZqvSetValueReal(value_, real);
        } else {
            ZqvSetValueWord(value_, word);
        }
        return Io(ZQV_REQ_WRITE, address, station, kind, dataType);
    }
    float Real() const { return zqvtest::AreaFloat(value_); }
    uint16_t Word() const { return zqvtest::AreaWord(value_); }

    // Each round reads a fixed channel, writes a factor and a status word and reads each back,
    // reads the time and an interval, scans alarms, then adds history and reads it.
    void Round(int round) {
        const int s = in_.station;
        const std::string value = Address("V", "A1");
        Check(Read(value.c_str(), s, VK_ACTUAL_VALUE, ZQV_TYPE_REAL), "value read");
        // A1 is set to 12.5 in kStationText, so any other value is counted as a failure.
        if (Real() != 12.5f) Check(ZQV_FAILED, "value read back");

        const std::string factor = Address("S", "S1");
        // round % 400 times 0.25 runs from 0.0 to 99.75 in quarter steps, and each step is exact
        // in float, which lets the read-back compare with !=. For example, round 401 gives 0.25.
        const float f = static_cast<float>(round % 400) * 0.25f;
        Check(Write(factor.c_str(), s, VK_SCALING_FACTOR, ZQV_TYPE_REAL, f, 0), "factor write");
        Check(Read(factor.c_str(), s, VK_SCALING_FACTOR, ZQV_TYPE_REAL), "factor read");
        if (Real() != f) Check(ZQV_FAILED, "factor read back");

        const std::string status = Address("P", "V5");
        // The status word is the round number cut to 16 bits.
        const auto w = static_cast<uint16_t>(round);
        Check(Write(status.c_str(), s, VK_ACTUAL_STATUS, ZQV_TYPE_INT0, 0.0f, w), "status write");
        Check(Read(status.c_str(), s, VK_ACTUAL_STATUS, ZQV_TYPE_INT0), "status read");
        if (Word() != w) Check(ZQV_FAILED, "status read back");

        const std::string time = Address("T");
        Check(Read(time.c_str(), s, VK_STATION_TIME, ZQV_TYPE_TEXT), "time read");
        const std::string interval = Address("I", "Q");
        Check(Read(interval.c_str(), s, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT1), "interval read");
        // Interval Q is 20 in kStationText.
        if (Word() != 20) Check(ZQV_FAILED, "interval read back");

        const std::string alarms = Address("!A");
        Check(Read(alarms.c_str(), s, VK_ALARM_SCAN, ZQV_TYPE_COMMAND), "alarm scan");
        // Has the station model log more history before buffer 1 is retrieved. The second argument
        // cycles through 1, 2 and 3 with the round.
        in_.model->LogRecords(1, 1 + static_cast<std::size_t>(round % 3));
        const std::string history = Address("!H", "B1");
        Check(Read(history.c_str(), s, VK_HISTORY_READ, ZQV_TYPE_COMMAND), "history read");
        if (in_.modem) {
            const std::string con = Address("!", "CON");
            // In modem mode the CON gate is also read, at the same station plus 10000 as the
            // connect.
            Check(Read(con.c_str(), 10000 + s, VK_CONNECT, ZQV_TYPE_COMMAND), "connection word");
        }
    }

    Instance& in_;
    unsigned char value_[128] = {};
};

// Registers six gates per instance with the simulated host under the instance's driver number.
// Each address is letter, three-digit station and channel: 'H', 12 and "A2MIN" give "H012A2MIN".
void DefineGates(const Instance& in) {
    char address[32];
    const struct {
        char letter;
        const char* channel;
        int32_t dataType;
    } kGates[] = {{'A', "A1", ZQV_TYPE_INT0}, {'A', "A2", ZQV_TYPE_INT0},    {'A', "D1", ZQV_TYPE_INT0},
                  {'V', "A1", ZQV_TYPE_REAL}, {'H', "A2MIN", ZQV_TYPE_REAL}, {'H', "A2MAX", ZQV_TYPE_REAL}};
    for (const auto& gate : kGates) {
        std::snprintf(address, sizeof address, "%c%.3d%s", gate.letter, in.station, gate.channel);
        QelSim_DefineGate(in.zqv, address, gate.dataType);
    }
}

// Every instance, with its station, init file and gates, is built before any thread starts. The
// threads then run side by side until the shared deadline.
TEST(ManyInstances, SideBySideInThreadsShareNoState) {
    zqvtest::ResetHost();
    zqvtest::TempWorkDir dir;
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < kSerialInstances + kModemInstances; ++i) {
        auto in = std::make_unique<Instance>();
        in->zqv = static_cast<uint8_t>(i + 1);
        in->modem = i >= kSerialInstances;
        // Direct lines each have a station of their own; the modem manager
        // reaches stations by number, so those numbers differ.
        in->station = in->modem ? 100 + i : 12;
        // Each instance gets its own station model, parsed from the same text and stamped with the
        // current time.
        in->model = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(kStationText, std::time(nullptr)));
        char name[32];
        std::snprintf(name, sizeof name, "zqvOMC%.2d.int", static_cast<int>(in->zqv));
        // Modem instances' files start with MODEM; every file sets IFG=50 and COMM_TIMEOUT=2.
        dir.Write(name, in->modem ? "MODEM\nIFG=50\nCOMM_TIMEOUT=2\n" : "IFG=50\nCOMM_TIMEOUT=2\n");
        if (in->modem) {
            // ASSERT stops the test at once if the modem manager refuses the station.
            ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(in->station), in->model.get()), 0);
        } else {
            // A direct line gets a pseudo-terminal served by a LineRunner, started before the
            // driver opens the port.
            in->runner = omcsim::LineRunner::OpenPty(in->model, {});
            in->runner->Start();
        }
        DefineGates(*in);
        instances.push_back(std::move(in));
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
    // The latch counts every instance. Each thread arrives and waits, so all requests start
    // together and overlap as much as possible.
    std::latch start(static_cast<std::ptrdiff_t>(instances.size()));
    std::vector<std::thread> threads;
    for (auto& in : instances) {
        // Captures a reference into the vector, which does not change while the threads run.
        threads.emplace_back([&start, &in, end] {
            start.arrive_and_wait();
            Worker(*in).Run(end);
        });
    }
    // All threads are joined before the checks, so every counter is read only after its thread has
    // finished.
    for (auto& thread : threads) thread.join();

    int total = 0;
    for (const auto& in : instances) {
        SCOPED_TRACE(in->modem ? "modem instance" : "direct-line instance");
        EXPECT_EQ(in->failures, 0) << "ZQV " << static_cast<int>(in->zqv) << ": " << in->firstFailure;
        EXPECT_GT(in->requests, 10);
        // At the end, the session counter for the instance's station in its own context must read
        // 1.
        EXPECT_EQ(in->context->sessionOpen[in->station], 1u);
        total += in->requests;
        // Only direct-line instances have a runner to stop.
        if (in->runner) in->runner->Stop();
    }
    // The disconnect at the end of each modem run must have left no connection open in the modem
    // manager.
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 0);
    std::printf("[ figures  ] %zu instances, %d requests in %d s\n", instances.size(), total, Seconds());
    ZqvmmSim_Reset();  // detaches the stations before they go
}

}  // namespace
