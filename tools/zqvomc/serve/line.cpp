/*
 * Runs one polling line of the gateway. Load, on the caller's thread, opens the port through the
 * driver instance, defines every station's gates with the host and the driver, and builds the poll
 * tasks. Start then runs Run on the line's own thread until Stop. Run takes turns between queued
 * commands and the earliest due task, and sends each task to a live read, an alarm scan or a
 * history retrieval according to the gate address prefix. Every request result passes through
 * AfterResult, which keeps each station's back-off. The driver's hooks find this Line through a
 * thread-local pointer that Bind sets for the duration of Load and Run.
 */
#include "line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <ctime>

#include "console.h"
#include "log.h"
#include "qelsim.h"
#include "text.h"
#include "write_policy.h"

namespace zqvomc::serve {

namespace {

// The Line whose Load or Run is active on this thread. The hooks below are installed once for the
// process with a null user pointer, so this is the only way they reach the right line.
thread_local Line* tLine = nullptr;

// Sets tLine for a scope and puts back the previous value on exit, so nested binds unwind in
// order.
struct Bind {
    explicit Bind(Line* line) : previous(tLine) { tLine = line; }
    ~Bind() { tLine = previous; }
    Line* previous;
};

// Calls from a thread with no bound line are dropped. A null text becomes an empty string, so
// OnLog's strstr and Escape never get null.
void LogHook(int32_t level, const char* text, void*) {
    if (tLine != nullptr) tLine->OnLog(level, text != nullptr ? text : "");
}

// Forced-log values from a thread with no bound line are dropped.
void ForceLogHook(int32_t gateId, double value, int32_t time, void*) {
    if (tLine != nullptr) tLine->OnForceLog(gateId, value, time);
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// A value the driver stored as a 32-bit float, as the station wrote it: the
// shortest text that reads back as the same float (83.3, not the float's
// 83.30000305175781), so that the store, JSON, CSV and MQTT show it so.
double StationNumber(double value) {
    // Non-finite values skip the round trip. Otherwise the value is narrowed to float, formatted
    // and parsed back, and a failed parse keeps the input unchanged.
    if (!std::isfinite(value)) return value;
    return ParseReal(FormatFloat(static_cast<float>(value))).value_or(value);
}

// The back-off starts at 5 s and doubles per further failure, capped at 300 s: 5, 10, 20, 40, 80,
// 160, then 300 s.
constexpr int64_t kFirstBackoffMs = 5000;
constexpr int64_t kMaxBackoffMs = 300000;
// Statistics go to the store at most once a minute unless forced.
constexpr int64_t kStatsEveryMs = 60000;

std::string Upper3(const std::string& s) { return Upper(s); }

}  // namespace

// The hooks are process-wide and forward by tLine. A retrieval collects records only through the
// forced-log hook, since the host is told to keep none.
void InstallHostHooks() {
    QelSim_SetLogHook(&LogHook, nullptr);
    QelSim_SetForceLogHook(&ForceLogHook, nullptr);
    // Records reach the store through the hook; the host keeps none.
    QelSim_KeepLogEntries(0);
}

// Nothing talks to the port until Load. Store and Status are held by reference, and the Publisher
// by a pointer that may be null and is checked at each use.
Line::Line(const LineConfig& config, uint8_t zqv, const DriverLibrary& library, uint32_t contextSize, Store& store,
           Publisher* publisher, Status& status, int verbosity)
    : config_(config),
      zqv_(zqv),
      instance_(library, contextSize, zqv),
      store_(store),
      publisher_(publisher),
      status_(status),
      verbosity_(verbosity) {}

// Run ends the instance itself and clears loaded_, so this block only runs for a line that was
// loaded but never ran.
Line::~Line() {
    Stop();
    Join();
    if (loaded_) {
        // Loaded but never started (another line failed to load).
        instance_.Request(ZQV_REQ_END, nullptr);
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    }
}

// A monotonic clock for scheduling, back-off and deadlines, unaffected by wall-clock jumps. Stored
// timestamps use std::time seconds instead.
int64_t Line::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Line::Say(const std::string& text) const { LogLine("line " + config_.name + ": " + text); }

// Returns the gates_ index for an address, reusing the first entry with that address whatever its
// station or type. The host gate is defined before the parse, so a refused parse returns -1 with
// no gates_ entry. byId_ maps the host gate id back to the index for OnForceLog.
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
        // The driver sees the address only for this call. The pointer is reset because g is copied
        // into gates_, and a stored pointer would point into the local string.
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

// Bind routes driver logs during the load to this line. In modem mode the driver gets an empty
// port name. Parity is matched case-insensitively, and any unknown text gives no parity. Stop bits
// "2" and "1.5" are recognised, anything else gives one. Baud rate and data bits are narrowed to
// 16 bits.
std::string Line::Load(const std::string& driverPort) {
    Bind bind(this);
    portWatch_ = std::make_unique<PortWatch>(driverPort);
    if (!config_.modem) driverPort_ = portWatch_->DriverName().value_or("");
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
    // Set whatever the result, so that the destructor or Run still sends the end and close
    // requests.
    loaded_ = true;  // requests 11 and 12 follow in any case
    lineState_.name = config_.name;
    lineState_.port = config_.modem ? "" : driverPort;
    // The port counts as open only if the load succeeded and, on a direct port, the path resolved
    // to a driver name.
    lineState_.portOpen = rc == ZQV_OK && (config_.modem || !driverPort_.empty());
    // Any failure is fatal except an unreachable result on a direct port. That case is treated as
    // a port not there yet, and CheckPort keeps trying once Run starts.
    if (rc != ZQV_OK && (config_.modem || rc != ZQV_UNREACHABLE))
        return "the driver did not load (result " + FormatInt(rc) + ")";
    if (!lineState_.portOpen) {
        Say("port " + driverPort + " does not open yet" +
            (portWatch_->Why().empty() ? "" : " (" + portWatch_->Why() + ")") + "; trying again while serving");
        // A load that succeeded without a usable port name is closed, so that CheckPortOnce
        // reopens from a closed line.
        if (rc == ZQV_OK) instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    } else if (!config_.modem) {
        portWatch_->Opened();
    }

    // The first polls fall at now, now+50 ms, now+100 ms and so on, across all stations in config
    // order.
    const int64_t now = NowMs();
    int order = 0;
    for (const StationConfig& s : config_.stations) {
        // The config pointer points into config_, this Line's own copy. A repeated station number
        // reuses the same StationRun.
        StationRun& run = stations_[s.number];
        run.config = &s;
        run.state.line = config_.name;
        run.state.number = s.number;
        for (const PolledGate& pg : s.gates) {
            // A refused gate aborts Load, and gates defined before it stay in gates_.
            const int index = Define(pg.address, pg.dataType, s.number, true);
            if (index < 0) return "the driver refused the gate " + pg.address;
            gates_[static_cast<std::size_t>(index)].interval = pg.interval;
            // Spread the first polls a little so that the line starts in order.
            tasks_.push_back({static_cast<std::size_t>(index), pg.interval, now + 50 * order++});
        }
        for (const std::string& w : s.writable) {
            // Writable gates get the type their address implies, else REAL. They get no task, so
            // only write commands reach them.
            const auto type = DefaultDataType(w);
            if (Define(w, type.value_or(ZQV_TYPE_REAL), s.number, true) < 0)
                return "the driver refused the writable gate " + w;
        }
        // When a station polls any !H gate, its history candidates are defined without a parse,
        // only so the host has ids that OnForceLog can map back to addresses.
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
        // Alarm candidates are defined without a parse, which cannot fail, so the index is used
        // unchecked. Their ids and addresses are kept in parallel vectors that ScanAlarms walks by
        // the same index.
        if (alarms) {
            for (const std::string& address : AlarmCandidates(s.number)) {
                const int index = Define(address, ZQV_TYPE_INT0, s.number, false);
                run.alarmGateIds.push_back(gates_[static_cast<std::size_t>(index)].gateId);
                run.alarmAddresses.push_back(address);
            }
        }
        if (config_.modem) {
            // The command gate names come from the zero-padded station number: station 7 gives
            // "!007CON" and "!007DIS".
            run.connectGate = Define("!" + ZeroPadded(s.number, 3) + "CON", ZQV_TYPE_COMMAND, s.number, true);
            run.disconnectGate = Define("!" + ZeroPadded(s.number, 3) + "DIS", ZQV_TYPE_COMMAND, s.number, true);
        }
        status_.SetStation(run.state);
    }
    status_.SetLine(lineState_);
    return "";
}

// Call after a successful Load. finished_ is set under the lock and then notified, so a JoinBy
// already waiting sees it.
void Line::Start() {
    thread_ = std::thread([this] {
        Run();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
    });
}

// Only sets the flag and wakes the thread. Run checks stop_ between passes, so a request in
// progress finishes first. A repeated call sets the flag again and does nothing else.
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

// The predicate form returns at once if Run already finished. On timeout the thread is left
// joinable, so the destructor's Join blocks until Run ends.
bool Line::JoinBy(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [&] { return finished_; })) return false;
    }
    thread_.join();
    return true;
}

