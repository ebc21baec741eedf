#include "line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "console.h"
#include "qelsim.h"
#include "text.h"
#include "write_policy.h"

namespace zqvomc::serve {

namespace {

thread_local Line* tLine = nullptr;

struct Bind {
    explicit Bind(Line* line) : previous(tLine) { tLine = line; }
    ~Bind() { tLine = previous; }
    Line* previous;
};

void LogHook(int32_t level, const char* text, void*) {
    if (tLine != nullptr) tLine->OnLog(level, text != nullptr ? text : "");
}

void ForceLogHook(int32_t gateId, double value, int32_t time, void*) {
    if (tLine != nullptr) tLine->OnForceLog(gateId, value, time);
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

constexpr int64_t kFirstBackoffMs = 5000;
constexpr int64_t kMaxBackoffMs = 300000;
constexpr int64_t kStatsEveryMs = 60000;

std::string Upper3(const std::string& s) { return Upper(s); }

}  // namespace

void InstallHostHooks() {
    QelSim_SetLogHook(&LogHook, nullptr);
    QelSim_SetForceLogHook(&ForceLogHook, nullptr);
    // Records reach the store through the hook; the host keeps none.
    QelSim_KeepLogEntries(0);
}

Line::Line(const LineConfig& config, uint8_t zqv, const DriverLibrary& library, uint32_t contextSize, Store& store,
           Publisher* publisher, Status& status, int verbosity)
    : config_(config),
      zqv_(zqv),
      instance_(library, contextSize, zqv),
      store_(store),
      publisher_(publisher),
      status_(status),
      verbosity_(verbosity) {}

Line::~Line() {
    Stop();
    Join();
    if (loaded_) {
        // Loaded but never started (another line failed to load).
        instance_.Request(ZQV_REQ_END, nullptr);
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    }
}

int64_t Line::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Line::Say(const std::string& text) const { Console::Get().Err("zqvomc serve: line " + config_.name + ": " + text); }

int Line::Define(const std::string& address, int32_t dataType, int station, bool parse) {
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        if (gates_[i].address == address) return static_cast<int>(i);
    }
    GateInfo g;
    g.address = address;
    g.station = station;
    g.dataType = dataType;
    g.gateId = QelSim_DefineGate(zqv_, address.c_str(), dataType);
    if (parse) {
        g.tag.address = g.address.c_str();
        g.tag.dataType = dataType;
        const int32_t rc = instance_.Request(ZQV_REQ_PARSE, &g.tag);
        g.tag.address = nullptr;
        if (rc != ZQV_OK) return -1;
    }
    gates_.push_back(g);
    byId_[g.gateId] = gates_.size() - 1;
    return static_cast<int>(gates_.size() - 1);
}

std::string Line::Load(const std::string& driverPort) {
    Bind bind(this);
    driverPort_ = driverPort;
    if (!config_.modem) devicePath_ = driverPort_.find('/') == std::string::npos ? "/dev/" + driverPort_ : driverPort_;
    LoadParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", config_.modem ? "" : driverPort_.c_str());
    params.lineFlag = 1;
    params.baudRate = static_cast<uint16_t>(config_.baud);
    params.dataBits = static_cast<uint16_t>(config_.dataBits);
    const std::string p = Upper(config_.parity);
    params.parity = p == "ODD" ? ZQV_ODDPARITY : p == "EVEN" ? ZQV_EVENPARITY : p == "MARK" ? ZQV_MARKPARITY
                    : p == "SPACE" ? ZQV_SPACEPARITY : ZQV_NOPARITY;
    params.stopBits = config_.stopBits == "2" ? ZQV_TWOSTOPBITS : config_.stopBits == "1.5" ? ZQV_ONE5STOPBITS
                                                                                            : ZQV_ONESTOPBIT;
    const int32_t rc = instance_.Request(ZQV_REQ_LOAD, &params);
    loaded_ = true;  // requests 11 and 12 follow in any case
    lineState_.name = config_.name;
    lineState_.port = config_.modem ? "" : driverPort_;
    lineState_.portOpen = rc == ZQV_OK;
    if (rc != ZQV_OK && (config_.modem || rc != ZQV_UNREACHABLE))
        return "the driver did not load (result " + FormatInt(rc) + ")";
    if (rc != ZQV_OK) Say("port " + driverPort_ + " does not open yet; trying again while serving");

    const int64_t now = NowMs();
    int order = 0;
    for (const StationConfig& s : config_.stations) {
        StationRun& run = stations_[s.number];
        run.config = &s;
        run.state.line = config_.name;
        run.state.number = s.number;
        for (const PolledGate& pg : s.gates) {
            const int index = Define(pg.address, pg.dataType, s.number, true);
            if (index < 0) return "the driver refused the gate " + pg.address;
            // Spread the first polls a little so that the line starts in order.
            tasks_.push_back({static_cast<std::size_t>(index), pg.interval, now + 50 * order++});
        }
        for (const std::string& w : s.writable) {
            const auto type = DefaultDataType(w);
            if (Define(w, type.value_or(ZQV_TYPE_REAL), s.number, true) < 0)
                return "the driver refused the writable gate " + w;
        }
        const bool history = std::any_of(s.gates.begin(), s.gates.end(),
                                         [](const PolledGate& g) { return g.address.rfind("!H", 0) == 0; });
        if (history) {
            if (s.historyGates.empty()) {
                for (const auto& [address, type] : HistoryCandidates(s.number)) Define(address, type, s.number, false);
            } else {
                for (const std::string& address : s.historyGates)
                    Define(address, DefaultDataType(address).value_or(ZQV_TYPE_REAL), s.number, false);
            }
        }
        const bool alarms = std::any_of(s.gates.begin(), s.gates.end(),
                                        [](const PolledGate& g) { return g.address.rfind("!A", 0) == 0; });
        if (alarms) {
            for (const std::string& address : AlarmCandidates(s.number)) {
                const int index = Define(address, ZQV_TYPE_INT0, s.number, false);
                run.alarmGateIds.push_back(gates_[static_cast<std::size_t>(index)].gateId);
                run.alarmAddresses.push_back(address);
            }
        }
        if (config_.modem) run.connectGate = Define("!" + ZeroPadded(s.number, 3) + "CON", ZQV_TYPE_COMMAND, s.number, true);
        status_.SetStation(run.state);
    }
    status_.SetLine(lineState_);
    return "";
}

void Line::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Line::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void Line::Join() {
    if (thread_.joinable()) thread_.join();
}

bool Line::Serves(int station) const { return stations_.count(station) > 0; }

void Line::Enqueue(const Command& command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (commands_.size() >= 1000) {  // a flood is not queued without bound
            if (command.done) command.done(ResultPayload(false, command.write ? "set" : "get", "", 1, "queue full"));
            return;
        }
        commands_.push_back(command);
    }
    wake_.notify_all();
}

