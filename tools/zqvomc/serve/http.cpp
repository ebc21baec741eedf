/*
 * Implements the Api handlers. Each one builds an HttpReply from snapshots of Status, from the
 * store and from the config, with JSON made by nlohmann. Gates merges three sources, keyed by
 * address: live gate states, the store's history counts and the configured writable lists. History
 * returns pages of store samples with a cursor. Write checks the switch, the bearer token, the
 * address, the allow list and the value, in that order, and only then does RunWrite queue a
 * Command for the line and block until its result arrives or the deadline passes.
 */
#include "http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include "text.h"
#include "write_policy.h"

namespace zqvomc::serve {

namespace {

using Json = nlohmann::json;

// Produces compact output. The replace handler turns invalid UTF-8 from station text into U+FFFD
// instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpReply JsonReply(const Json& j, int status = 200) {
    HttpReply r;
    r.status = status;
    r.body = Dump(j);
    r.body += '\n';
    return r;
}

// The "!A" and "!H" prefixes are tested before the plain '!'. For example, "!H001" is
// history-read, "!X" is command, a leading 'A' is alarm, a leading 'T' or 'D' is clock, and
// anything else is value. The tests are case-sensitive.
const char* GateKind(const std::string& address) {
    if (address.rfind("!A", 0) == 0) return "alarm-scan";
    if (address.rfind("!H", 0) == 0) return "history-read";
    if (!address.empty() && address[0] == '!') return "command";
    if (!address.empty() && address[0] == 'A') return "alarm";
    if (!address.empty() && (address[0] == 'T' || address[0] == 'D')) return "clock";
    return "value";
}

// A time of 0 or below becomes null, which covers both "never" and times the driver could not
// convert.
Json TimeJson(int64_t time) { return time > 0 ? Json(Rfc3339Utc(static_cast<std::time_t>(time))) : Json(nullptr); }

// The value as JSON: a number when the text is one.
Json ValueJson(const std::string& text) {
    if (text.empty()) return nullptr;
    if (const auto number = ParseReal(text)) return *number;
    return text;
}

// Quotes a field only when it holds a comma, a quote, CR or LF, and doubles any quotes inside. For
// example, a"b,c becomes "a""b,c".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A Prometheus label value: backslash, double quote and newline escaped.
std::string LabelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// A length mismatch sets diff up front, and the shorter input is padded with zeros. The loop
// therefore always runs to the longer length: for example, "ab" against "abc" is compared in three
// steps and gives diff 1.
bool SameSecret(std::string_view a, std::string_view b) {
    // Every byte compared, whatever differs first.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

HttpReply ErrorReply(int status, const std::string& message) {
    Json j;
    j["error"] = message;
    return JsonReply(j, status);
}

Api::Api(const Config& config, Status& status, Store& store, Enqueue enqueue, int writeTimeoutMs)
    : config_(config), status_(status), store_(store), enqueue_(std::move(enqueue)), writeTimeoutMs_(writeTimeoutMs) {}

// When no line has the station's line name, the station's own reachable flag decides.
bool Api::Reachable(const StationState& station) const {
    // A station behind a port that is not open does not answer either.
    for (const LineState& l : status_.Lines()) {
        if (l.name == station.line && !l.portOpen) return false;
    }
    return station.reachable;
}

HttpReply Api::Stations() const {
    Json lines = Json::array();
    for (const LineState& l : status_.Lines()) {
        lines.push_back({{"name", l.name},
                         {"port", l.port},
                         {"port_open", l.portOpen},
                         {"requests", l.requests},
                         {"queue", l.queue},
                         {"retrieving", l.retrieving}});
    }
    Json stations = Json::array();
    for (const StationState& s : status_.Stations()) {
        const StationStats& st = s.stats;
        // "result" becomes null under the same never-asked condition, whatever the state of the
        // port. "reachable" is false, not null, when the port is closed, even before the first
        // request.
        stations.push_back({{"station", s.number},
                            {"line", s.line},
                            // Unknown (null) until the station was asked on an open port.
                            {"reachable", Reachable(s) && s.lastContact == 0 && s.stats.requests == 0
                                              ? Json(nullptr)
                                              : Json(Reachable(s))},
                            {"result", s.lastContact == 0 && s.stats.requests == 0
                                           ? Json(nullptr)
                                           : Json(QualityName(QualityOf(s.lastResult)))},
                            {"last_result", s.lastResult},
                            {"last_contact", TimeJson(s.lastContact)},
                            {"last_success", TimeJson(s.lastSuccess)},
                            {"failures_in_row", s.failuresInRow},
                            {"stats",
                             {{"requests", st.requests},
                              {"ok", st.ok},
                              {"failed", st.failed},
                              {"unreachable", st.unreachable},
                              {"retries", st.retries},
                              {"crc_errors", st.crcErrors},
                              {"timeouts", st.timeouts},
                              {"history_records", st.historyRecords},
                              {"history_bad_times", st.badTimes},
                              {"history_commit_failures", st.commitFailures},
                              {"calls", st.calls},
                              {"call_seconds", static_cast<double>(st.callMs) / 1000.0}}},
                            {"history_error", s.historyError.empty() ? Json(nullptr) : Json(s.historyError)},
                            {"history_held", s.historyHeld}});
    }
    Json j;
    j["site"] = config_.site;
    j["time"] = Rfc3339Utc(std::time(nullptr));
    j["broker_connected"] = status_.BrokerConnected();
    j["writes"] = config_.http.writes;
    const StoreState store = status_.StoreSpace();
    // A free or whole byte count below 0 means the disk has not been measured yet, and it is sent
    // as null.
    j["store"] = {{"free_bytes", store.freeBytes < 0 ? Json(nullptr) : Json(store.freeBytes)},
                  {"disk_bytes", store.diskBytes < 0 ? Json(nullptr) : Json(store.diskBytes)},
                  {"min_free_bytes", store.minFreeBytes},
                  {"low_on_space", store.lowOnSpace},
                  {"pruned_live", store.prunedLive},
                  {"pruned_history", store.prunedHistory},
                  {"last_prune", TimeJson(store.lastPrune)},
                  {"error", store.error.empty() ? Json(nullptr) : Json(store.error)}};
    j["lines"] = std::move(lines);
    j["stations"] = std::move(stations);
    return JsonReply(j);
}

std::vector<std::pair<std::string, int64_t>> Api::HistoryGates() const {
    // One row a gate: the store keeps the counts as samples come and go.
    return store_.HistoryGates();
}

HttpReply Api::Gates() const {
    // The std::map keeps one entry per address, even when an address comes from several sources,
    // and lists the gates sorted by address.
    std::map<std::string, Json> gates;
    const int64_t now = std::time(nullptr);
    for (const GateState& g : status_.Gates()) {
        const char* kind = GateKind(g.address);
        Json e;
        e["address"] = g.address;
        e["station"] = StationOfAddress(g.address);
        e["kind"] = kind;
        e["value"] = ValueJson(g.value);
        e["time"] = TimeJson(g.time);
        // A stale gate reports "stale" in place of its stored quality.
        e["quality"] = Stale(g, now) ? "stale" : QualityName(g.quality);
        // An alarm gate holds the channel's alarm state: 0 none, 256 an
        // alarm the station has had acknowledged, another value the status
        // of a new alarm.
        const auto number = ParseReal(g.value);
        // The kind is compared as a string, not as a pointer. A non-numeric alarm value gives
        // alarm false and alarm_state null.
        const bool alarmGate = std::string(kind) == "alarm" && number.has_value();
        e["alarm"] = alarmGate && *number != 0;
        // For example, a value of "0" gives normal, "256" gives acknowledged, and "12" gives
        // active with alarm true.
        e["alarm_state"] = !alarmGate ? Json(nullptr)
                           : *number == 0 ? Json("normal")
                           : *number == 256 ? Json("acknowledged")
                                            : Json("active");
        e["writable"] = false;
        e["history"] = 0;
        gates[g.address] = std::move(e);
    }
    // The map's operator[] makes a null Json for an address seen for the first time. Only such an
    // address gets the defaults, so a live entry keeps its value when its history count or
    // writable flag is added.
    auto entry = [&](const std::string& address) -> Json& {
        Json& e = gates[address];
        if (e.is_null()) {
            e["address"] = address;
            e["station"] = StationOfAddress(address);
            e["kind"] = GateKind(address);
            e["value"] = nullptr;
            e["time"] = nullptr;
            e["quality"] = nullptr;
            e["alarm"] = false;
            e["alarm_state"] = nullptr;
            e["writable"] = false;
            e["history"] = 0;
        }
        return e;
    };
    // Addresses that have stored history but no live state still appear in the list, with null
    // values.
    for (const auto& [address, count] : HistoryGates()) entry(address)["history"] = count;
    for (const LineConfig& l : config_.lines) {
        for (const StationConfig& s : l.stations) {
            // Writable addresses are upper-cased so they meet the live keys. With writes off they
            // are listed with writable false.
            for (const std::string& w : s.writable) entry(Upper(w))["writable"] = config_.http.writes;
        }
    }
    Json list = Json::array();
    // The map's entries are moved out, which is fine because the map is not read after this.
    for (auto& [address, e] : gates) list.push_back(std::move(e));
    Json j;
    j["time"] = Rfc3339Utc(std::time(nullptr));
    j["gates"] = std::move(list);
    return JsonReply(j);
}

HttpReply Api::History(std::string_view query) const {
    HistoryQuery q;
    std::string error;
    if (!ParseHistoryQuery(query, std::time(nullptr), &q, &error)) return ErrorReply(400, error);
    // One sample beyond the page is asked for so that the handler can tell whether a next page
    // exists. For example, skip 3 with limit 1000 asks for 1004 samples, and getting all 1004 sets
    // more.
    const int64_t want = q.skip + q.limit + 1;
    std::vector<Sample> samples = store_.Samples(q.gate, q.source, q.from, q.to, static_cast<int>(want));
    // When the store returned fewer samples than the skip, the page is empty.
    const std::size_t skip = std::min<std::size_t>(static_cast<std::size_t>(q.skip), samples.size());
    const bool more = samples.size() > skip + static_cast<std::size_t>(q.limit);
    const std::size_t end = std::min(samples.size(), skip + static_cast<std::size_t>(q.limit));
    std::string next;
    // For example, with limit 3 and page times 10, 11 and 11, the cursor is "11-2". When the whole
    // page lies at from, the samples the earlier skip passed over are counted too, so skip 5 with
    // three samples there gives "from-8".
    if (more && end > skip) {
        // The next page starts at the last time of this one, past the
        // samples at that time that were already given.
        const int64_t last = samples[end - 1].time;
        int64_t atLast = 0;
        for (std::size_t i = skip; i < end; ++i) atLast += samples[i].time == last ? 1 : 0;
        if (last == q.from) atLast += q.skip;
        next = FormatInt(last) + "-" + FormatInt(atLast);
    }
    // A CSV reply carries the cursor in an X-Next-Cursor header. Numeric values go through
    // FormatDouble, other text is quoted by CsvField, and the gate is written as it is.
    if (q.csv) {
        HttpReply r;
        r.type = "text/csv; charset=utf-8";
        r.body = "gate,time,seq,value\n";
        for (std::size_t i = skip; i < end; ++i) {
            const Sample& s = samples[i];
            r.body += q.gate + "," + Rfc3339Utc(static_cast<std::time_t>(s.time)) + "," + FormatInt(s.seq) + "," +
                      (s.value ? FormatDouble(*s.value) : CsvField(s.text)) + "\n";
        }
        if (!next.empty()) r.headers.emplace_back("X-Next-Cursor", next);
        return r;
    }
    Json list = Json::array();
    for (std::size_t i = skip; i < end; ++i) {
        const Sample& s = samples[i];
        Json e;
        e["t"] = s.time;
        e["time"] = Rfc3339Utc(static_cast<std::time_t>(s.time));
        e["seq"] = s.seq;
        // A sample with neither a number nor any text gives null.
        e["value"] = s.value ? Json(*s.value) : (s.text.empty() ? Json(nullptr) : Json(s.text));
        if (q.source == Source::kLive) e["quality"] = QualityName(s.quality);
        list.push_back(std::move(e));
    }
    Json j;
    j["gate"] = q.gate;
    j["source"] = q.source == Source::kLive ? "live" : "history";
    j["from"] = Rfc3339Utc(static_cast<std::time_t>(q.from));
    j["to"] = Rfc3339Utc(static_cast<std::time_t>(q.to));
    j["count"] = list.size();
    // The total stored count is sent only for history, from a separate store call.
    if (q.source == Source::kHistory) j["stored"] = store_.HistoryCount(q.gate);
    j["samples"] = std::move(list);
    j["next"] = next.empty() ? Json(nullptr) : Json(next);
    return JsonReply(j);
}

HttpReply Api::Write(std::string_view gate, std::string_view authorization, std::string_view body) const {
    // Writes need both the switch and a non-empty token, so an empty token can never be matched.
    if (!config_.http.writes || config_.http.token.empty())
        return ErrorReply(403, "writes are off (writes = true and a token in [http])");
    constexpr std::string_view kBearer = "Bearer ";
    // The "Bearer " prefix must match exactly and be followed by at least one character. The
    // header's secret is compared over every byte.
    if (authorization.size() <= kBearer.size() || authorization.substr(0, kBearer.size()) != kBearer ||
        !SameSecret(authorization.substr(kBearer.size()), config_.http.token)) {
        HttpReply r = ErrorReply(401, "a write needs the token: Authorization: Bearer <token>");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    if (!ValidGateAddress(gate)) return ErrorReply(400, "not a gate address");
    const std::string address = Upper(gate);
    const StationConfig* station = WritableStation(config_, address);
    if (station == nullptr) return ErrorReply(403, "writing " + address + " is not allowed (see writable in the config)");
    // The length is checked on the raw body, before Trim.
    if (body.size() > kMaxValueLength) return ErrorReply(413, "the value is longer than 1024 bytes");
    const std::string text = Trim(body);
    std::string value;
    std::string error;
    if (!WriteValueOfPayload(text, &value, &error)) return ErrorReply(400, error);
    // The converted value is used only for the limit check. RunWrite is given the trimmed text.
    if (error = CheckWriteLimit(*station, address, value); !error.empty()) return ErrorReply(400, error);
    return RunWrite(station->number, address, text);
}

HttpReply Api::RunWrite(int station, const std::string& address, const std::string& text) const {
    // The line runs the write between its polls; the result comes back here.
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::string result;
    };
    // The state is held in a shared_ptr so that the callback can still run after RunWrite has
    // returned on a timeout.
    auto wait = std::make_shared<Wait>();
    Command c;
    c.station = station;
    c.gate = address;
    c.write = true;
    c.payload = text;
    c.done = [wait](const std::string& result) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->finished = true;
        wait->result = result;
        wait->done.notify_all();
    };
    // The claim starts at 0. Here only the change from 0 to 2 is made, at the deadline, and it
    // succeeds only when nothing else has changed the claim.
    c.claim = std::make_shared<std::atomic<int>>(0);
    // The deadline is fixed before any waiting starts, so time spent in the queue counts against
    // writeTimeoutMs_.
    c.deadlineMs = SteadyMs() + writeTimeoutMs_;
    // Writes that wait for a busy line hold a worker each: a few at once,
    // so that reads and /metrics always find one.
    if (waitingWrites_.fetch_add(1) >= kMaxWaitingWrites) {
        --waitingWrites_;
        return ErrorReply(503, "too many writes wait for their lines; try again later");
    }
    // Leave lowers the count on every return below, including exits from the wait.
    struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
    } leave{waitingWrites_};
    // The command is queued before the lock is taken. A result that arrives first is still seen,
    // because the wait checks finished.
    enqueue_(c);
    std::unique_lock<std::mutex> lock(wait->mutex);
    auto finished = [&] { return wait->finished; };
    // Waits in short steps, so that a stopping server is not held up.
    auto waitUntil = [&](int64_t until) {
        // The 100 ms steps mean a Stop is noticed within about that time.
        while (!finished() && !stopping_ && SteadyMs() < until)
            wait->done.wait_for(lock, std::chrono::milliseconds(100), finished);
        return finished();
    };
    if (!waitUntil(c.deadlineMs)) {
        // A write the line has not started is taken back, so that no write
        // happens after its caller was told it did not.
        int waiting = 0;
        // Success means the line never began the write, and the reply is 503 while stopping,
        // otherwise 504. Failure means the claim had already moved, so the line took the write.
        if (c.claim->compare_exchange_strong(waiting, 2))
            return ErrorReply(stopping_ ? 503 : 504, stopping_ ? "serve is stopping; the write was not made"
                                                                : "the line was busy; the write was not made");
        // The line is writing: its result comes within the driver's own
        // time-outs and retries; this bound is only against a hung driver.
        if (!wait->done.wait_for(lock, std::chrono::minutes(10), finished))
            return ErrorReply(504, "the station did not finish the write in time");
    }
    // Parsing without exceptions marks a bad text as discarded rather than throwing.
    const Json result = Json::parse(wait->result, nullptr, false);
    if (result.is_discarded() || !result.is_object()) return ErrorReply(502, "the line gave no result");
    const bool ok = result.value("ok", false);
    // A full queue gets 503 so that a client may retry it. Any other failure from the line gets
    // 502.
    if (!ok && result.value("error", "") == "queue full") return JsonReply(result, 503);
    return JsonReply(result, ok ? 200 : 502);
}