bool Line::Serves(int station) const { return stations_.count(station) > 0; }

// Callable from any thread. The push happens under the lock, and the notify outside it. A refused
// push is answered on the calling thread with result 1, both to the publisher and to the done
// callback.
void Line::Enqueue(const Command& command) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued = commands_.Push(command);
    }
    if (queued) {
        wake_.notify_all();
        return;
    }
    // A flood is not queued without bound: what does not fit is told so.
    const std::string payload = ResultPayload(false, command.write ? "set" : "get", "", 1, "queue full");
    if (publisher_ != nullptr) publisher_->PublishResult(command.station, command.gate, payload);
    if (command.done) command.done(payload);
}

Line::StationRun* Line::FindStation(int number) {
    const auto it = stations_.find(number);
    return it == stations_.end() ? nullptr : &it->second;
}

// Counts retries, CRC errors and timeouts by matching the driver's message text, charged to the
// station whose request is running. Messages outside Request have current_ null and count for
// nothing.
void Line::OnLog(int32_t level, const char* text) {
    if (current_ != nullptr) {
        StationStats& s = current_->state.stats;
        if (Contains(text, " retry ")) ++s.retries;
        if (Contains(text, "Bad CRC in Response")) ++s.crcErrors;
        if (Contains(text, "Failed to read character from Slave")) ++s.timeouts;
    }
    // Verbosity 1 shows levels of 32 and above, 2 shows 8 and above, 3 shows all, and 0 shows
    // none. For example, level 16 appears at verbosity 2 but not at 1.
    if ((verbosity_ >= 1 && level >= 32) || (verbosity_ >= 2 && level >= 8) || verbosity_ >= 3)
        Console::Get().Err("[" + FormatInt(level) + "] " + config_.name + ": " + Escape(text));
}

