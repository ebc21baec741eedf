// No heap allocation inside the driver during requests once warm: every
// kind of read and write, address parsing, identification and line control,
// on a direct line and in modem mode. The warm-start drain is the one
// allowed allocation.
//
// The global operator new of this binary counts while a request runs. Calls
// out of the driver (the platform seam, the host's services and the modem
// manager, which here are the fake platform and the simulators with their
// in-process station) are wrapped with ld --wrap and do not count: what
// remains is the driver's own code and the C and C++ libraries it calls.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "fake_platform.h"
#include "host_log.h"
#include "omcsim.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "zqvomc/host_services.h"
#include "zqvomc/zqvomc.h"

// ---- counting ------------------------------------------------------------------

namespace {
bool g_counting = false;  // while a request runs
int g_outside = 0;        // depth of calls out of the driver
long g_allocations = 0;

void* Allocate(std::size_t size) {
    if (g_counting && g_outside == 0) ++g_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every form of new takes malloc's memory and every delete gives it back to
// free; GCC cannot see that pairing through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// ---- calls out of the driver ----------------------------------------------------
//
// __wrap_X replaces the driver's references to X; __real_X is X itself.

namespace {
struct Outside {
    Outside() { ++g_outside; }
    ~Outside() { --g_outside; }
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;
};
}  // namespace

#define ZQV_WRAP(ret, name, params, args) \
    ret __real_##name params;             \
    ret __wrap_##name params {            \
        Outside outside;                  \
        return __real_##name args;        \
    }

extern "C" {
using zqv::PortHandle;

// The platform seam (C++ names, as the linker sees them).
ZQV_WRAP(zqv::PortResult, _ZN3zqv8OpenPortEPKctttttPPNS_10SerialPortE,
         (const char* n, uint16_t b, uint16_t d, uint16_t s, uint16_t p, uint16_t f, PortHandle* h), (n, b, d, s, p, f, h))
ZQV_WRAP(zqv::PortResult, _ZN3zqv9ClosePortEPNS_10SerialPortE, (PortHandle h), (h))
ZQV_WRAP(int32_t, _ZN3zqv14SetReadTimeoutEPNS_10SerialPortEi, (PortHandle h, int32_t t), (h, t))
ZQV_WRAP(zqv::PortResult, _ZN3zqv10PurgeInputEPNS_10SerialPortE, (PortHandle h), (h))
ZQV_WRAP(zqv::PortResult, _ZN3zqv9WritePortEPNS_10SerialPortEPKvjPj, (PortHandle h, const void* b, uint32_t n, uint32_t* w),
         (h, b, n, w))
ZQV_WRAP(zqv::PortResult, _ZN3zqv8ReadPortEPNS_10SerialPortEPvjPj, (PortHandle h, void* b, uint32_t n, uint32_t* c), (h, b, n, c))
ZQV_WRAP(void, _ZN3zqv7SleepMsEj, (uint32_t ms), (ms))
ZQV_WRAP(std::time_t, _ZN3zqv3NowEv, (), ())
ZQV_WRAP(bool, _ZN3zqv11ToLocalTimeElP2tm, (std::time_t t, std::tm* out), (t, out))

// The host.
ZQV_WRAP(uint16_t, Qel5MkClient, (const char* n, int32_t one, int32_t zero, uint8_t* id), (n, one, zero, id))
ZQV_WRAP(uint16_t, Qel5RmClient, (uint8_t id), (id))
ZQV_WRAP(uint16_t, Qel5GetGateIdByAddressStr, (uint8_t c, uint8_t z, const char* a, int32_t* g), (c, z, a, g))
ZQV_WRAP(uint16_t, Qel5Cook, (uint8_t c, int32_t g, int32_t r, double* v), (c, g, r, v))
ZQV_WRAP(uint16_t, Qel5PutGateVal, (uint8_t c, int32_t g, int32_t m, double v, int32_t t, uint16_t z),
         (c, g, m, v, t, z))
ZQV_WRAP(uint16_t, Qel5GateForceLogEx, (uint8_t c, int32_t g, double v, int32_t z, int32_t t, int32_t z2),
         (c, g, v, z, t, z2))
ZQV_WRAP(uint16_t, Qel5GetGateVal, (uint8_t c, int32_t m, int32_t g, double* v, int32_t* a1, int32_t* a2),
         (c, m, g, v, a1, a2))
ZQV_WRAP(uint16_t, Qel5GetGateStr, (uint8_t c, int32_t m, int32_t g, char* t, int32_t* a1, int32_t* a2),
         (c, m, g, t, a1, a2))
ZQV_WRAP(uint16_t, Qel5StartAlert,
         (uint8_t c, const char* s, const char* t, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t f,
          int32_t a6, int32_t a7, int32_t a8, int32_t a9, int32_t* id),
         (c, s, t, a1, a2, a3, a4, f, a6, a7, a8, a9, id))
ZQV_WRAP(uint16_t, Qel5StampAlert, (uint8_t c, int32_t one, int32_t* id, int32_t code, int32_t z1, int32_t z2, int32_t z3),
         (c, one, id, code, z1, z2, z3))

// The modem manager.
ZQV_WRAP(int32_t, ZQVMM_Connect, (uint16_t s, int32_t t, uint16_t* h), (s, t, h))
ZQV_WRAP(int32_t, ZQVMM_Disconnect, (uint16_t h), (h))
ZQV_WRAP(int32_t, ZQVMM_Timeout, (uint16_t h, int32_t t), (h, t))
ZQV_WRAP(int32_t, ZQVMM_Send, (uint16_t h, const char* b, int32_t n), (h, b, n))
ZQV_WRAP(int32_t, ZQVMM_Receive, (uint16_t h, char* b, int32_t n, int32_t* r), (h, b, n, r))
ZQV_WRAP(int32_t, ZQVMM_Flush, (uint16_t h), (h))

// The log: the line is formatted here and handed on as a text.
void __real_err(int32_t level, const char* format, ...);
void __wrap_err(int32_t level, const char* format, ...) {
    Outside outside;
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    __real_err(level, "%s", line);
}
}  // extern "C"

namespace {

constexpr int kStation = 12;

// One request of the round, with its own descriptor and value area.
struct Step {
    Step(std::string n, int32_t c, std::string a, int32_t st = kStation, int32_t k = 0, int32_t dt = ZQV_TYPE_REAL,
         std::string text = {}, float r = 0, int16_t w = 0, long allow = 0)
        : name(std::move(n)), code(c), address(std::move(a)), station(st), kind(k), dataType(dt),
          value(std::move(text)), real(r), word(w), allowed(allow) {}
    std::string name;
    int32_t code;
    std::string address;
    int32_t station;
    int32_t kind;
    int32_t dataType;
    std::string value;  // text gates
    float real;         // real gates
    int16_t word;       // integer gates (bytes 2 and 3)
    long allowed;       // allocations the request may make
};

class Allocations : public ::testing::Test {
protected:
    void SetUp() override {
        zqvtest::ResetHost();
        zqvtest::fake::Reset();
        context_ = std::make_unique<zqv::DriverContext>();
    }
    void TearDown() override {
        g_counting = false;
        zqvtest::ResetHost();
    }