HttpReply Api::Metrics() const {
    std::string out;
    // Writes the HELP and TYPE lines once, ahead of a family's samples.
    auto family = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The stations are taken as one snapshot, so every per-station family lists the same set.
    const std::vector<StationState> stations = status_.Stations();
    auto perStation = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const StationState& s : stations) {
            // Values go through FormatInt, so every sample is an integer.
            out += std::string(name) + "{line=\"" + LabelValue(s.line) + "\",station=\"" + FormatInt(s.number) +
                   "\"} " + FormatInt(value(s)) + "\n";
        }
    };
    perStation("zqvomc_station_requests_total", "counter", "Requests the gateway made to the station.",
               [](const StationState& s) { return s.stats.requests; });
    perStation("zqvomc_station_failed_total", "counter", "Requests that the station answered with an error.",
               [](const StationState& s) { return s.stats.failed; });
    perStation("zqvomc_station_unreachable_total", "counter", "Requests that did not reach the station.",
               [](const StationState& s) { return s.stats.unreachable; });
    perStation("zqvomc_station_retries_total", "counter", "Repeated commands on the line.",
               [](const StationState& s) { return s.stats.retries; });
    perStation("zqvomc_station_crc_errors_total", "counter", "Answers with a wrong CRC.",
               [](const StationState& s) { return s.stats.crcErrors; });
    perStation("zqvomc_station_timeouts_total", "counter", "Answers that did not come in time.",
               [](const StationState& s) { return s.stats.timeouts; });
    perStation("zqvomc_station_history_records_total", "counter", "New history samples stored (one per value of a record).",
               [](const StationState& s) { return s.stats.historyRecords; });
    perStation("zqvomc_station_history_bad_times_total", "counter",
               "New history values whose time the driver could not convert (after 2038): not stored.",
               [](const StationState& s) { return s.stats.badTimes; });
    perStation("zqvomc_station_history_commit_failures_total", "counter",
               "Retrieved history the store could not take at once (held, stored later).",
               [](const StationState& s) { return s.stats.commitFailures; });
    perStation("zqvomc_station_history_held_values", "gauge",
               "History values read and held until the store takes them (0: none).",
               [](const StationState& s) { return s.historyHeld; });
    perStation("zqvomc_station_calls_total", "counter", "Modem mode: calls to the station that got through.",
               [](const StationState& s) { return s.stats.calls; });
    // The milliseconds are truncated, so 2500 ms reports 2.
    perStation("zqvomc_station_call_seconds_total", "counter", "Modem mode: seconds the calls were held (whole seconds).",
               [](const StationState& s) { return s.stats.callMs / 1000; });
    perStation("zqvomc_station_last_success_timestamp_seconds", "gauge",
               "When a request to the station last succeeded (0: never).",
               [](const StationState& s) { return s.lastSuccess; });
    perStation("zqvomc_station_reachable", "gauge", "1 while the station answers.",
               [this](const StationState& s) { return static_cast<int64_t>(Reachable(s) ? 1 : 0); });
    const std::vector<LineState> lines = status_.Lines();
    auto perLine = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const LineState& l : lines)
            out += std::string(name) + "{line=\"" + LabelValue(l.name) + "\"} " + FormatInt(value(l)) + "\n";
    };
    perLine("zqvomc_line_queue_length", "gauge", "Requests waiting on the line's instance.",
            [](const LineState& l) { return l.queue; });
    perLine("zqvomc_line_retrieval_in_progress", "gauge", "1 while the instance retrieves history.",
            [](const LineState& l) { return static_cast<int64_t>(l.retrieving ? 1 : 0); });
    perLine("zqvomc_line_port_open", "gauge", "1 while the line's port is open.",
            [](const LineState& l) { return static_cast<int64_t>(l.portOpen ? 1 : 0); });
    perLine("zqvomc_line_requests_total", "counter", "Requests on the line.",
            [](const LineState& l) { return l.requests; });
    family("zqvomc_broker_connected", "gauge", "1 while the MQTT broker is connected.");
    out += "zqvomc_broker_connected " + FormatInt(status_.BrokerConnected() ? 1 : 0) + "\n";
    const StoreState store = status_.StoreSpace();
    family("zqvomc_store_free_bytes", "gauge", "Free space on the store's disk (-1: not known yet).");
    out += "zqvomc_store_free_bytes " + FormatInt(store.freeBytes) + "\n";
    family("zqvomc_store_low_on_space", "gauge", "1 while the store's disk has less free space than min_free_mb.");
    out += "zqvomc_store_low_on_space " + FormatInt(store.lowOnSpace ? 1 : 0) + "\n";
    family("zqvomc_store_pruned_samples_total", "counter", "Samples deleted by retention since the start.");
    out += "zqvomc_store_pruned_samples_total{source=\"live\"} " + FormatInt(store.prunedLive) + "\n";
    out += "zqvomc_store_pruned_samples_total{source=\"history\"} " + FormatInt(store.prunedHistory) + "\n";
    family("zqvomc_outbox_records", "gauge", "History records waiting for the broker's acknowledgement.");
    // The store is asked for this count on each scrape.
    out += "zqvomc_outbox_records " + FormatInt(store_.UnsentCount()) + "\n";
    HttpReply r;
    r.type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = std::move(out);
    return r;
}

HttpReply Api::Asset(std::string_view path) const {
    const WebAsset* asset = FindWebAsset(path);
    // Every path FindWebAsset does not know gets a JSON 404.
    if (asset == nullptr) return ErrorReply(404, "not found");
    HttpReply r;
    r.type = asset->type;
    // The copy uses the stored size, so zero bytes inside the file are kept.
    r.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    return r;
}

}  // namespace zqvomc::serve