Line::StationRun* Line::FindStation(int number) {
    const auto it = stations_.find(number);
    return it == stations_.end() ? nullptr : &it->second;
}

void Line::OnLog(int32_t level, const char* text) {
    if (current_ != nullptr) {
        StationStats& s = current_->state.stats;
        if (Contains(text, " retry ")) ++s.retries;
        if (Contains(text, "Bad CRC in Response")) ++s.crcErrors;
        if (Contains(text, "Failed to read character from Slave")) ++s.timeouts;
    }
    // A data-buffer read: its records' places count from its start. A try
    // the driver sends again stores only what the tries before did not, so
    // the count runs on across tries.
    if (collecting_ && Contains(text, "Reading History Data from Buffer")) occurrences_.clear();
    if ((verbosity_ >= 1 && level >= 32) || (verbosity_ >= 2 && level >= 8) || verbosity_ >= 3)
        Console::Get().Err("[" + FormatInt(level) + "] " + config_.name + ": " + Escape(text));
}

void Line::OnForceLog(int32_t gateId, double value, int32_t time) {
    if (!collecting_) return;
    const int64_t key = (static_cast<int64_t>(gateId) << 32) ^ static_cast<uint32_t>(time);
    int seq = occurrences_[key]++;
    if (base_ != nullptr && base_->time == time) {
        if (const auto it = base_->counts.find(gateId); it != base_->counts.end()) seq += it->second;
    }
    entries_.push_back({gateId, value, time, seq});
}