// Records are kept only while RetrieveHistory's write runs. Ids this line never defined are
// dropped. The time is kept as the driver gave it.
void Line::OnForceLog(int32_t gateId, double value, int32_t time) {
    if (!collecting_) return;
    const auto it = byId_.find(gateId);
    if (it == byId_.end()) return;
    entries_.push_back({gates_[it->second].address, time, StationNumber(value)});
}

// current_ is set only around the driver call, so OnLog counters attach to this station. Each call
// adds one request and exactly one of ok, unreachable or failed. An unreachable result does not
// update the last contact.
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

// The pause is 5 s times 2^(failures-1), capped. The third failure in a row gives 20 s. The
// seventh gives 320 s, cut to 300 s, and the loop stops doubling at the cap, so large counts
// cannot overflow. Any other result, even a refusal, counts as the station answering. Messages are
// said only when reachability changes.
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
        // An unreachable station ends its modem call and, through reopen_, makes WatchPort close
        // and reopen the port on the next pass.
        EndCall(station);
        reopen_ = true;
    } else {
        if (!st.reachable) Say("station " + ZeroPadded(st.number, 3) + " answers again");
        st.failuresInRow = 0;
        st.retryAt = 0;
        st.reachable = true;
    }
    status_.SetStation(st);
}

// The value is stored and published before the back-off bookkeeping.
void Line::ReadLive(GateInfo& gate, StationRun& station) {
    ValueArea area;
    const int32_t rc = Request(ZQV_REQ_READ, gate, &area, station);
    PutLive(gate, rc, area);
    AfterResult(station, rc);
}

