// The simulated host library: a gate database, alerts, clients and the log,
// answering the calls that the driver makes, plus control functions for tests.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qelsim.h"
#include "zqvomc/host_services.h"
#include "zqvomc/zqvomc.h"

#if defined(_WIN32)
#define QELSIM_EXPORT __declspec(dllexport)
#else
// Marks each exported host service and control function visible in the shared library, so the
// driver's dynamic references can bind to these definitions.
#define QELSIM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// err checks the cap before appending. When the deque holds 200000 lines, the first 100000 are
// erased, and the new line makes 100001.
constexpr std::size_t kMaxLogLines = 200000;  // oldest half dropped beyond this
// Each log line is formatted into a buffer of this size. vsnprintf truncates a longer message to
// 4095 characters before it is stored, echoed or passed to the hook.
constexpr int kLineSize = 4096;

// Cooked tests only for kReal. A gate of any other data type is cooked as a signed 16-bit integer.
enum GateType : int32_t { kReal = 3, kText = 7 };

struct LogEntry {
    double value;
    int32_t time;
};

// A gate's id is its position in Host.gates plus one. puts counts Qel5PutGateVal calls since the
// last reset. log grows on each Qel5GateForceLogEx while keepLogEntries is set.
struct Gate {
    std::string address;
    uint8_t zqv = 0;
    int32_t dataType = 0;
    double value = 0.0;
    int32_t time = 0;
    int32_t puts = 0;
    std::string text;
    std::vector<LogEntry> log;
};

// id comes from Host.nextAlertId. stamped goes from false to true once, so a second stamp of the
// same alert fails with status 2.
struct Alert {
    std::string source;
    std::string text;
    int32_t id = 0;
    bool stamped = false;
};

// Clients are never erased until a reset. Qel5RmClient only clears active, so removed clients
// still count towards the id sequence.
struct Client {
    std::string name;
    uint8_t id = 0;
    bool active = true;
};

// Set by QelSim_FailCall and consumed by Enter. A status of 0 or a times of 0 means the call
// succeeds. For example, times 2 fails the next two calls and then lets them through.
struct Failure {
    uint16_t status = 0;
    int32_t times = 0;  // < 0: always
};

// Hashes texts and looks them up by std::string_view without building a string.
struct TextHash {
    using is_transparent = void;
    // Stored keys and looked-up views hash through the same string_view hash, so equal texts meet
    // in one bucket. is_transparent, together with std::equal_to<>, enables the heterogeneous find
    // used by GateIdOf.
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using GateIndex = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;

// The one process-wide state. Every exported function takes mutex before touching it, except where
// a hook is called afterwards.
struct Host {
    std::mutex mutex;
    std::vector<Gate> gates;  // gate id = index + 1
    // A uint8_t ZQV number selects any of the 256 slots, so lookups need no bounds check. The same
    // address may name different gates under different ZQV numbers.
    GateIndex index[256];     // per ZQV number: address -> gate id
    std::vector<Alert> alerts;
    std::vector<Client> clients;
    std::deque<std::pair<int32_t, std::string>> lines;
    // Both arrays are indexed by QelSimCall. QelSim_FailCall and QelSim_CallCount check the range
    // before indexing them.
    Failure failures[QELSIM_CALL_COUNT];
    int32_t calls[QELSIM_CALL_COUNT] = {};
    int32_t nextAlertId = 1;
    bool echo = false;
    QelSimLogHook hook = nullptr;
    void* hookUser = nullptr;
    QelSimForceLogHook forceLogHook = nullptr;
    void* forceLogUser = nullptr;
    bool keepLogEntries = true;
    bool keepLogLines = true;
};

// A function-local static, constructed on first use; C++ makes that initialisation thread-safe.
Host& TheHost() {
    static Host host;
    return host;
}

// Counts the call; returns the status it is to fail with, or 0.
uint16_t Enter(Host& h, QelSimCall call) {
    // The call is counted even when it goes on to fail, so QelSim_CallCount includes injected
    // failures.
    ++h.calls[call];
    Failure& f = h.failures[call];
    // A negative times never reaches zero here, so the failure repeats until it is replaced or
    // reset.
    if (f.status == 0 || f.times == 0) return 0;
    if (f.times > 0) --f.times;
    return f.status;
}

// The id of the gate that driver `zqv` knows by `address`, 0 when none.
int32_t GateIdOf(const Host& h, uint8_t zqv, const char* address) {
    const GateIndex& index = h.index[zqv];
    // Finds by string_view, so no temporary string is built; the address must be NUL-terminated.
    const auto it = index.find(std::string_view(address));
    return it == index.end() ? 0 : it->second;
}

Gate* FindGate(Host& h, int32_t gateId) {
    // Ids below 1 or past the end give nullptr. The host services turn that into status 2, the
    // control functions into 0.
    if (gateId < 1 || static_cast<std::size_t>(gateId) > h.gates.size()) return nullptr;
    return &h.gates[static_cast<std::size_t>(gateId) - 1];
}

void CopyOut(const std::string& from, char* to, int32_t size) {
    if (to == nullptr || size <= 0) return;
    // The "%s" keeps gate text from being read as a format. Output is cut to size minus one bytes
    // and always NUL-terminated.
    std::snprintf(to, static_cast<std::size_t>(size), "%s", from.c_str());
}

double Cooked(const Gate& gate, int32_t raw) {
    // Real gates read all four raw bytes as a float. Any other gate reads the upper 16-bit half as
    // signed, so a raw made by ZqvRawFromWord(0xFFFF) cooks to -1.0.
    if (gate.dataType == kReal) return static_cast<double>(ZqvRawReal(raw));
    return static_cast<double>(static_cast<int16_t>(ZqvRawWord(raw)));
}

// Forgets what runs of the driver left besides the gates: alerts, clients,
// log lines, failures and counters.
void ForgetRunState(Host& h) {
    // Gates, hooks, echo and the keep flags survive this. Only per-run records and counters are
    // cleared.
    h.alerts.clear();
    h.clients.clear();
    h.lines.clear();
    for (auto& f : h.failures) f = Failure{};
    for (auto& c : h.calls) c = 0;
    h.nextAlertId = 1;
}

}  // namespace

