/*
 * Builds the JSON payloads and runs the MQTT client. Start configures libmosquitto with a retained
 * "offline" will, then starts its network thread and a Pump thread. The static callbacks run on
 * the network thread and reach Pump through mutex_, wake_, woken_, acked_ and generation_. Pump
 * publishes outbox samples at QoS 1 in a bounded window, maps each message id to its sample id,
 * and marks samples sent only when acknowledged. OnMessage turns get and set topics into Commands
 * for the handler. Stop drains within a grace time, publishes "offline" and disconnects.
 */
#include "mqtt.h"

#include "log.h"

#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "console.h"
#include "log.h"
#include "text.h"
#include "write_policy.h"

namespace zqvomc::serve {

namespace {

using Json = nlohmann::json;

void Log(const std::string& text) { LogLine(text); }

// An empty value becomes JSON null. A numeric value that parses to a finite real becomes a number,
// for example "12.5" gives 12.5. Anything else stays a string, for example "abc" or a non-finite
// reading.
Json ValueJson(const std::string& value, bool numeric) {
    if (value.empty()) return nullptr;
    if (numeric) {
        if (const auto v = ParseReal(value); v && std::isfinite(*v)) return *v;
    }
    return value;
}

constexpr int kWindow = 200;  // history messages in flight

}  // namespace

std::string ValuePayload(const std::string& value, bool numeric, int64_t time, Quality quality) {
    Json j;
    j["value"] = ValueJson(value, numeric);
    j["time"] = Rfc3339Utc(static_cast<std::time_t>(time));
    j["quality"] = QualityName(quality);
    return j.dump();
}

std::string HistoryPayload(const Sample& sample) {
    Json j;
    // JSON cannot hold NaN or infinity, so those, like a missing value, are sent as null.
    j["value"] = sample.value && std::isfinite(*sample.value) ? Json(*sample.value) : Json(nullptr);
    j["time"] = Rfc3339Utc(static_cast<std::time_t>(sample.time));
    j["quality"] = QualityName(sample.quality);
    j["seq"] = sample.seq;
    return j.dump();
}

std::string ResultPayload(bool ok, const std::string& action, const std::string& value, int32_t rc,
                          const std::string& error) {
    Json j;
    j["ok"] = ok;
    j["action"] = action;
    if (!value.empty()) j["value"] = value;
    j["rc"] = rc;
    if (!error.empty()) j["error"] = error;
    j["time"] = Rfc3339Utc(std::time(nullptr));
    // With the replace handler, invalid UTF-8 in the action, value or error text is substituted
    // rather than making dump throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Publisher::Publisher(const Config& config, Store& store, Status& status)
    : config_(config), store_(store), status_(status) {
    base_ = config.broker.topicPrefix + "/" + config.site;
}

Publisher::~Publisher() {
    Stop(0);
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string Publisher::GateTopic(int station, const std::string& gate) const {
    return base_ + "/" + ZeroPadded(station, 3) + "/" + gate;
}

void Publisher::Start() {
    // mosquitto_lib_init runs only once per process, however many Publishers start.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    const BrokerConfig& b = config_.broker;
    // The clean-session flag is true. Passing this as user data is what lets the static callbacks
    // recover the Publisher from their self argument.
    mosq_ = mosquitto_new(b.clientId.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("cannot make an MQTT client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!b.username.empty() &&
        mosquitto_username_pw_set(mosq_, b.username.c_str(), b.password.empty() ? nullptr : b.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the broker's user name was refused");
    if (b.tls) {
        const int rc = mosquitto_tls_set(mosq_, b.caFile.c_str(), nullptr, b.certFile.empty() ? nullptr : b.certFile.c_str(),
                                         b.keyFile.empty() ? nullptr : b.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("TLS settings refused: ") + mosquitto_strerror(rc));
        mosquitto_tls_insecure_set(mosq_, b.tlsInsecure);
    }
    const std::string status = base_ + "/status";
    // If the connection drops without a clean disconnect, the broker publishes this retained
    // "offline" at QoS 1. The 7 is the length of "offline".
    mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    // Reconnect attempts wait from 1 s, growing exponentially, up to 30 s.
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_connect_callback_set(mosq_, &Publisher::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &Publisher::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &Publisher::OnPublish);
    mosquitto_message_callback_set(mosq_, &Publisher::OnMessage);
    // A failed first connect is only logged, because the network thread started below keeps
    // retrying.
    const int rc = mosquitto_connect_async(mosq_, b.host.c_str(), b.port, b.keepalive);
    if (rc != MOSQ_ERR_SUCCESS)
        Log("broker " + b.host + ":" + FormatInt(b.port) + " not reachable yet (" +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))) +
            "); retrying");
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot start the MQTT thread");
    started_ = true;
    pump_ = std::thread([this] { Pump(); });
}

void Publisher::OnConnect(mosquitto* m, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    if (rc != 0) {
        Log(std::string("broker refused the connection: ") + mosquitto_connack_string(rc));
        return;
    }
    Log("connected to broker " + p->config_.broker.host + ":" + FormatInt(p->config_.broker.port));
    const std::string status = p->base_ + "/status";
    // The 6 is the length of "online". Being retained, it replaces the will's "offline" on the
    // status topic.
    mosquitto_publish(m, nullptr, status.c_str(), 6, "online", 1, true);
    const std::string get = p->base_ + "/+/+/get";
    const std::string set = p->base_ + "/+/+/set";
    mosquitto_subscribe(m, nullptr, get.c_str(), 1);
    mosquitto_subscribe(m, nullptr, set.c_str(), 1);
    // The last values again (retained), as the broker may be a new one.
    for (const GateState& g : p->status_.Gates()) {
        // Empty addresses and addresses starting with '!' are not republished.
        if (g.address.empty() || g.address[0] == '!') continue;
        int station = 0;
        // The station number is read from up to three characters after the address's first
        // character. For example, "X012abc" gives 0, then 1, then 12.
        for (std::size_t i = 1; i < g.address.size() && i < 4; ++i) station = station * 10 + (g.address[i] - '0');
        const std::string topic = p->GateTopic(station, g.address);
        const std::string payload = ValuePayload(g.value, true, g.time, g.quality);
        mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, true);
    }
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        // A new generation_ makes Pump drop its in-flight map and restart from the beginning of
        // the outbox. Samples left unacknowledged on the old connection are therefore published
        // again.
        ++p->generation_;
        p->woken_ = true;
    }
    p->connected_ = true;
    p->status_.SetBroker(true);
    p->wake_.notify_all();
}

void Publisher::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    // Only a drop from a connected state is logged, so repeated failed reconnects stay quiet.
    if (p->connected_) Log(rc == 0 ? "disconnected from the broker" : "lost the broker; reconnecting");
    p->connected_ = false;
    p->status_.SetBroker(false);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        ++p->generation_;
        p->woken_ = true;
    }
    p->wake_.notify_all();
}