// The value is decoded only on success, and a failed read keeps an empty value with the quality
// from rc. Text gates store the text with no number. For numeric gates a failed parse stores no
// number. A store exception does not stop the status update or the publish.
void Line::PutLive(const GateInfo& gate, int32_t rc, const ValueArea& area) {
    const int64_t now = std::time(nullptr);
    GateState g;
    g.address = gate.address;
    g.time = now;
    g.quality = QualityOf(rc);
    g.interval = gate.interval;
    if (rc == ZQV_OK) g.value = DecodeValue(gate.dataType, gate.tag.valueBits, area);
    const bool numeric = gate.dataType != ZQV_TYPE_TEXT;
    std::optional<double> number;
    if (rc == ZQV_OK && numeric) number = ParseReal(g.value);
    try {
        store_.AddLive(gate.address, gate.station, now, number, numeric ? "" : g.value, g.quality);
        StoreWorked();
    } catch (const std::exception& e) {
        StoreFailed("live value " + gate.address, e);
    }
    status_.SetGate(g);
    if (publisher_ != nullptr) publisher_->PublishLive(gate.station, gate.address, ValuePayload(g.value, numeric, now, g.quality));
}

// Each alarm gate's put count is taken before the read. After the read, only gates whose count
// changed were written by the driver during this scan, and only those are stored and published.
// Gates the host has no value for are skipped.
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
            StoreWorked();
        } catch (const std::exception& e) {
            StoreFailed("alarm state " + address, e);
        }
        GateState g{address, FormatDouble(value), now, Quality::kOk};
        status_.SetGate(g);
        if (publisher_ != nullptr)
            publisher_->PublishLive(station.state.number, address, ValuePayload(g.value, true, now, Quality::kOk));
    }
    // The scan gate itself shows "done" on success and an empty value otherwise.
    GateState scan{gate.address, rc == ZQV_OK ? "done" : "", now, QualityOf(rc)};
    status_.SetGate(scan);
    AfterResult(station, rc);
}

// One flag covers every kind of store write of this line, so after a failure of one kind, nothing
// is logged until any write succeeds.
void Line::StoreFailed(const std::string& what, const std::exception& e) {
    if (storeFailing_) return;
    storeFailing_ = true;
    Say(what + " not stored: " + e.what() + "; the store's next failures are not logged until it works again");
}

void Line::StoreWorked() {
    if (!storeFailing_) return;
    storeFailing_ = false;
    Say("the store takes writes again");
}