extern "C" {

// ---- The host services --------------------------------------------------

QELSIM_EXPORT void err(int32_t level, const char* format, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    // A null format is replaced by a fixed text rather than handed to vsnprintf.
    std::vsnprintf(line, sizeof line, format != nullptr ? format : "(null format)", args);
    va_end(args);
    Host& h = TheHost();
    // The hook and its user pointer are copied under the lock and called after it is released. A
    // hook that logs again, or calls another function here, would otherwise deadlock on the
    // non-recursive mutex.
    QelSimLogHook hook = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.keepLogLines) {
            if (h.lines.size() >= kMaxLogLines) h.lines.erase(h.lines.begin(), h.lines.begin() + kMaxLogLines / 2);
            h.lines.emplace_back(level, line);
        }
        // Echoing while the lock is held keeps lines from concurrent callers from interleaving on
        // stderr.
        if (h.echo) std::fprintf(stderr, "[%2d] %s\n", static_cast<int>(level), line);
        hook = h.hook;
        user = h.hookUser;
    }
    if (hook != nullptr) hook(level, line, user);
}

QELSIM_EXPORT uint16_t Qel5MkClient(const char* name, int32_t, int32_t, uint8_t* clientId) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // An injected failure returns before any client is added and before clientId is written.
    if (uint16_t rc = Enter(h, QELSIM_MKCLIENT)) return rc;
    Client c;
    c.name = name != nullptr ? name : "";
    // Ids run 1 to 255 by position in the list, so the 256th client made since the last reset gets
    // id 1 again.
    c.id = static_cast<uint8_t>(h.clients.size() % 255 + 1);
    h.clients.push_back(c);
    if (clientId != nullptr) *clientId = c.id;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5RmClient(uint8_t clientId) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_RMCLIENT)) return rc;
    // Only the first active client with this id is deactivated. An unknown or already removed id
    // returns 1.
    for (Client& c : h.clients) {
        if (c.id == clientId && c.active) {
            c.active = false;
            return 0;
        }
    }
    return 1;
}

QELSIM_EXPORT uint16_t Qel5GetGateIdByAddressStr(uint8_t, uint8_t zqvNumber, const char* address, int32_t* gateId) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_GATE_ID)) return rc;
    // A null address gets the same status 5 as an address with no gate.
    if (address == nullptr) return 5;
    const int32_t id = GateIdOf(h, zqvNumber, address);
    if (id == 0) return 5;
    if (gateId != nullptr) *gateId = id;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5Cook(uint8_t, int32_t gateId, int32_t rawValue, double* value) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_COOK)) return rc;
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 2;
    if (value != nullptr) *value = Cooked(*gate, rawValue);
    return 0;
}

// The mode and the trailing word are ignored. Only value, time and the put count change; the
// gate's text is untouched.
QELSIM_EXPORT uint16_t Qel5PutGateVal(uint8_t, int32_t gateId, int32_t, double value, int32_t time, uint16_t) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_PUT_GATE_VAL)) return rc;
    Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 2;
    gate->value = value;
    gate->time = time;
    ++gate->puts;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5GateForceLogEx(uint8_t, int32_t gateId, double value, int32_t, int32_t time, int32_t) {
    Host& h = TheHost();
    QelSimForceLogHook hook = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (uint16_t rc = Enter(h, QELSIM_FORCE_LOG)) return rc;
        Gate* gate = FindGate(h, gateId);
        if (gate == nullptr) return 2;
        // With keepLogEntries off, nothing is stored, but the hook below still sees every forced
        // entry.
        if (h.keepLogEntries) gate->log.push_back({value, time});
        hook = h.forceLogHook;
        user = h.forceLogUser;
    }
    if (hook != nullptr) hook(gateId, value, time, user);
    return 0;
}