void Publisher::OnPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<Publisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        // Every acknowledged message id is queued here. Pump ignores ids it did not send, such as
        // result messages.
        p->acked_.push_back(mid);
        p->woken_ = true;
    }
    p->wake_.notify_all();
}

void Publisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* p = static_cast<Publisher*>(self);
    if (message == nullptr || message->topic == nullptr || !p->handler_) return;
    // <base>/<station>/<gate>/<get|set>
    const std::string topic = message->topic;
    // The topic must be base_ plus exactly three more segments. For example,
    // "zqvomc/site/007/T1/set" gives rest "007/T1/set", a = 3 and b = 6.
    if (topic.rfind(p->base_ + "/", 0) != 0) return;
    const std::string rest = topic.substr(p->base_.size() + 1);
    const auto a = rest.find('/');
    const auto b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos || rest.find('/', b + 1) != std::string::npos) return;
    const std::string stationText = rest.substr(0, a);
    const auto station = ParseInteger(stationText);
    // The station segment must be exactly three characters that parse as an integer. "007" is
    // accepted and "7" is dropped.
    if (stationText.size() != 3 || !station) return;
    Command c;
    c.station = static_cast<int>(*station);
    c.gate = rest.substr(a + 1, b - a - 1);
    const std::string verb = rest.substr(b + 1);
    if (verb != "get" && verb != "set") return;
    // A retained request is an old one the broker keeps, delivered again at
    // every connect: only a request sent now is run.
    if (message->retain) {
        // exchange returns the previous flag, so only the first retained request is logged.
        if (!p->saidRetained_.exchange(true))
            Log("ignored a retained " + verb + " on " + Escape(topic) +
                " (retained requests are never run; this is said once)");
        return;
    }
    c.write = verb == "set";
    // The deadline is writeTimeout seconds from now on the SteadyMs clock. Gets keep deadline 0,
    // meaning none.
    if (c.write) c.deadlineMs = SteadyMs() + int64_t{p->config_.writeTimeout} * 1000;
    // An empty payload leaves c.payload empty.
    if (message->payloadlen > 0 && message->payloadlen <= 1024)
        c.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    // A payload over 1024 bytes gets a failed result with rc 1 and never reaches the handler.
    if (message->payloadlen > 1024) {
        p->PublishResult(c.station, c.gate, ResultPayload(false, verb, "", 1, "payload longer than 1024 bytes"));
        return;
    }
    // The handler is called while handlerMutex_ is held. Once StopCommands returns, any handover
    // in progress has finished and no further call can start.
    std::lock_guard<std::mutex> lock(p->handlerMutex_);
    if (p->commandsOn_) p->handler_(c);
}

