// The simulated modem manager: connections to simulated stations by station
// number.
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "omcsim.h"
#include "zqvmmsim.h"
#include "zqvomc/host_services.h"

#if defined(_WIN32)
// Marks each exported modem-manager and control function visible outside the shared library, by
// the Windows or the GCC/Clang convention.
#define ZQVMMSIM_EXPORT __declspec(dllexport)
#else
#define ZQVMMSIM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// One answered byte waiting in a connection's receive queue; only the first byte of a model output
// chunk carries that chunk's delay, the rest carry 0, so a chunk arrives all at once after its
// delay.
struct PendingByte {
    char byte;
    uint32_t delayMs;  // before this byte
};

struct Connection {
    uint16_t station = 0;
    int32_t timeout = 0;  // hundredths of a second
    omcsim::Station* model = nullptr;  // null: a line on which no station answers
    bool broken = false;               // its station was detached
    std::deque<PendingByte> pending;
};

// model is the pointer every lookup uses; owned is filled only by ZqvmmSim_AttachStationText, so a
// caller-owned model from ZqvmmSim_AttachStation is never deleted here.
struct Attached {
    omcsim::Station* model = nullptr;
    std::unique_ptr<omcsim::Station> owned;
};

// An injected failure: code 0 or times 0 means none, a negative times never runs out.
struct Failure {
    int32_t code = 0;
    int32_t times = 0;
};

// The single process-wide state; every exported function takes mutex before touching any field.
struct Manager {
    std::mutex mutex;
    std::map<uint16_t, Connection> connections;
    std::map<uint16_t, Attached> stations;
    uint16_t nextHandle = 1;
    Failure failures[ZQVMMSIM_CALL_COUNT];
    int32_t calls[ZQVMMSIM_CALL_COUNT] = {};
    int32_t lastTimeout = -1;
    int32_t timeouts = 0;
    int64_t waitedMs = 0;
    bool realTime = false;
    int32_t unattachedCode = 0;  // Connect to a number without a station
};

Manager& TheManager() {
    static Manager manager;
    return manager;
}

// Counts the call even when it fails, then hands out the injected code. Example:
// ZqvmmSim_FailCall(ZQVMMSIM_SEND, 5, 2) makes the first two sends return 5 and the third run
// normally, while all three are counted.
int32_t Enter(Manager& m, ZqvmmSimCall call) {
    ++m.calls[call];
    Failure& f = m.failures[call];
    if (f.code == 0 || f.times == 0) return 0;
    if (f.times > 0) --f.times;
    return f.code;
}

bool Reserved(uint16_t h) { return h == 0 || h == 0xFFFE || h == 0xFFFF; }

// Handles 0, 0xFFFE and 0xFFFF are never handed out: the driver keeps the
// last two as markers.
uint16_t NewHandle(Manager& m) {
    for (;;) {
        const uint16_t h = m.nextHandle;
        m.nextHandle = static_cast<uint16_t>(h + 1);
        if (Reserved(m.nextHandle)) m.nextHandle = 1;
        if (!Reserved(h) && m.connections.count(h) == 0) return h;
    }
}

omcsim::Station* ModelOf(Manager& m, uint16_t station) {
    auto it = m.stations.find(station);
    return it == m.stations.end() ? nullptr : it->second.model;
}

// Connections keep only a raw model pointer, so they are cut loose before erase destroys an owned
// model. Matching is by pointer, so a connection made through another number that shares the same
// model breaks too.
void Forget(Manager& m, uint16_t station) {
    auto it = m.stations.find(station);
    if (it == m.stations.end()) return;
    for (auto& [handle, connection] : m.connections)
        if (connection.model == it->second.model) {
            connection.model = nullptr;  // the line breaks
            connection.broken = true;
        }
    m.stations.erase(it);
}

}  // namespace

extern "C" {

// An injected failure, or a nonzero unattached code with no station, returns before any handle is
// used. Otherwise a number without a station gets a connection with a null model, the silent line.
// handle is written only on success.
ZQVMMSIM_EXPORT int32_t ZQVMM_Connect(uint16_t station, int32_t timeout, uint16_t* handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_CONNECT)) return rc;
    omcsim::Station* model = ModelOf(m, station);
    if (model == nullptr && m.unattachedCode != 0) return m.unattachedCode;
    const uint16_t h = NewHandle(m);
    Connection connection;
    connection.station = station;
    connection.timeout = timeout;
    connection.model = model;
    m.connections[h] = std::move(connection);
    if (handle != nullptr) *handle = h;
    return 0;
}