bool Line::EnsureConnected(StationRun& station) {
    if (!config_.modem || station.connected) return true;
    ValueArea area;
    const int32_t rc = Request(ZQV_REQ_WRITE, gates_[static_cast<std::size_t>(station.connectGate)], &area, station);
    station.connected = rc == ZQV_OK;
    // A call that does not get through (no carrier, busy, refused by the
    // modem manager) leaves the station unreachable: it waits its back-off.
    if (!station.connected) AfterResult(station, ZQV_UNREACHABLE);
    return station.connected;
}

int32_t Line::Request(int32_t code, GateInfo& gate, ValueArea* area, StationRun& station) {
    TagIoDescriptor io = GateIo(gate.address, gate.dataType, gate.tag, area);
    current_ = &station;
    const int32_t rc = instance_.Request(code, &io);
    current_ = nullptr;
    const int64_t now = std::time(nullptr);
    station.state.lastResult = rc;
    if (rc != ZQV_UNREACHABLE) station.state.lastContact = now;
    if (rc == ZQV_OK) station.state.lastSuccess = now;
    StationStats& s = station.state.stats;
    ++s.requests;
    ++lineState_.requests;
    if (rc == ZQV_OK) ++s.ok;
    else if (rc == ZQV_UNREACHABLE) ++s.unreachable;
    else ++s.failed;
    return rc;
}

void Line::AfterResult(StationRun& station, int32_t rc) {
    StationState& st = station.state;
    if (rc == ZQV_UNREACHABLE) {
        ++st.failuresInRow;
        int64_t pause = kFirstBackoffMs;
        for (int i = 1; i < st.failuresInRow && pause < kMaxBackoffMs; ++i) pause *= 2;
        pause = std::min(pause, kMaxBackoffMs);
        st.retryAt = NowMs() + pause;
        if (st.reachable) Say("station " + ZeroPadded(st.number, 3) + " does not answer; trying again with growing pauses");
        st.reachable = false;
        station.connected = false;
    } else {
        if (!st.reachable) Say("station " + ZeroPadded(st.number, 3) + " answers again");
        st.failuresInRow = 0;
        st.retryAt = 0;
        st.reachable = true;
    }
    status_.SetStation(st);
}

void Line::ReadLive(GateInfo& gate, StationRun& station) {
    ValueArea area;
    const int32_t rc = Request(ZQV_REQ_READ, gate, &area, station);
    PutLive(gate, rc, area);
    AfterResult(station, rc);
}

void Line::PutLive(const GateInfo& gate, int32_t rc, const ValueArea& area) {
    const int64_t now = std::time(nullptr);
    GateState g;
    g.address = gate.address;
    g.time = now;
    g.quality = QualityOf(rc);
    if (rc == ZQV_OK) g.value = DecodeValue(gate.dataType, gate.tag.valueBits, area);
    const bool numeric = gate.dataType != ZQV_TYPE_TEXT;
    std::optional<double> number;
    if (rc == ZQV_OK && numeric) number = ParseReal(g.value);
    try {
        store_.AddLive(gate.address, gate.station, now, number, numeric ? "" : g.value, g.quality);
    } catch (const std::exception& e) {
        Say(e.what());
    }
    status_.SetGate(g);
    if (publisher_ != nullptr) publisher_->PublishLive(gate.station, gate.address, ValuePayload(g.value, numeric, now, g.quality));
}