    int32_t Call(int32_t code, void* argument, long* allocations = nullptr) {
        ZqvRequest request{};
        request.context = context_.get();
        request.requestCode = code;
        request.zqvNumber = 1;
        request.argument = argument;
        g_allocations = 0;
        g_counting = allocations != nullptr;
        const int32_t rc = ZqvMain(&request);
        g_counting = false;
        if (allocations != nullptr) *allocations = g_allocations;
        return rc;
    }

    // Runs one step; the allocations it made (or -1 when it has no argument record to build).
    long Run(const Step& step, bool count) {
        unsigned char value[128] = {};
        if (!step.value.empty()) std::snprintf(reinterpret_cast<char*>(value), sizeof value, "%s", step.value.c_str());
        if (step.dataType == ZQV_TYPE_REAL) ZqvSetValueReal(value, step.real);
        if (step.word != 0) ZqvSetValueWord(value, step.word);
        TagIoDescriptor io{};
        io.address = step.address.c_str();
        io.station = step.station;
        io.varKind = step.kind;
        io.dataType = step.dataType;
        io.valueBits = step.dataType == ZQV_TYPE_REAL ? 32 : 16;
        io.value = value;
        TagDescriptor tag{};
        tag.address = step.address.c_str();
        tag.dataType = step.dataType;
        WarmStartParams warm{kStation};
        DriverInfo info{};
        ChangeParams change{};
        std::snprintf(change.portName, sizeof change.portName, "COM1");
        void* argument = &io;
        switch (step.code) {
            case ZQV_REQ_PARSE: argument = &tag; break;
            case ZQV_REQ_WARM_START: argument = &warm; break;
            case ZQV_REQ_IDENTIFY: argument = &info; break;
            case ZQV_REQ_CHANGE_PARAMS: argument = &change; break;
            case ZQV_REQ_CLOSE_LINE:
            case ZQV_REQ_REOPEN_LINE:
            case ZQV_REQ_END: argument = nullptr; break;
            default: break;
        }
        long allocations = 0;
        const int32_t rc = Call(step.code, argument, count ? &allocations : nullptr);
        if (count) results_.push_back(step.name + " rc=" + std::to_string(rc));
        return allocations;
    }

