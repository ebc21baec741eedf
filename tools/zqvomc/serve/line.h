// One line of the gateway: its driver instance, its own thread, and the
// scheduler that runs the line's gates earliest due first. A station that
// fails is tried again after a growing pause while the others go on; a
// serial port that disappears is reopened when it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "command_queue.h"
#include "config.h"
#include "history_stream.h"
#include "driver_loader.h"
#include "gates.h"
#include "mqtt.h"
#include "port_watch.h"
#include "status.h"
#include "store.h"

namespace zqvomc::serve {

class Line {
public:
    Line(const LineConfig& config, uint8_t zqv, const DriverLibrary& library, uint32_t contextSize, Store& store,
         Publisher* publisher, Status& status, int verbosity);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Request 1 on the line (the process's current folder holds the
    // initialisation file) and the gates; on the calling thread.
    // Returns an error text, empty on success.
    std::string Load(const std::string& driverPort);
    void Start();
    // Finishes the request in progress, then ends the instance (requests 11 and 12).
    void Stop();
    void Join();
    // Joins the line's thread if it ends by `deadline`; false when it is
    // still in a request then (a long retrieval), the thread left running.
    bool JoinBy(std::chrono::steady_clock::time_point deadline);

    bool Serves(int station) const;
    void Enqueue(const Command& command);

    const std::string& name() const { return config_.name; }

    // The driver's hooks land here on this line's thread.
    void OnLog(int32_t level, const char* text);
    void OnForceLog(int32_t gateId, double value, int32_t time);

private:
    struct GateInfo {
        std::string address;
        int station = 0;
        int32_t dataType = 0;
        TagDescriptor tag{};
        int32_t gateId = 0;
        double interval = 0;  // polled on its own every so many seconds; 0: not
    };
    struct Task {
        std::size_t gate = 0;  // index in gates_
        double interval = 60;
        int64_t dueMs = 0;
    };
    struct StationRun {
        const StationConfig* config = nullptr;
        StationState state;
        bool connected = false;  // modem mode
        int64_t callStartMs = 0; // when the call in progress got through
        int connectGate = -1;
        int disconnectGate = -1;
        std::vector<int32_t> alarmGateIds;
        std::vector<std::string> alarmAddresses;
    };
    // History of one station's buffer that the store has not taken yet: the
    // start of a read from the buffer's start that failed (the driver reads
    // on after it next time), or a retrieval whose commit failed (the
    // buffer's next retrievals wait until it is stored).
    struct Held {
        std::vector<StreamRecord> records;
        bool fromStart = false;
        bool waitsForStore = false;
        int failures = 0;
        int64_t retryAtMs = 0;
    };
    using BufferKey = std::pair<int, int>;  // (station, buffer)

    void Run();
    int Define(const std::string& address, int32_t dataType, int station, bool parse);
    int32_t Request(int32_t code, GateInfo& gate, ValueArea* area, StationRun& station);
    void RunTask(Task& task);
    void ReadLive(GateInfo& gate, StationRun& station);
    // Stores, shows and publishes a live read's result.
    void PutLive(const GateInfo& gate, int32_t rc, const ValueArea& area);
    void ScanAlarms(GateInfo& gate, StationRun& station);
    void RetrieveHistory(GateInfo& gate, StationRun& station);
    // The records a read from the start delivers after a failed one.
    std::vector<StreamRecord> JoinHeld(Held& held) const;
    // Commits a retrieval, or holds it when the store fails; the new samples
    // stored (0 while held).
    int CommitHistory(Retrieval retrieval, StationRun& station);
    // Commits held retrievals whose time has come.
    // (Every pass of the line's loop, at most a second apart.)
    void RetryHeld(bool force);
    // A store failure is said once, until the store takes a write again.
    void StoreFailed(const std::string& what, const std::exception& e);
    void StoreWorked();
    void HandleCommand(const Command& command);
    // The polled gate due first (a station in its back-off waits), and when.
    Task* NextTask(int64_t* due);
    // The answer to a command: ok, the value, the result code, the error.
    using Reply = std::function<void(bool, const std::string&, int32_t, const std::string&)>;
    void HandleWrite(const Command& c, const std::string& address, int index, StationRun& station, const Reply& reply);
    // A get for a station in its back-off: the last value known, no call.
    void AnswerFromLastState(const std::string& address, const StationRun& station, const Reply& reply);
    // Modem mode (line_modem.cpp): calls the station unless its call is up.
    bool EnsureConnected(StationRun& station);
    // Hangs up every call whose station has nothing due within the linger time.
    void HangUpIdleCalls();
    void HangUp(StationRun& station);
    // The call is over (hung up, or lost): its time counts.
    void EndCall(StationRun& station);
    void AfterResult(StationRun& station, int32_t rc);
    // Waits for a port that is not open and opens it when it is there.
    void CheckPort();
    // Closes the port when its name leads to another device or to none (a
    // replug), or when a station did not answer (a dead descriptor): the
    // next pass opens it again.
    void WatchPort();
    // One try to open the port under the name its path leads to now.
    bool CheckPortOnce(bool say);
    void ClosePort(const std::string& why);
    void SaveStats(bool force);
    StationRun* FindStation(int number);
    int64_t NowMs() const;
    void Say(const std::string& text) const;

    LineConfig config_;
    uint8_t zqv_;
    DriverInstance instance_;
    Store& store_;
    Publisher* publisher_;
    Status& status_;
    int verbosity_;
    std::string driverPort_;  // the name the driver opened the port by
    std::unique_ptr<PortWatch> portWatch_;
    bool reopen_ = false;      // a station did not answer: open the port afresh
    int64_t portWatchedMs_ = 0;
    bool loaded_ = false;

    std::vector<GateInfo> gates_;
    std::unordered_map<int32_t, std::size_t> byId_;
    std::vector<Task> tasks_;
    std::map<int, StationRun> stations_;
    // Buffers whose position the driver knows (a retrieval succeeded in this
    // instance): their reads continue where the last one ended.
    std::map<BufferKey, bool> known_;
    std::map<BufferKey, Held> held_;
    bool storeFailing_ = false;

    // The retrieval in progress.
    bool collecting_ = false;
    std::vector<StreamRecord> entries_;
    StationRun* current_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    CommandQueue commands_;
    bool commandLast_ = false;  // the last turn went to a command: a due poll has the next
    bool stop_ = false;
    bool finished_ = false;  // Run() has returned
    std::thread thread_;
    int64_t statsSavedMs_ = 0;
    LineState lineState_;
};

// Routes the simulated host's log and forced-log calls to the Line whose
// thread made them. Installed once per process.
void InstallHostHooks();

}  // namespace zqvomc::serve