// Erasing the connection also drops its unread answer bytes.
ZQVMMSIM_EXPORT int32_t ZQVMM_Disconnect(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_DISCONNECT)) return rc;
    return m.connections.erase(handle) == 1 ? 0 : ZQVMMSIM_ILLEGAL_REFERENCE;
}

// The new time-out applies from the next receive on this connection only.
ZQVMMSIM_EXPORT int32_t ZQVMM_Timeout(uint16_t handle, int32_t timeout) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_TIMEOUT)) return rc;
    auto it = m.connections.find(handle);
    if (it == m.connections.end()) return ZQVMMSIM_ILLEGAL_REFERENCE;
    it->second.timeout = timeout;
    return 0;
}

// A broken line reports 6 even for an empty send; a silent line, a null buffer or length <= 0
// succeeds with no effect. The model's whole output is queued behind any bytes not yet received.
ZQVMMSIM_EXPORT int32_t ZQVMM_Send(uint16_t handle, const char* bytes, int32_t length) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_SEND)) return rc;
    auto it = m.connections.find(handle);
    if (it == m.connections.end()) return ZQVMMSIM_ILLEGAL_REFERENCE;
    Connection& connection = it->second;
    if (connection.broken) return ZQVMMSIM_CONN_BROKEN;
    if (connection.model == nullptr || bytes == nullptr || length <= 0) return 0;
    connection.model->Feed(std::string_view(bytes, static_cast<std::size_t>(length)));
    for (const omcsim::Chunk& chunk : connection.model->TakeOutput()) {
        uint32_t delay = chunk.delayMs;
        for (char c : chunk.bytes) {
            connection.pending.push_back(PendingByte{c, delay});
            delay = 0;
        }
    }
    return 0;
}

// received is zeroed before the failure check, so an injected failure reports 0 bytes.
ZQVMMSIM_EXPORT int32_t ZQVMM_Receive(uint16_t handle, char* buffer, int32_t length, int32_t* received) {
    Manager& m = TheManager();
    std::unique_lock<std::mutex> lock(m.mutex);
    if (received != nullptr) *received = 0;
    if (int32_t rc = Enter(m, ZQVMMSIM_RECEIVE)) return rc;
    auto it = m.connections.find(handle);
    if (it == m.connections.end()) return ZQVMMSIM_ILLEGAL_REFERENCE;
    Connection& connection = it->second;
    // Converts hundredths of a second to milliseconds, treating a negative time-out as 0. Example:
    // a time-out of 150 gives 1500 ms.
    const int64_t timeoutMs = static_cast<int64_t>(connection.timeout > 0 ? connection.timeout : 0) * 10;
    int64_t waited = 0;
    int32_t count = 0;
    int32_t rc = 0;
    // A null buffer skips the loop and returns 0 with nothing taken; otherwise the loop ends only
    // when length bytes are read or the time-out hits.
    while (count < length && buffer != nullptr) {
        // With timeout 2000 ms against a front delay of 2500, the call waits 2000, leaves a delay
        // of 500 and returns 9; bytes already read in this call are still reported. With a
        // time-out of 0, only zero-delay bytes come.
        if (connection.pending.empty() || connection.pending.front().delayMs > timeoutMs) {
            // Nothing comes within the time-out: a late byte stays late by the rest.
            if (!connection.pending.empty())
                connection.pending.front().delayMs -= static_cast<uint32_t>(timeoutMs);
            waited += timeoutMs;
            m.lastTimeout = connection.timeout;
            ++m.timeouts;
            rc = ZQVMMSIM_COMM_ERROR;
            break;
        }
        const PendingByte next = connection.pending.front();
        connection.pending.pop_front();
        waited += next.delayMs;
        buffer[count++] = next.byte;
    }
    if (received != nullptr) *received = count;
    m.waitedMs += waited;
    // The sleep happens after the unlock, so a real wait does not block calls on other
    // connections.
    const bool sleep = m.realTime && waited > 0;
    lock.unlock();
    if (sleep) std::this_thread::sleep_for(std::chrono::milliseconds(waited));
    return rc;
}

// Drops only the queued answer bytes; the station model keeps its own state.
ZQVMMSIM_EXPORT int32_t ZQVMM_Flush(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_FLUSH)) return rc;
    auto it = m.connections.find(handle);
    if (it == m.connections.end()) return ZQVMMSIM_ILLEGAL_REFERENCE;
    it->second.pending.clear();
    return 0;
}

