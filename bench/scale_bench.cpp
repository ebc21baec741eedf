// The driver at scale, in modem mode: the cost of one actual-value read as
// the stations of one instance grow to 1000, and as instances side by side in
// one process grow to 16. The fake platform's virtual clock makes the
// inter-frame gap free.
//
// Each curve is taken twice. Through the simulated modem manager, each
// station number with a station model of its own: the time holds the
// manager's table of connections and the models, whose memory grows with
// the stations. And with the driver alone: once connected (by the simulated
// manager), the manager's send, receive and flush are switched (ld --wrap)
// to a constant-time stand-in that answers every "*ACVA A1" with the same
// frame, so the time is the driver's own work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "core/context.h"
#include "fake_platform.h"
#include "host_log.h"
#include "temp_dir.h"
#include "wire.h"
#include "zqvomc/zqvomc.h"

// ---- a constant-time stand-in for the modem manager's data calls ------------------

namespace {
bool g_standIn = false;  // send, receive and flush answered here
// The answer to "*ACVA A1" as the station sends it (PrepareAnswer).
char g_answer[64];
std::size_t g_answerLength = 0;
struct Pending {
    std::size_t next = 0;
    bool answering = false;
};
Pending g_pending[65536];
}  // namespace

extern "C" {
int32_t __real_ZQVMM_Send(uint16_t handle, const char* bytes, int32_t length);
int32_t __real_ZQVMM_Receive(uint16_t handle, char* buffer, int32_t length, int32_t* received);
int32_t __real_ZQVMM_Flush(uint16_t handle);

int32_t __wrap_ZQVMM_Send(uint16_t handle, const char* bytes, int32_t length) {
    if (!g_standIn) return __real_ZQVMM_Send(handle, bytes, length);
    g_pending[handle] = Pending{0, true};
    return 0;
}
int32_t __wrap_ZQVMM_Receive(uint16_t handle, char* buffer, int32_t length, int32_t* received) {
    if (!g_standIn) return __real_ZQVMM_Receive(handle, buffer, length, received);
    Pending& p = g_pending[handle];
    int32_t n = 0;
    while (n < length && p.answering && p.next < g_answerLength) buffer[n++] = g_answer[p.next++];
    if (received != nullptr) *received = n;
    return n == length ? 0 : 9;  // "comm. error": nothing more comes
}
int32_t __wrap_ZQVMM_Flush(uint16_t handle) {
    if (!g_standIn) return __real_ZQVMM_Flush(handle);
    g_pending[handle] = Pending{};
    return 0;
}
}

namespace {

using zqvbench::Format;

void PrepareAnswer() {
    const std::string payload = "\"A1\",12.5,0";
    const std::string frame = zqvtest::Frame(payload);
    std::memcpy(g_answer, frame.c_str(), frame.size() + 1);
    g_answerLength = frame.size();
}

constexpr char kStationText[] = R"(name "SCALE"
address 1
channel A1    12.5   0      AR    0.0    100.0  2    0.0  100.0
)";

struct Gate {
    std::string address;
    TagIoDescriptor io{};
    uint32_t value = 0;
};

// `instances` driver instances in modem mode, each connected to stations
// 0 .. stations-1 of the simulated modem manager.
class ModemPark {
public:
    ModemPark(int instances, int stations) : instances_(instances), stations_(stations) {}

    // Empty when every instance loaded and every station connected.
    std::string Build() {
        zqvtest::ResetHost();
        zqvtest::fake::Reset();
        for (int s = 0; s < stations_; ++s) {
            if (ZqvmmSim_AttachStationText(static_cast<uint16_t>(s), kStationText) != 0) return "station text refused";
        }
        gates_.resize(static_cast<std::size_t>(stations_));
        for (int s = 0; s < stations_; ++s) {
            Gate& g = gates_[static_cast<std::size_t>(s)];
            g.address = Format("V%.3dA1", s);
            g.io.station = s;
            g.io.varKind = VK_ACTUAL_VALUE;
            g.io.dataType = ZQV_TYPE_REAL;
            g.io.valueBits = 32;
        }
        for (auto& g : gates_) {
            g.io.address = g.address.c_str();
            g.io.value = &g.value;
        }
        for (int i = 0; i < instances_; ++i) {
            const int zqv = i + 1;
            dir_.Write(Format("zqvOMC%.2d.int", zqv), "MODEM\nIFG=50\n");
            contexts_.push_back(std::make_unique<zqv::DriverContext>());
            LoadParams load{};
            load.lineFlag = 1;
            load.baudRate = 9600;
            load.dataBits = 8;
            if (Call(i, ZQV_REQ_LOAD, &load, static_cast<uint32_t>(zqv)) != 0) return Format("load of ZQV %d failed", zqv);
            for (int s = 0; s < stations_; ++s) {
                const std::string address = Format("!%.3dCON", s);
                uint32_t value = 0;
                TagIoDescriptor io{};
                io.address = address.c_str();
                io.station = 10000 + s;
                io.varKind = VK_CONNECT;
                io.dataType = ZQV_TYPE_COMMAND;
                io.valueBits = 16;
                io.value = &value;
                if (Call(i, ZQV_REQ_WRITE, &io, 0) != 0) return Format("ZQV %d: connect of station %d failed", zqv, s);
            }
        }
        zqvtest::fake::ClearSleeps();
        zqvtest::fake::ClearEvents();
        QelSim_ClearLogLines();
        return {};
    }

