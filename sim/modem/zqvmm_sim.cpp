// The simulated modem manager: connections to stations by station number.
#include <map>
#include <mutex>

#include "zqvmmsim.h"
#include "zqvomc/host_services.h"

#if defined(_WIN32)
#define ZQVMMSIM_EXPORT __declspec(dllexport)
#else
#define ZQVMMSIM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

constexpr int32_t kIllegalReference = 7;
constexpr int32_t kCommError = 9;

struct Connection {
    uint16_t station = 0;
    int32_t timeout = 0;
};

struct Failure {
    int32_t code = 0;
    int32_t times = 0;
};

struct Manager {
    std::mutex mutex;
    std::map<uint16_t, Connection> connections;
    uint16_t nextHandle = 1;
    Failure failures[ZQVMMSIM_CALL_COUNT];
    int32_t calls[ZQVMMSIM_CALL_COUNT] = {};
};

Manager& TheManager() {
    static Manager manager;
    return manager;
}

int32_t Enter(Manager& m, ZqvmmSimCall call) {
    ++m.calls[call];
    Failure& f = m.failures[call];
    if (f.code == 0 || f.times == 0) return 0;
    if (f.times > 0) --f.times;
    return f.code;
}

// Handles 0xFFFF and 0xFFFE are the driver's markers and never handed out.
uint16_t NewHandle(Manager& m) {
    for (;;) {
        const uint16_t h = m.nextHandle++;
        if (m.nextHandle >= 0xFFFE) m.nextHandle = 1;
        if (h != 0 && h < 0xFFFE && m.connections.count(h) == 0) return h;
    }
}

}  // namespace

extern "C" {

ZQVMMSIM_EXPORT int32_t ZQVMM_Connect(uint16_t station, int32_t timeout, uint16_t* handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_CONNECT)) return rc;
    const uint16_t h = NewHandle(m);
    m.connections[h] = Connection{station, timeout};
    if (handle != nullptr) *handle = h;
    return 0;
}

ZQVMMSIM_EXPORT int32_t ZQVMM_Disconnect(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_DISCONNECT)) return rc;
    return m.connections.erase(handle) == 1 ? 0 : kIllegalReference;
}

ZQVMMSIM_EXPORT int32_t ZQVMM_Timeout(uint16_t handle, int32_t timeout) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_TIMEOUT)) return rc;
    auto it = m.connections.find(handle);
    if (it == m.connections.end()) return kIllegalReference;
    it->second.timeout = timeout;
    return 0;
}

ZQVMMSIM_EXPORT int32_t ZQVMM_Send(uint16_t handle, const char*, int32_t) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_SEND)) return rc;
    return m.connections.count(handle) == 1 ? 0 : kIllegalReference;
}

ZQVMMSIM_EXPORT int32_t ZQVMM_Receive(uint16_t handle, char*, int32_t, int32_t* received) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (received != nullptr) *received = 0;
    if (int32_t rc = Enter(m, ZQVMMSIM_RECEIVE)) return rc;
    // No station answers on this connection yet: the time-out passes.
    return m.connections.count(handle) == 1 ? kCommError : kIllegalReference;
}

ZQVMMSIM_EXPORT int32_t ZQVMM_Flush(uint16_t handle) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (int32_t rc = Enter(m, ZQVMMSIM_FLUSH)) return rc;
    return m.connections.count(handle) == 1 ? 0 : kIllegalReference;
}

ZQVMMSIM_EXPORT void ZqvmmSim_Reset(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.connections.clear();
    m.nextHandle = 1;
    for (auto& f : m.failures) f = Failure{};
    for (auto& c : m.calls) c = 0;
}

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

}  // extern "C"