// Clearing the connections first means no connection holds a model pointer when owned models are
// destroyed with the stations; caller-owned models are left alone.
ZQVMMSIM_EXPORT void ZqvmmSim_Reset(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.connections.clear();
    m.stations.clear();
    m.nextHandle = 1;
    for (auto& f : m.failures) f = Failure{};
    for (auto& c : m.calls) c = 0;
    m.lastTimeout = -1;
    m.timeouts = 0;
    m.waitedMs = 0;
    m.realTime = false;
    m.unattachedCode = 0;
}

// An out-of-range call is ignored; a new setting replaces the earlier one for that call.
ZQVMMSIM_EXPORT void ZqvmmSim_FailCall(ZqvmmSimCall call, int32_t code, int32_t times) {
    if (call < 0 || call >= ZQVMMSIM_CALL_COUNT) return;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.failures[call] = Failure{code, times};
}

ZQVMMSIM_EXPORT int32_t ZqvmmSim_CallCount(ZqvmmSimCall call) {
    if (call < 0 || call >= ZQVMMSIM_CALL_COUNT) return 0;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.calls[call];
}

ZQVMMSIM_EXPORT int32_t ZqvmmSim_OpenConnections(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<int32_t>(m.connections.size());
}

// The model is built before the lock is taken, so a throwing parse returns -1 with the number's
// current station still attached. On success, connections to the old station break, even when a
// station is replaced by a new one.
ZQVMMSIM_EXPORT int32_t ZqvmmSim_AttachStationText(uint16_t station, const char* text) {
    std::unique_ptr<omcsim::Station> model;
    try {
        const std::time_t now = std::time(nullptr);
        model = std::make_unique<omcsim::Station>(text == nullptr ? omcsim::DefaultStationConfig(now)
                                                                   : omcsim::ParseStationConfig(text, now));
    } catch (const std::exception&) {
        return -1;
    }
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    Forget(m, station);
    Attached& attached = m.stations[station];
    attached.model = model.get();
    attached.owned = std::move(model);
    return 0;
}

// A null model only detaches; the fresh entry has no owned pointer, so the caller keeps ownership.
ZQVMMSIM_EXPORT int32_t ZqvmmSim_AttachStation(uint16_t station, omcsim::Station* model) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    Forget(m, station);
    if (model != nullptr) m.stations[station].model = model;
    return 0;
}

ZQVMMSIM_EXPORT void ZqvmmSim_DetachStation(uint16_t station) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    Forget(m, station);
}

// The pointer is returned after the lock is released; it must not be used once the station is
// detached or the manager is reset.
ZQVMMSIM_EXPORT omcsim::Station* ZqvmmSim_Station(uint16_t station) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return ModelOf(m, station);
}

// Map order makes this the highest-numbered handle to the station, broken connections included.
ZQVMMSIM_EXPORT uint16_t ZqvmmSim_HandleOf(uint16_t station) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    uint16_t found = 0;
    for (const auto& [handle, connection] : m.connections)
        if (connection.station == station) found = handle;
    return found;
}

ZQVMMSIM_EXPORT int32_t ZqvmmSim_ConnectionTimeout(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.connections.find(handle);
    return it == m.connections.end() ? -1 : it->second.timeout;
}

// Holds the connection's time-out in hundredths of a second, not milliseconds.
ZQVMMSIM_EXPORT int32_t ZqvmmSim_LastTimeout(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.lastTimeout;
}

ZQVMMSIM_EXPORT int32_t ZqvmmSim_TimeoutCount(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.timeouts;
}

// Adds up in virtual time whether or not real-time waiting is on.
ZQVMMSIM_EXPORT int64_t ZqvmmSim_WaitedMs(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.waitedMs;
}

ZQVMMSIM_EXPORT void ZqvmmSim_SetRealTime(int32_t on) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.realTime = on != 0;
}

// Connect returns the code exactly as given; any nonzero value refuses.
ZQVMMSIM_EXPORT void ZqvmmSim_SetUnattachedConnect(int32_t code) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.unattachedCode = code;
}

// A reserved value becomes 1; NewHandle still skips handles that are open.
ZQVMMSIM_EXPORT void ZqvmmSim_SetNextHandle(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.nextHandle = Reserved(handle) ? 1 : handle;
}

}  // extern "C"