void Line::ScanAlarms(GateInfo& gate, StationRun& station) {
    std::vector<int32_t> before(station.alarmGateIds.size(), 0);
    for (std::size_t i = 0; i < before.size(); ++i) QelSim_GetValue(station.alarmGateIds[i], nullptr, nullptr, &before[i]);
    ValueArea area;
    const int32_t rc = Request(ZQV_REQ_READ, gate, &area, station);
    const int64_t now = std::time(nullptr);
    for (std::size_t i = 0; i < before.size(); ++i) {
        double value = 0;
        int32_t time = 0;
        int32_t puts = 0;
        if (QelSim_GetValue(station.alarmGateIds[i], &value, &time, &puts) == 0 || puts == before[i]) continue;
        const std::string& address = station.alarmAddresses[i];
        try {
            store_.SetAlarm(address, station.state.number, now, value);
        } catch (const std::exception& e) {
            Say(e.what());
        }
        GateState g{address, FormatDouble(value), now, Quality::kOk};
        status_.SetGate(g);
        if (publisher_ != nullptr)
            publisher_->PublishLive(station.state.number, address, ValuePayload(g.value, true, now, Quality::kOk));
    }
    GateState scan{gate.address, rc == ZQV_OK ? "done" : "", now, QualityOf(rc)};
    status_.SetGate(scan);
    AfterResult(station, rc);
}

// Records of a failed attempt are real records: they are kept, and the
// next read, which starts at the same place, numbers them alike. Returns
// the records new to the store; `values` the values collected.
int Line::StoreHistory(int number, int buffer, std::size_t* values) {
    std::vector<HistorySample> samples;
    samples.reserve(entries_.size());
    for (const Entry& e : entries_) {
        const auto it = byId_.find(e.gateId);
        if (it == byId_.end()) continue;
        samples.push_back({gates_[it->second].address, number, e.time, e.seq, e.value});
    }
    *values = samples.size();
    std::stable_sort(samples.begin(), samples.end(),
                     [](const HistorySample& a, const HistorySample& b) { return a.time < b.time; });
    int added = 0;
    try {
        added = store_.CommitHistory(samples);
    } catch (const std::exception& e) {
        Say(std::string("history not stored: ") + e.what());
        mirror_[buffer].known = false;  // read it again from the start
    }
    if (added > 0 && publisher_ != nullptr) publisher_->Wake();
    return added;
}

// Where this read ended: the next incremental read may continue within the
// same second.
void Line::NoteWhereReadEnded(bool incremental, LastRead& last) {
    int64_t newest = entries_.front().time;
    for (const Entry& e : entries_) newest = std::max<int64_t>(newest, e.time);
    LastRead next;
    next.time = newest;
    if (incremental && last.time == newest) next.counts = last.counts;
    for (const Entry& e : entries_) {
        if (e.time == newest) next.counts[e.gateId] = std::max(next.counts[e.gateId], e.seq + 1);
    }
    last = next;
}

void Line::RetrieveHistory(GateInfo& gate, StationRun& station) {
    const int buffer = gate.address.size() > 6 ? gate.address[6] - '0' : 0;
    if (buffer < 1 || buffer > 4) return;
    const int number = station.state.number;
    // The driver reads a buffer from its first record unless it read this
    // station's buffer last and knows where it stopped (incremental).
    const bool incremental = mirror_[buffer].known && mirror_[buffer].station == number;
    LastRead& last = lastRead_[{number, buffer}];
    entries_.clear();
    occurrences_.clear();
    base_ = incremental ? &last : nullptr;
    collecting_ = true;
    lineState_.retrieving = true;
    status_.SetLine(lineState_);
    ValueArea area;
    std::string unused;
    EncodeValue(ZQV_TYPE_COMMAND, gate.tag.valueBits, "1", &area, &unused);
    const int32_t rc = Request(ZQV_REQ_WRITE, gate, &area, station);
    collecting_ = false;
    base_ = nullptr;
    lineState_.retrieving = false;
    status_.SetLine(lineState_);

    if (incremental) {
        // A failed incremental read leaves the driver's position alone.
    } else {
        // A first read fetched every buffer's header for this station; a
        // failure leaves the buffers' positions unknown.
        for (int b = 1; b <= 4; ++b) {
            if (mirror_[b].station != number || rc != ZQV_OK) mirror_[b].known = false;
            mirror_[b].station = number;
        }
    }
    if (rc == ZQV_OK) mirror_[buffer].known = true;

    std::size_t values = 0;
    const int added = StoreHistory(number, buffer, &values);
    station.state.stats.historyRecords += added;
    if (rc == ZQV_OK && !entries_.empty()) NoteWhereReadEnded(incremental, last);
    entries_.clear();
    GateState g{gate.address, FormatInt(added), std::time(nullptr), QualityOf(rc)};
    status_.SetGate(g);
    if (verbosity_ >= 1 || added > 0 || !incremental)
        Say("history " + gate.address + (incremental ? "" : " (from the buffer's start)") + ": " +
            FormatInt(static_cast<long long>(values)) + " values, " + FormatInt(added) + " new" +
            (rc == ZQV_OK ? "" : " (result " + FormatInt(rc) + ")"));
    AfterResult(station, rc);
}