QELSIM_EXPORT uint16_t Qel5GetGateVal(uint8_t, int32_t, int32_t gateId, double* value, int32_t* aux1,
                                      int32_t* aux2) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_GET_GATE_VAL)) return rc;
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 2;
    // aux1 carries the time of the last put, and aux2 is always 0.
    if (value != nullptr) *value = gate->value;
    if (aux1 != nullptr) *aux1 = gate->time;
    if (aux2 != nullptr) *aux2 = 0;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5GetGateStr(uint8_t, int32_t, int32_t gateId, char* text, int32_t* aux1, int32_t* aux2) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_GET_GATE_STR)) return rc;
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 2;
    // Writes up to QELSIM_TEXT_SIZE bytes into text, so the caller's buffer must hold that many.
    // QelSim_SetText keeps stored texts short enough to fit.
    CopyOut(gate->text, text, QELSIM_TEXT_SIZE);
    if (aux1 != nullptr) *aux1 = gate->time;
    if (aux2 != nullptr) *aux2 = 0;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5StartAlert(uint8_t, const char* source, const char* text, int32_t, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t* alertId) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_START_ALERT)) return rc;
    Alert a;
    a.source = source != nullptr ? source : "";
    a.text = text != nullptr ? text : "";
    // Alert ids start at 1 after each reset and only increase, so they are unique within a run.
    a.id = h.nextAlertId++;
    h.alerts.push_back(a);
    if (alertId != nullptr) *alertId = a.id;
    return 0;
}

QELSIM_EXPORT uint16_t Qel5StampAlert(uint8_t, int32_t, int32_t* alertId, int32_t, int32_t, int32_t, int32_t) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (uint16_t rc = Enter(h, QELSIM_STAMP_ALERT)) return rc;
    if (alertId == nullptr) return 2;
    for (Alert& a : h.alerts) {
        // Only an unstamped alert matches. A stamped or unknown id ends in status 2.
        if (a.id == *alertId && !a.stamped) {
            a.stamped = true;
            return 0;
        }
    }
    return 2;
}

// ---- Control functions --------------------------------------------------

QELSIM_EXPORT void QelSim_Reset(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // A full reset: gate ids start again from 1, so ids kept from before refer to nothing or to
    // newly defined gates.
    h.gates.clear();
    for (GateIndex& index : h.index) index.clear();
    ForgetRunState(h);
}

QELSIM_EXPORT void QelSim_ResetValues(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Addresses, ZQV numbers and data types stay, so gate ids and index entries remain valid
    // across this reset.
    for (Gate& g : h.gates) {
        g.value = 0.0;
        g.time = 0;
        g.puts = 0;
        g.text.clear();
        g.log.clear();
    }
    ForgetRunState(h);
}

QELSIM_EXPORT void QelSim_SetEcho(int32_t on) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.echo = on != 0;
}

QELSIM_EXPORT void QelSim_SetLogHook(QelSimLogHook hook, void* user) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.hook = hook;
    h.hookUser = user;
}

QELSIM_EXPORT void QelSim_SetForceLogHook(QelSimForceLogHook hook, void* user) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.forceLogHook = hook;
    h.forceLogUser = user;
}

QELSIM_EXPORT void QelSim_KeepLogEntries(int32_t keep) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.keepLogEntries = keep != 0;
}

QELSIM_EXPORT int32_t QelSim_DefineGate(uint8_t zqv, const char* address, int32_t dataType) {
    if (address == nullptr) return 0;
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Defining an existing address again returns its id and keeps its first data type.
    if (const int32_t id = GateIdOf(h, zqv, address)) return id;
    Gate g;
    g.address = address;
    g.zqv = zqv;
    g.dataType = dataType;
    h.gates.push_back(std::move(g));
    const auto id = static_cast<int32_t>(h.gates.size());
    // The key is built from the stored gate's address after push_back, and the entry maps it to
    // the new gate's id.
    h.index[zqv].emplace(h.gates.back().address, id);
    return id;
}