void Publisher::StopCommands() {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    commandsOn_ = false;
}

void Publisher::PublishLive(int station, const std::string& gate, const std::string& payload) {
    // Live values are dropped while disconnected. OnConnect republishes the latest values from
    // status_ after a reconnect.
    if (mosq_ == nullptr || !connected_) return;
    const std::string topic = GateTopic(station, gate);
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, true);
}

void Publisher::PublishResult(int station, const std::string& gate, const std::string& payload) {
    if (mosq_ == nullptr) return;
    const std::string topic = GateTopic(station, gate) + "/result";
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

void Publisher::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Publisher::Pump() {
    // Maps each libmosquitto message id to the outbox sample id it carries.
    std::map<int, int64_t> inflight;  // mid -> outbox sample
    int64_t queuedUpTo = 0;           // the last sample handed to libmosquitto
    uint64_t generation = 0;
    for (;;) {
        std::vector<int> acked;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The one-second timeout makes the loop run at least once a second, so records added
            // without a Wake are still picked up.
            wake_.wait_for(lock, std::chrono::seconds(1), [&] { return woken_ || force_; });
            woken_ = false;
            // Leaves at once when forced. When stopping, it also leaves once nothing is in flight
            // or the broker is gone, since no acknowledgement can then arrive.
            if (force_ || (stopping_ && (inflight.empty() || !connected_))) {
                pumpDone_ = true;
                return;
            }
            acked.assign(acked_.begin(), acked_.end());
            acked_.clear();
            if (generation != generation_) {
                // A new connection: what was in flight goes again.
                generation = generation_;
                inflight.clear();
                queuedUpTo = 0;
            }
        }
        std::vector<int64_t> done;
        // Acknowledged ids missing from inflight are dropped. Those include ids from before a
        // reconnect cleared the map.
        for (const int mid : acked) {
            if (const auto it = inflight.find(mid); it != inflight.end()) {
                done.push_back(it->second);
                inflight.erase(it);
            }
        }
        if (!done.empty()) {
            try {
                // If MarkSent throws, the error is logged and those ids are already out of
                // inflight. They are not fetched again until queuedUpTo returns to 0 on a new
                // connection.
                store_.MarkSent(done);
                acknowledged_ += static_cast<int64_t>(done.size());
            } catch (const std::exception& e) {
                Log(e.what());
            }
        }
        if (!connected_) continue;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) continue;  // finishing: wait for the acknowledgements only
        // The pump fetches only when more than half the window is free. With 150 in flight, room
        // is 50, so it waits. With 90 in flight, room is 110, so it fetches up to 110 samples
        // after queuedUpTo.
        const int room = kWindow - static_cast<int>(inflight.size());
        if (room <= kWindow / 2) continue;
        std::vector<Sample> samples;
        try {
            samples = store_.Unsent(queuedUpTo, room);
        } catch (const std::exception& e) {
            Log(e.what());
            continue;
        }
        for (const Sample& s : samples) {
            const std::string topic = GateTopic(s.station, s.gate) + "/history";
            const std::string payload = HistoryPayload(s);
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), 1, false);
            // On a failed publish the rest of the batch is left unsent. queuedUpTo stays at the
            // last sample queued, so the next fetch resumes after it.
            if (rc != MOSQ_ERR_SUCCESS) break;
            inflight[mid] = s.id;
            queuedUpTo = s.id;
        }
        // The loop runs again immediately instead of waiting up to a second.
        if (!samples.empty()) Wake();  // more may wait
    }
}

void Publisher::Stop(int graceMs) {
    // started_ makes a second Stop do nothing. The destructor relies on this when it calls
    // Stop(0).
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        woken_ = true;
    }
    wake_.notify_all();
    // The pump leaves once nothing is in flight; past the grace time it is
    // told to leave (the records stay in the outbox for the next run).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    // Polls every 10 ms up to graceMs. A grace of 0 skips the wait, and force_ below ends the pump
    // straight away.
    while (!pumpDone_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        force_ = true;
        woken_ = true;
    }
    wake_.notify_all();
    if (pump_.joinable()) pump_.join();
    // A clean disconnect does not trigger the will, so "offline" is published explicitly. The 100
    // ms sleep gives the network thread time to send it.
    if (connected_) {
        const std::string status = base_ + "/status";
        int mid = 0;
        mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", 1, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mosquitto_disconnect(mosq_);
    // With force false, loop_stop waits for the network thread to end on its own after the
    // disconnect.
    mosquitto_loop_stop(mosq_, false);
}

}  // namespace zqvomc::serve