void Line::RunTask(Task& task) {
    GateInfo& gate = gates_[task.gate];
    StationRun* station = FindStation(gate.station);
    if (station == nullptr) return;
    if (!EnsureConnected(*station)) {
        // A live value whose station cannot be called is reported unreachable.
        if (gate.address.rfind('!', 0) != 0) PutLive(gate, ZQV_UNREACHABLE, ValueArea{});
        return;
    }
    if (gate.address.rfind("!H", 0) == 0) {
        RetrieveHistory(gate, *station);
    } else if (gate.address.rfind("!A", 0) == 0) {
        ScanAlarms(gate, *station);
    } else {
        ReadLive(gate, *station);
    }
}

void Line::HandleCommand(const Command& c) {
    if (c.claim) {
        int waiting = 0;
        if (!c.claim->compare_exchange_strong(waiting, 1)) return;  // its caller gave up on it
    }
    const bool late = c.write && c.deadlineMs != 0 && NowMs() > c.deadlineMs;
    const std::string address = Upper3(c.gate);
    const char* action = c.write ? "set" : "get";
    const Reply reply = [&](bool ok, const std::string& value, int32_t rc, const std::string& error) {
        const std::string payload = ResultPayload(ok, action, value, rc, error);
        if (publisher_ != nullptr) publisher_->PublishResult(c.station, c.gate, payload);
        if (c.done) c.done(payload);
    };
    StationRun* station = FindStation(c.station);
    if (station == nullptr) {
        if (c.done) c.done(ResultPayload(false, action, "", 1, "no such station on this line"));
        return;
    }
    int index = -1;
    for (std::size_t i = 0; i < gates_.size(); ++i) {
        if (gates_[i].address == address && gates_[i].station == c.station && (gates_[i].tag.varKind != 0)) index = static_cast<int>(i);
    }
    if (late) {
        reply(false, "", 1, "the line was busy for longer than the write may wait; not written");
        return;
    }
    if (c.write) {
        HandleWrite(c, address, index, *station, reply);
        return;
    }
    if (index < 0 || gates_[static_cast<std::size_t>(index)].address[0] == '!') {
        reply(false, "", 1, address + " is not a polled gate of this station");
        return;
    }
    if (!EnsureConnected(*station)) {
        reply(false, "", ZQV_UNREACHABLE, "station unreachable");
        return;
    }
    GateInfo& gate = gates_[static_cast<std::size_t>(index)];
    ReadLive(gate, *station);
    for (const GateState& g : status_.Gates()) {
        if (g.address == address) reply(g.quality == Quality::kOk, g.value, g.quality == Quality::kOk ? 0 : 1, "");
    }
}

void Line::HandleWrite(const Command& c, const std::string& address, int index, StationRun& station, const Reply& reply) {
    const auto& writable = station.config->writable;
    const bool allowed =
        std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return Upper(w) == address; });
    if (!allowed || index < 0) {
        reply(false, "", 1, "writing " + address + " is not allowed (see writable in the config)");
        return;
    }
    std::string text;
    std::string why;
    if (!WriteValueOfPayload(c.payload, &text, &why)) {
        reply(false, "", 1, why);
        return;
    }
    if (why = CheckWriteLimit(*station.config, address, text); !why.empty()) {
        reply(false, "", 1, why);
        return;
    }
    GateInfo& gate = gates_[static_cast<std::size_t>(index)];
    ValueArea area;
    if (!EncodeValue(gate.dataType, gate.tag.valueBits, text, &area, &why)) {
        reply(false, "", 1, why);
        return;
    }
    if (!EnsureConnected(station)) {
        reply(false, "", ZQV_UNREACHABLE, "station unreachable");
        return;
    }
    const int32_t rc = Request(ZQV_REQ_WRITE, gate, &area, station);
    AfterResult(station, rc);
    Say("set " + address + " = " + Escape(text) + ": result " + FormatInt(rc));
    reply(rc == ZQV_OK, text, rc, rc == ZQV_OK ? "" : std::string("the station refused the write"));
}