    // The n-th read of the round: instances take turns, each walking its stations.
    int32_t Read(int64_t n) {
        const int instance = static_cast<int>(n % instances_);
        const int station = static_cast<int>((n / instances_) % stations_);
        return Call(instance, ZQV_REQ_READ, &gates_[static_cast<std::size_t>(station)].io, 0);
    }

    // The value the last read of a station's gate brought.
    float Value(int station) const {
        return ZqvValueReal(&gates_[static_cast<std::size_t>(station)].value);
    }

    int instances() const { return instances_; }
    int stations() const { return stations_; }

private:
    int32_t Call(int instance, int32_t code, void* argument, uint32_t zqv) {
        ZqvRequest request{};
        request.context = contexts_[static_cast<std::size_t>(instance)].get();
        request.requestCode = code;
        request.zqvNumber = zqv;
        request.argument = argument;
        return ZqvMain(&request);
    }

    int instances_;
    int stations_;
    zqvtest::TempWorkDir dir_;
    std::vector<std::unique_ptr<zqv::DriverContext>> contexts_;
    std::vector<Gate> gates_;
};

// Kept between the runs that Google Benchmark makes of one case.
std::unique_ptr<ModemPark>& Park() {
    static std::unique_ptr<ModemPark> park;
    return park;
}

void RunReads(benchmark::State& state, int instances, int stations, bool standIn) {
    PrepareAnswer();
    auto& park = Park();
    if (!park || park->instances() != instances || park->stations() != stations) {
        park.reset();
        park = std::make_unique<ModemPark>(instances, stations);
        if (const std::string why = park->Build(); !why.empty()) {
            park.reset();
            state.SkipWithError(why.c_str());
            for (auto _ : state) {
            }
            return;
        }
    }
    int64_t n = 0;
    int64_t failed = 0;
    g_standIn = standIn;
    for (auto _ : state) {
        if (park->Read(n++) != 0) ++failed;
    }
    g_standIn = false;
    zqvtest::fake::ClearSleeps();
    zqvtest::fake::ClearEvents();
    if (failed != 0) state.SkipWithError("a read failed");
    if (park->Value(0) != 12.5f) state.SkipWithError("a read brought the wrong value");
    state.SetItemsProcessed(state.iterations());
}

void BM_ModemStations(benchmark::State& state) { RunReads(state, 1, static_cast<int>(state.range(0)), false); }
void BM_ModemStationsDriver(benchmark::State& state) { RunReads(state, 1, static_cast<int>(state.range(0)), true); }
// A curve's points are compared by their fastest repetition: on a shared
// machine a slow repetition is another process's turn, not the point's cost.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ModemStations)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ModemStationsDriver)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

constexpr int kStationsPerInstance = 100;
void BM_ModemInstances(benchmark::State& state) {
    RunReads(state, static_cast<int>(state.range(0)), kStationsPerInstance, false);
}
void BM_ModemInstancesDriver(benchmark::State& state) {
    RunReads(state, static_cast<int>(state.range(0)), kStationsPerInstance, true);
}
BENCHMARK(BM_ModemInstances)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ModemInstancesDriver)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

// A curve as "1: 8.1, 10: 8.2, ..." (us per read, fastest repetition) and its
// largest over its smallest; `goal`: whether the row carries the flatness goal.
void CurveRow(const std::string& figure, const char* name, std::initializer_list<int> points, bool goal) {
    std::string curve;
    double low = 0, high = 0;
    for (int p : points) {
        const zqvbench::Result* r = zqvbench::Find(Format("%s/%d@min", name, p));
        if (r == nullptr) r = zqvbench::Find(Format("%s/%d", name, p));  // run without repetitions
        if (r == nullptr) return;
        const double us = r->cpuNs / 1000;
        curve += Format("%s%d: %.2f", curve.empty() ? "" : ", ", p, us);
        low = low == 0 ? us : std::min(low, us);
        high = std::max(high, us);
    }
    const double spread = high / low;
    zqvbench::AddRow({figure, curve + " us/read", goal ? "flat: max <= 1.25x min" : "",
                      Format("%.2fx", spread), spread <= 1.25});
}

void ScaleRows() {
    CurveRow("modem mode, stations per instance: driver", "BM_ModemStationsDriver", {1, 10, 100, 1000}, true);
    CurveRow("  same, through the simulated modem manager", "BM_ModemStations", {1, 10, 100, 1000}, false);
    CurveRow("instances side by side (100 stations each): driver", "BM_ModemInstancesDriver", {1, 2, 4, 8, 16}, true);
    CurveRow("  same, through the simulated modem manager", "BM_ModemInstances", {1, 2, 4, 8, 16}, false);
}
const int kScaleRows = zqvbench::RegisterRows(ScaleRows);

}  // namespace