QELSIM_EXPORT int32_t QelSim_FindGate(uint8_t zqv, const char* address, int32_t* gateId) {
    if (address == nullptr) return 0;
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const int32_t id = GateIdOf(h, zqv, address);
    if (id == 0) return 0;
    if (gateId != nullptr) *gateId = id;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_GateCount(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int32_t>(h.gates.size());
}

QELSIM_EXPORT int32_t QelSim_GateInfo(int32_t gateId, char* address, int32_t size, uint8_t* zqv, int32_t* dataType) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 0;
    CopyOut(gate->address, address, size);
    if (zqv != nullptr) *zqv = gate->zqv;
    if (dataType != nullptr) *dataType = gate->dataType;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_GetValue(int32_t gateId, double* value, int32_t* time, int32_t* puts) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 0;
    if (value != nullptr) *value = gate->value;
    if (time != nullptr) *time = gate->time;
    if (puts != nullptr) *puts = gate->puts;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_SetValue(int32_t gateId, double value) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 0;
    gate->value = value;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_SetText(int32_t gateId, const char* text) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    Gate* gate = FindGate(h, gateId);
    if (gate == nullptr || text == nullptr) return 0;
    // strnlen caps the stored text at QELSIM_TEXT_SIZE minus one characters, so the fixed-size
    // copy in Qel5GetGateStr always fits with its NUL.
    gate->text.assign(text, strnlen(text, QELSIM_TEXT_SIZE - 1));
    return 1;
}

QELSIM_EXPORT int32_t QelSim_GetText(int32_t gateId, char* text, int32_t size) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr) return 0;
    CopyOut(gate->text, text, size);
    return 1;
}

QELSIM_EXPORT int32_t QelSim_LogEntryCount(int32_t gateId) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const Gate* gate = FindGate(h, gateId);
    return gate == nullptr ? 0 : static_cast<int32_t>(gate->log.size());
}

QELSIM_EXPORT int32_t QelSim_GetLogEntry(int32_t gateId, int32_t index, double* value, int32_t* time) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    const Gate* gate = FindGate(h, gateId);
    if (gate == nullptr || index < 0 || static_cast<std::size_t>(index) >= gate->log.size()) return 0;
    const LogEntry& e = gate->log[static_cast<std::size_t>(index)];
    if (value != nullptr) *value = e.value;
    if (time != nullptr) *time = e.time;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_LogLineCount(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int32_t>(h.lines.size());
}

QELSIM_EXPORT int32_t QelSim_GetLogLine(int32_t index, int32_t* level, char* text, int32_t size) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Indexes count from the oldest kept line. They shift down by 100000 whenever err trims the
    // deque.
    if (index < 0 || static_cast<std::size_t>(index) >= h.lines.size()) return 0;
    const auto& line = h.lines[static_cast<std::size_t>(index)];
    if (level != nullptr) *level = line.first;
    CopyOut(line.second, text, size);
    return 1;
}

QELSIM_EXPORT void QelSim_KeepLogLines(int32_t keep) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.keepLogLines = keep != 0;
}

QELSIM_EXPORT void QelSim_ClearLogLines(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.lines.clear();
}

QELSIM_EXPORT int32_t QelSim_AlertCount(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int32_t>(h.alerts.size());
}

QELSIM_EXPORT int32_t QelSim_GetAlert(int32_t index, char* source, int32_t sourceSize, char* text, int32_t textSize,
                                      int32_t* alertId, int32_t* stamped) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= h.alerts.size()) return 0;
    const Alert& a = h.alerts[static_cast<std::size_t>(index)];
    CopyOut(a.source, source, sourceSize);
    CopyOut(a.text, text, textSize);
    if (alertId != nullptr) *alertId = a.id;
    if (stamped != nullptr) *stamped = a.stamped ? 1 : 0;
    return 1;
}

QELSIM_EXPORT int32_t QelSim_ClientCount(void) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<int32_t>(h.clients.size());
}

QELSIM_EXPORT int32_t QelSim_GetClient(int32_t index, char* name, int32_t size, uint8_t* clientId, int32_t* active) {
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= h.clients.size()) return 0;
    const Client& c = h.clients[static_cast<std::size_t>(index)];
    CopyOut(c.name, name, size);
    if (clientId != nullptr) *clientId = c.id;
    if (active != nullptr) *active = c.active ? 1 : 0;
    return 1;
}

QELSIM_EXPORT void QelSim_FailCall(QelSimCall call, uint16_t status, int32_t times) {
    // An out-of-range call code is ignored silently.
    if (call < 0 || call >= QELSIM_CALL_COUNT) return;
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Replaces any earlier failure for this call. Passing status 0 or times 0 removes it.
    h.failures[call] = Failure{status, times};
}

QELSIM_EXPORT int32_t QelSim_CallCount(QelSimCall call) {
    if (call < 0 || call >= QELSIM_CALL_COUNT) return 0;
    Host& h = TheHost();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.calls[call];
}

}  // extern "C"