// The held records come first, then the records just read. If the first up to 8 new records appear
// as a run inside the held ones, the read began again at the buffer's start, and the held tail
// from that point is dropped. For example, with held R1 R2 R3 R4 and new R1 R2 R3, probe is 3 and
// a match is found at 0, so the result is R1 R2 R3.
std::vector<StreamRecord> Line::JoinHeld(Held& held) const {
    std::vector<StreamRecord> records = std::move(held.records);
    // The moved-from vector is cleared to leave it in a known empty state.
    held.records.clear();
    // The driver reads on after what a failed read stored, unless the
    // buffer's first position moved meanwhile: then this read began at the
    // buffer's start again, and what was held from that start on comes again.
    const std::size_t probe = std::min<std::size_t>(entries_.size(), 8);
    if (probe > 0) {
        for (std::size_t at = 0; at + probe <= records.size(); ++at) {
            if (std::equal(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(probe),
                           records.begin() + static_cast<std::ptrdiff_t>(at))) {
                records.resize(at);
                break;
            }
        }
    }
    records.insert(records.end(), entries_.begin(), entries_.end());
    return records;
}

// The retrieval is taken by value, and on a store failure its records move into held_.
// waitsForStore then makes RetrieveHistory skip that buffer. The pause follows the failure count:
// 5 s for the first failure, then 10 s, 20 s and so on, capped at 300 s. Only the first failure of
// a hold is said.
int Line::CommitHistory(Retrieval retrieval, StationRun& station) {
    const BufferKey key{retrieval.station, retrieval.buffer};
    RetrievalStored stored;
    try {
        stored = store_.CommitRetrieval(retrieval);
    } catch (const std::exception& e) {
        // Nothing is lost: the records stay here, and the buffer is not read
        // on until they are stored (a restart reads them again).
        Held& held = held_[key];
        const bool first = !held.waitsForStore;
        held.records = std::move(retrieval.records);
        held.fromStart = retrieval.fromStart;
        held.waitsForStore = true;
        int64_t pause = kFirstBackoffMs;
        for (int i = 0; i < held.failures && pause < kMaxBackoffMs; ++i) pause *= 2;
        ++held.failures;
        held.retryAtMs = NowMs() + std::min(pause, kMaxBackoffMs);
        ++station.state.stats.commitFailures;
        station.state.historyError = std::string("history not stored: ") + e.what();
        station.state.historyHeld = static_cast<int64_t>(held.records.size());
        status_.SetStation(station.state);
        if (first)
            Say("station " + ZeroPadded(retrieval.station, 3) + " buffer " + FormatInt(retrieval.buffer) +
                ": history not stored: " + e.what() + "; " + FormatInt(static_cast<long long>(held.records.size())) +
                " values held, the buffer is not read on until the store takes them (trying again with growing pauses)");
        return 0;
    }
    // A successful commit releases an earlier hold on this buffer. Refused values are counted as
    // bad times and said every time.
    if (const auto it = held_.find(key); it != held_.end() && it->second.waitsForStore) {
        Say("station " + ZeroPadded(retrieval.station, 3) + " buffer " + FormatInt(retrieval.buffer) +
            ": the held history is stored");
        held_.erase(it);
    }
    station.state.historyError.clear();
    station.state.historyHeld = 0;
    station.state.stats.historyRecords += stored.added;
    station.state.stats.badTimes += stored.refused;
    if (stored.refused > 0)
        Say("station " + ZeroPadded(retrieval.station, 3) + " buffer " + FormatInt(retrieval.buffer) + ": " +
            FormatInt(stored.refused) +
            " values not stored: their time is one the driver could not convert (after 2038-01-19T03:14:07Z, or no "
            "date of the calendar)");
    status_.SetStation(station.state);
    // The publisher is woken only when new samples were stored.
    if (stored.added > 0 && publisher_ != nullptr) publisher_->Wake();
    return stored.added;
}

// next is taken before the commit because a successful CommitHistory erases the current entry.
// Only entries waiting for the store are retried, while from-start leftovers wait for the next
// read to join them. force ignores the retry time.
void Line::RetryHeld(bool force) {
    const int64_t now = NowMs();
    for (auto it = held_.begin(); it != held_.end();) {
        auto next = std::next(it);
        Held& held = it->second;
        StationRun* station = FindStation(it->first.first);
        if (held.waitsForStore && station != nullptr && (force || held.retryAtMs <= now)) {
            // The records are copied, because a failed commit overwrites held.records with the
            // moved ones.
            Retrieval r{it->first.first, it->first.second, held.fromStart, held.records};
            CommitHistory(std::move(r), *station);
        }
        it = next;
    }
}

