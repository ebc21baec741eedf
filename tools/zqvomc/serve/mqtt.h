// The gateway's MQTT side (libmosquitto): live values retained, history from
// the store's outbox at QoS 1 and taken off it only on the broker's
// acknowledgement, the site's status with a last will, and the get and set
// topics.
//
// Topics, under <prefix>/<site> (prefix "zqvomc"):
//   status                        "online" / "offline" (retained; the will)
//   <station>/<gate>              live value (retained)
//   <station>/<gate>/history      history records (QoS 1, in order)
//   <station>/<gate>/get          any payload: read the gate now
//   <station>/<gate>/set          a value: write the gate (allowed gates only)
//   <station>/<gate>/result       the outcome of a set or get
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "status.h"
#include "store.h"

struct mosquitto;
struct mosquitto_message;

namespace zqvomc::serve {

// A request that arrived on a get or set topic.
struct Command {
    int station = 0;
    std::string gate;
    bool write = false;
    std::string payload;
    // Called on the line's thread with the result payload, when set (the
    // HTTP API waits for it).
    std::function<void(const std::string& result)> done;
    // When set: the line runs the command only if it turns 0 (waiting) into
    // 1 (started); a caller that stopped waiting turned it into 2 first.
    std::shared_ptr<std::atomic<int>> claim;
    // A write not started by then (SteadyMs) is refused and never made; 0: none.
    int64_t deadlineMs = 0;
};

// JSON payloads.
std::string ValuePayload(const std::string& value, bool numeric, int64_t time, Quality quality);
std::string HistoryPayload(const Sample& sample);
std::string ResultPayload(bool ok, const std::string& action, const std::string& value, int32_t rc,
                          const std::string& error);

class Publisher {
public:
    Publisher(const Config& config, Store& store, Status& status);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void SetCommandHandler(std::function<void(const Command&)> handler) { handler_ = std::move(handler); }
    // No get or set reaches the handler any more (its lines are ending).
    void StopCommands();
    // Connects in the background (reconnecting with back-off) and starts the
    // outbox pump. Throws std::runtime_error on a setting libmosquitto refuses.
    void Start();
    // Publishes "offline", drains what the broker takes within `graceMs`,
    // disconnects.
    void Stop(int graceMs);

    std::string GateTopic(int station, const std::string& gate) const;
    void PublishLive(int station, const std::string& gate, const std::string& payload);
    void PublishResult(int station, const std::string& gate, const std::string& payload);
    // New records are in the outbox.
    void Wake();

    bool Connected() const { return connected_; }
    int64_t Acknowledged() const { return acknowledged_; }

private:
    static void OnConnect(mosquitto* m, void* self, int rc);
    static void OnDisconnect(mosquitto* m, void* self, int rc);
    static void OnPublish(mosquitto* m, void* self, int mid);
    static void OnMessage(mosquitto* m, void* self, const mosquitto_message* message);
    void Pump();

    const Config& config_;
    Store& store_;
    Status& status_;
    mosquitto* mosq_ = nullptr;
    std::string base_;  // "<prefix>/<site>"
    std::function<void(const Command&)> handler_;
    std::mutex handlerMutex_;  // held while a command is handed over
    bool commandsOn_ = true;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> acked_;      // mids the broker acknowledged
    uint64_t generation_ = 0;    // counts connections
    bool stopping_ = false;
    bool woken_ = false;
    bool force_ = false;
    std::atomic<bool> pumpDone_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> saidRetained_{false};
    std::atomic<int64_t> acknowledged_{0};
    std::thread pump_;
    bool started_ = false;
};

}  // namespace zqvomc::serve