    // The round twice: once to warm up (the C library's first uses), then
    // counted. `prepare` runs before each round.
    void ExpectNoAllocations(std::vector<Step>& steps, const std::function<void(std::vector<Step>&)>& prepare = {}) {
        if (prepare) prepare(steps);
        for (const Step& s : steps) Run(s, false);
        if (prepare) prepare(steps);
        for (const Step& s : steps) EXPECT_EQ(Run(s, true), s.allowed) << s.name;
        // The requests did their work: a round where everything failed proves little.
        int ok = 0;
        for (const std::string& r : results_) ok += r.size() > 5 && r.compare(r.size() - 5, 5, " rc=0") == 0;
        EXPECT_GE(ok, static_cast<int>(steps.size()) * 2 / 3) << ::testing::PrintToString(results_);
    }

    // Forced log entries of a gate: history records stored into it.
    static int32_t Logged(const char* gate) {
        int32_t id = 0;
        return QelSim_FindGate(1, gate, &id) != 0 ? QelSim_LogEntryCount(id) : 0;
    }

    void DefineGates() {
        for (const char* gate : {"A012A1", "A012A2", "A012A3", "A012D1", "A012D2", "V012A1", "V012A2", "V012A3",
                                 "H012A2MIN", "H012A1MAX", "H012A2SUM", "H012A3DIF", "E012D1", "E012D2", "X012D1"}) {
            QelSim_DefineGate(1, gate, ZQV_TYPE_REAL);
        }
    }