void Line::RetrieveHistory(GateInfo& gate, StationRun& station) {
    // The buffer number is the address's seventh character read as a digit. Only 1 to 4 are read,
    // and any other value returns without a request.
    const int buffer = gate.address.size() > 6 ? gate.address[6] - '0' : 0;
    if (buffer < 1 || buffer > 4) return;
    const int number = station.state.number;
    const BufferKey key{number, buffer};
    if (const auto it = held_.find(key); it != held_.end() && it->second.waitsForStore) return;
    // The driver reads a station's buffer from its first record until a
    // retrieval of it succeeded; then it reads on from where that one ended.
    const bool fromStart = !known_[key];
    // The driver delivers the records through forced logs while the command write runs, and
    // collecting_ lets OnForceLog keep them only in that window.
    entries_.clear();
    collecting_ = true;
    lineState_.retrieving = true;
    status_.SetLine(lineState_);
    ValueArea area;
    std::string unused;
    // The retrieval is started by writing the command value "1" to the !H gate.
    EncodeValue(ZQV_TYPE_COMMAND, gate.tag.valueBits, "1", &area, &unused);
    const int32_t rc = Request(ZQV_REQ_WRITE, gate, &area, station);
    collecting_ = false;
    lineState_.retrieving = false;
    status_.SetLine(lineState_);
    if (rc == ZQV_OK) known_[key] = true;

    Retrieval retrieval{number, buffer, fromStart, {}};
    // A from-start read joins any leftover of an earlier failed from-start read. Otherwise the new
    // records go alone.
    retrieval.records = fromStart && held_.count(key) > 0 ? JoinHeld(held_[key]) : std::move(entries_);
    entries_.clear();
    const std::size_t values = retrieval.records.size();
    int added = 0;
    // A failed from-start read is held, not committed. A failed read that continued from a known
    // position is committed with what arrived. The else branch drops any hold first, since
    // JoinHeld already merged it, and a failing commit creates a fresh hold.
    if (rc != ZQV_OK && fromStart) {
        // Whether these are new shows only once the read reaches the end.
        Held& held = held_[key];
        held.records = std::move(retrieval.records);
        held.fromStart = true;
    } else {
        held_.erase(key);
        added = CommitHistory(std::move(retrieval), station);
    }
    GateState g{gate.address, FormatInt(added), std::time(nullptr), QualityOf(rc)};
    status_.SetGate(g);
    // Always said for new values or a from-start read, and for every read at verbosity 1 or more.
    if (verbosity_ >= 1 || added > 0 || fromStart)
        Say("history " + gate.address + (fromStart ? " (from the buffer's start)" : "") + ": " +
            FormatInt(static_cast<long long>(values)) + " values, " + FormatInt(added) + " new" +
            (rc == ZQV_OK ? "" : " (result " + FormatInt(rc) + ")"));
    AfterResult(station, rc);
}

// A station that cannot be called gets an unreachable entry only for live gates. Special "!" gates
// are skipped without a status entry.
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

// The claim goes from 0 (waiting) to 1 (taken). If the caller already changed it, the command is
// dropped with no reply at all. Only writes with a nonzero deadline can be late.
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
    // An unknown station is answered only to the done callback, not published.
    if (station == nullptr) {
        if (c.done) c.done(ResultPayload(false, action, "", 1, "no such station on this line"));
        return;
    }
    // The last gate with this address and station wins. Gates whose tag.varKind is zero are
    // skipped, and Define value-initialises tag, so gates defined without a parse keep zero there.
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
    // A station in its back-off is answered from the last known state without a call.
    if (station->state.retryAt > NowMs()) {
        AnswerFromLastState(address, *station, reply);
        return;
    }
    if (!EnsureConnected(*station)) {
        reply(false, "", ZQV_UNREACHABLE, "station unreachable");
        return;
    }
    GateInfo& gate = gates_[static_cast<std::size_t>(index)];
    ReadLive(gate, *station);
    // The reply is sent once for each status entry with this address.
    for (const GateState& g : status_.Gates()) {
        if (g.address == address) reply(g.quality == Quality::kOk, g.value, g.quality == Quality::kOk ? 0 : 1, "");
    }
}