void Line::CheckPort() {
    if (config_.modem) return;
    struct stat info {};
    const bool present = ::stat(devicePath_.c_str(), &info) == 0;
    if (lineState_.portOpen && present) return;
    if (lineState_.portOpen) {
        Say("port " + driverPort_ + " is gone; waiting for it to come back");
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
        lineState_.portOpen = false;
        status_.SetLine(lineState_);
    }
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        if (::stat(devicePath_.c_str(), &info) == 0) {
            ChangeParams params{};
            std::snprintf(params.portName, sizeof params.portName, "%s", driverPort_.c_str());
            params.timeout = static_cast<uint32_t>(config_.timeout) * 100;
            params.baudRate = 0;  // the settings of the load
            if (instance_.Request(ZQV_REQ_CHANGE_PARAMS, &params) == ZQV_OK) {
                Say("port " + driverPort_ + " reopened");
                lineState_.portOpen = true;
                status_.SetLine(lineState_);
                for (auto& [n, s] : stations_) {
                    s.state.retryAt = 0;  // try every station at once
                    s.state.failuresInRow = 0;
                }
                return;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
    }
}

void Line::SaveStats(bool force) {
    const int64_t now = NowMs();
    if (!force && now - statsSavedMs_ < kStatsEveryMs) return;
    statsSavedMs_ = now;
    status_.SetLine(lineState_);
    for (auto& [number, s] : stations_) {
        status_.SetStation(s.state);
        try {
            store_.SaveStats(config_.name, number, s.state.stats, std::time(nullptr));
        } catch (const std::exception& e) {
            Say(e.what());
        }
    }
}

void Line::Run() {
    Bind bind(this);
    statsSavedMs_ = NowMs();
    while (true) {
        Command command;
        bool haveCommand = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) break;
            if (!commands_.empty()) {
                command = commands_.front();
                commands_.pop_front();
                haveCommand = true;
            }
            int64_t waiting = static_cast<int64_t>(commands_.size()) + (haveCommand ? 1 : 0);
            const int64_t nowMs = NowMs();
            for (const Task& t : tasks_) waiting += t.dueMs <= nowMs ? 1 : 0;
            if (waiting != lineState_.queue) {
                lineState_.queue = waiting;
                status_.SetLine(lineState_);
            }
        }
        if (!lineState_.portOpen) CheckPort();
        if (haveCommand) {
            HandleCommand(command);
            continue;
        }
        // Earliest due first; a station in its back-off waits.
        Task* next = nullptr;
        int64_t nextDue = INT64_MAX;
        for (Task& t : tasks_) {
            const StationRun* s = FindStation(gates_[t.gate].station);
            const int64_t due = std::max(t.dueMs, s != nullptr ? s->state.retryAt : 0);
            if (due < nextDue) {
                nextDue = due;
                next = &t;
            }
        }
        const int64_t now = NowMs();
        if (next == nullptr || nextDue > now) {
            std::unique_lock<std::mutex> lock(mutex_);
            const int64_t waitMs = next == nullptr ? 1000 : std::min<int64_t>(nextDue - now, 1000);
            wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stop_ || !commands_.empty(); });
            continue;
        }
        RunTask(*next);
        const int64_t after = NowMs();
        next->dueMs += static_cast<int64_t>(next->interval * 1000);
        if (next->dueMs < after) next->dueMs = after + static_cast<int64_t>(next->interval * 1000);
        // A port that vanished (a USB adapter pulled out) is waited for.
        const StationRun* s = FindStation(gates_[next->gate].station);
        if (s != nullptr && !s->state.reachable) CheckPort();
        SaveStats(false);
    }
    SaveStats(true);
    if (loaded_) {
        instance_.Request(ZQV_REQ_END, nullptr);
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
        loaded_ = false;
    }
}

}  // namespace zqvomc::serve