    static std::vector<Step> GateRequests() {
        return {
            {"read actual value", ZQV_REQ_READ, "V012A1", kStation, VK_ACTUAL_VALUE},
            {"read alarm scan", ZQV_REQ_READ, "!A012", kStation, VK_ALARM_SCAN, ZQV_TYPE_COMMAND},
            {"read time", ZQV_REQ_READ, "T012", kStation, VK_STATION_TIME, ZQV_TYPE_TEXT},
            {"read date", ZQV_REQ_READ, "D012", kStation, VK_STATION_DATE, ZQV_TYPE_TEXT},
            {"read scaling", ZQV_REQ_READ, "C012A1L", kStation, VK_CHANNEL_SCALING},
            {"read scaling factor", ZQV_REQ_READ, "S012S2", kStation, VK_SCALING_FACTOR},
            {"read actual status (integer)", ZQV_REQ_READ, "P012V5", kStation, VK_ACTUAL_STATUS, ZQV_TYPE_INT0},
            {"read actual status (real)", ZQV_REQ_READ, "P012V105", kStation, VK_ACTUAL_STATUS},
            {"read system interval", ZQV_REQ_READ, "I012P", kStation, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0},
            {"read history", ZQV_REQ_READ, "!H012B1", kStation, VK_HISTORY_READ, ZQV_TYPE_COMMAND},
            {"read history (second buffer)", ZQV_REQ_READ_2, "!H012B2", kStation, VK_HISTORY_READ, ZQV_TYPE_COMMAND},
            {"read refused (alarm channel)", ZQV_REQ_READ, "A012A1", kStation, VK_ALARM_CHANNEL, ZQV_TYPE_INT0},
            {"write time", ZQV_REQ_WRITE, "T012", kStation, VK_STATION_TIME, ZQV_TYPE_TEXT, "12:00:00"},
            {"write date", ZQV_REQ_WRITE, "D012", kStation, VK_STATION_DATE, ZQV_TYPE_TEXT, "99/03/08"},
            {"write scaling", ZQV_REQ_WRITE, "C012A1H", kStation, VK_CHANNEL_SCALING, ZQV_TYPE_REAL, "", 90.5f},
            {"write scaling factor", ZQV_REQ_WRITE, "S012S2", kStation, VK_SCALING_FACTOR, ZQV_TYPE_REAL, "", 2.5f},
            {"write actual status (integer)", ZQV_REQ_WRITE_2, "P012V5", kStation, VK_ACTUAL_STATUS, ZQV_TYPE_INT0, "",
             0, 9},
            {"write actual status (real)", ZQV_REQ_WRITE, "P012V105", kStation, VK_ACTUAL_STATUS, ZQV_TYPE_REAL, "",
             1.5f},
            {"write system interval", ZQV_REQ_WRITE, "I012Q", kStation, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, "", 0, 25},
            {"write alarm scan", ZQV_REQ_WRITE, "!A012", kStation, VK_ALARM_SCAN, ZQV_TYPE_COMMAND},
            {"write history", ZQV_REQ_WRITE, "!H012B3", kStation, VK_HISTORY_READ, ZQV_TYPE_COMMAND},
            {"write refused (history aggregate)", ZQV_REQ_WRITE, "H012A2MIN", kStation, VK_HISTORY_AGGREGATE},
            {"parse address", ZQV_REQ_PARSE, "C012A1L", kStation, 0, ZQV_TYPE_REAL},
            {"parse refused address", ZQV_REQ_PARSE, "Q012", kStation, 0, ZQV_TYPE_REAL},
            {"identify", ZQV_REQ_IDENTIFY, ""},
        };
    }