void Line::AnswerFromLastState(const std::string& address, const StationRun& station, const Reply& reply) {
    // The wait in seconds is rounded up: a retry due 2500 ms ahead gives (2500+999)/1000 = 3.
    const int64_t pause = (station.state.retryAt - NowMs() + 999) / 1000;
    std::string error = "station " + ZeroPadded(station.state.number, 3) + " does not answer; asked again in " +
                        FormatInt(pause) + " s";
    std::string value;
    // The last non-empty value among status entries with this address is used.
    for (const GateState& g : status_.Gates()) {
        if (g.address == address && !g.value.empty()) value = g.value;
    }
    if (!value.empty()) error += " (the value is the last one read)";
    reply(false, value, ZQV_UNREACHABLE, error);
}

// The checks run in order: the writable list (compared upper-case), the payload, the configured
// limit, encoding for the gate's type, then the connection. Every refusal before the write leaves
// the station untouched. why is reused across the steps to carry each reason.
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

// Leaves the line closed, so Run's next pass calls CheckPort to wait for the port.
void Line::ClosePort(const std::string& why) {
    Say("port " + portWatch_->configured() + " " + why);
    instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    lineState_.portOpen = false;
    status_.SetLine(lineState_);
}

// Only direct ports that are open are watched. reopen_ closes the port at once and tries a single
// reopen without a message. If that fails, CheckPort on the same pass waits for it. Otherwise the
// path is checked at most once a second.
void Line::WatchPort() {
    if (config_.modem || !lineState_.portOpen) return;
    if (reopen_) {
        // A request that reached no station: whatever the descriptor was,
        // the next one is a fresh open of what the name leads to now.
        reopen_ = false;
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
        lineState_.portOpen = false;
        CheckPortOnce(false);
        if (!lineState_.portOpen) Say("port " + portWatch_->configured() + " is gone; waiting for it to come back");
        return;
    }
    const int64_t now = NowMs();
    if (now - portWatchedMs_ < 1000) return;
    portWatchedMs_ = now;
    if (!portWatch_->Unchanged()) ClosePort("is gone or was replugged; opening it again when it is there");
}

// Fails when the path resolves to no driver name or the driver refuses the change. On success it
// records the name the driver now uses and tells the watch the port is open.
bool Line::CheckPortOnce(bool say) {
    const std::optional<std::string> name = portWatch_->DriverName();
    if (!name) return false;
    ChangeParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", name->c_str());
    params.timeout = static_cast<uint32_t>(config_.timeout) * 100;
    params.baudRate = 0;  // the settings of the load
    if (instance_.Request(ZQV_REQ_CHANGE_PARAMS, &params) != ZQV_OK) return false;
    driverPort_ = *name;
    portWatch_->Opened();
    if (say) Say("port " + portWatch_->configured() + " reopened");
    lineState_.portOpen = true;
    status_.SetLine(lineState_);
    return true;
}

// Loops once a second until the port opens or Stop is called. This blocks Run, so commands and
// polls wait too. After a reopen, every station's back-off is cleared.
void Line::CheckPort() {
    if (config_.modem || lineState_.portOpen) return;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        if (CheckPortOnce(true)) {
            for (auto& [n, s] : stations_) {
                s.state.retryAt = 0;  // try every station at once
                s.state.failuresInRow = 0;
            }
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; });
    }
}