    zqvtest::TempWorkDir dir_;
    std::unique_ptr<zqv::DriverContext> context_;
    std::vector<std::string> results_;
};

TEST_F(Allocations, NoneDuringRequestsOnADirectLineButTheWarmStartDrain) {
    omcsim::Station station(omcsim::DefaultStationConfig(std::time(nullptr)));
    zqvtest::fake::PortNamed("COM1").SetResponder([&station](zqvtest::fake::Port& port, std::string_view written) {
        station.Feed(written);
        port.QueueInput(station.TakeBytes());
    });
    dir_.Write("zqvOMC01.int", "IFG=50\n012PASSWORD=OMC26\n");
    LoadParams load{};
    std::snprintf(load.portName, sizeof load.portName, "COM1");
    load.lineFlag = 1;
    load.baudRate = 9600;
    load.dataBits = 8;
    ASSERT_EQ(Call(ZQV_REQ_LOAD, &load), 0);
    DefineGates();

    std::vector<Step> steps = GateRequests();
    steps.push_back({"warm start (drains the line)", ZQV_REQ_WARM_START, "", kStation, 0, 0, "", 0, 0, 1});
    steps.push_back({"read after warm start (logs in)", ZQV_REQ_READ, "V012A2", kStation, VK_ACTUAL_VALUE});
    steps.push_back({"close line", ZQV_REQ_CLOSE_LINE, ""});
    steps.push_back({"read without line", ZQV_REQ_READ, "V012A1", kStation, VK_ACTUAL_VALUE});
    steps.push_back({"reopen line", ZQV_REQ_REOPEN_LINE, ""});
    steps.push_back({"change of line parameters", ZQV_REQ_CHANGE_PARAMS, ""});
    steps.push_back({"read after change", ZQV_REQ_READ, "V012A3", kStation, VK_ACTUAL_VALUE});
    steps.push_back({"end", ZQV_REQ_END, ""});
    // New records before each round, so that the counted history reads fetch
    // and store records too (value buffers 1 and 2, event buffer 3).
    int32_t before = 0;
    ExpectNoAllocations(steps, [&](std::vector<Step>&) {
        for (int buffer : {1, 2, 3}) ASSERT_TRUE(station.LogRecords(buffer, 3));
        before = Logged("V012A1");
    });
    EXPECT_GT(Logged("V012A1"), before);
}

TEST_F(Allocations, NoneDuringRequestsInModemMode) {
    ASSERT_EQ(ZqvmmSim_AttachStationText(kStation, nullptr), 0);
    dir_.Write("zqvOMC01.int", "MODEM\nIFG=50\n012PASSWORD=OMC26\n");
    LoadParams load{};
    load.lineFlag = 1;
    ASSERT_EQ(Call(ZQV_REQ_LOAD, &load), 0);
    DefineGates();
    QelSim_DefineGate(1, "$x01x012", ZQV_TYPE_INT0);

    std::vector<Step> steps;
    steps.push_back({"connect", ZQV_REQ_WRITE, "!012CON", 10000 + kStation, VK_CONNECT, ZQV_TYPE_COMMAND});
    for (Step s : GateRequests()) steps.push_back(std::move(s));
    steps.push_back({"read connect gate", ZQV_REQ_READ, "!012CON", 10000 + kStation, VK_CONNECT, ZQV_TYPE_COMMAND});
    steps.push_back({"disconnect", ZQV_REQ_WRITE, "!012DIS", kStation, VK_DISCONNECT, ZQV_TYPE_COMMAND});
    steps.push_back({"read while disconnected (database value)", ZQV_REQ_READ, "V012A1", kStation, VK_ACTUAL_VALUE});
    steps.push_back({"incoming call", ZQV_REQ_WRITE, "$x01x012", kStation, VK_AUTO_ANSWER, ZQV_TYPE_INT0});
    steps.push_back({"warm start", ZQV_REQ_WARM_START, ""});
    steps.push_back({"end (disconnects all)", ZQV_REQ_END, ""});
    int32_t before = 0;
    ExpectNoAllocations(steps, [&before](std::vector<Step>& round) {
        for (int buffer : {1, 2, 3}) ASSERT_TRUE(ZqvmmSim_Station(kStation)->LogRecords(buffer, 3));
        before = Logged("V012A1");
        // The modem manager's own connection for the incoming call; the
        // gate's value carries the handle's low byte.
        uint16_t incoming = 0;
        ASSERT_EQ(ZQVMM_Connect(kStation, 100, &incoming), 0);
        ASSERT_LT(incoming, 256);
        for (Step& s : round) {
            if (s.kind == VK_AUTO_ANSWER) s.word = static_cast<int16_t>(incoming);
        }
    });
    EXPECT_GT(Logged("V012A1"), before);
}

}  // namespace