// The timer is reset before the writes, so a failing store is tried again only after another
// minute. Each station is saved even if an earlier one failed.
void Line::SaveStats(bool force) {
    const int64_t now = NowMs();
    if (!force && now - statsSavedMs_ < kStatsEveryMs) return;
    statsSavedMs_ = now;
    status_.SetLine(lineState_);
    for (auto& [number, s] : stations_) {
        status_.SetStation(s.state);
        try {
            store_.SaveStats(config_.name, number, s.state.stats, std::time(nullptr));
            StoreWorked();
        } catch (const std::exception& e) {
            StoreFailed("line statistics", e);
        }
    }
}

// The effective due time is the later of the task's own due time and its station's retryAt. Ties
// go to the earlier task in tasks_. The result is null only when there are no tasks, and *due then
// stays INT64_MAX.
Line::Task* Line::NextTask(int64_t* due) {
    Task* next = nullptr;
    *due = INT64_MAX;
    for (Task& t : tasks_) {
        const StationRun* s = FindStation(gates_[t.gate].station);
        const int64_t at = std::max(t.dueMs, s != nullptr ? s->state.retryAt : 0);
        if (at < *due) {
            *due = at;
            next = &t;
        }
    }
    return next;
}

// Each pass runs in this order: idle hang-ups, picking a command, port watching, held retries,
// then one command or one due task. The queue size shown counts commands plus tasks due by their
// own time, ignoring back-off.
void Line::Run() {
    Bind bind(this);
    statsSavedMs_ = NowMs();
    while (true) {
        HangUpIdleCalls();
        std::optional<Command> command;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) break;
            // Commands and due polls take turns: a flood of gets leaves the
            // polled gates theirs.
            const int64_t nowMs = NowMs();
            int64_t firstDue = 0;
            const bool pollDue = NextTask(&firstDue) != nullptr && firstDue <= nowMs;
            // When a poll is due and the last turn went to a command, no command is popped, so the
            // poll runs this pass.
            if (!(pollDue && commandLast_)) command = commands_.Pop();
            int64_t waiting = static_cast<int64_t>(commands_.size()) + (command ? 1 : 0);
            for (const Task& t : tasks_) waiting += t.dueMs <= nowMs ? 1 : 0;
            if (waiting != lineState_.queue) {
                lineState_.queue = waiting;
                status_.SetLine(lineState_);
            }
        }
        WatchPort();
        if (!lineState_.portOpen) CheckPort();
        RetryHeld(false);
        commandLast_ = command.has_value();
        if (command) {
            HandleCommand(*command);
            continue;
        }
        int64_t nextDue = 0;
        Task* next = NextTask(&nextDue);
        const int64_t now = NowMs();
        if (next == nullptr || nextDue > now) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait is at most a second, so idle hang-ups, port checks and held retries run at
            // least that often. A new command or Stop wakes it early.
            const int64_t waitMs = next == nullptr ? 1000 : std::min<int64_t>(nextDue - now, 1000);
            wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stop_ || !commands_.empty(); });
            continue;
        }
        RunTask(*next);
        const int64_t after = NowMs();
        // The cadence stays fixed. If the run overran the next slot, the task is due one interval
        // after now instead. With a 10 s interval and due 0, finishing at 3 s gives 10 s, and
        // finishing at 12 s gives 22 s.
        next->dueMs += static_cast<int64_t>(next->interval * 1000);
        if (next->dueMs < after) next->dueMs = after + static_cast<int64_t>(next->interval * 1000);
        SaveStats(false);
    }
    // Shutdown order: a last forced commit of held records, hang-ups, final statistics, then
    // ending the instance. loaded_ is cleared so the destructor does not repeat the end and close
    // requests.
    RetryHeld(true);  // a last try before the records are given up to the next start's read
    for (auto& [number, station] : stations_) HangUp(station);
    SaveStats(true);
    if (loaded_) {
        instance_.Request(ZQV_REQ_END, nullptr);
        instance_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
        loaded_ = false;
    }
}

}  // namespace zqvomc::serve
