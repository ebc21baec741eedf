/*
 * Holds serve's SQLite store on one connection, in WAL mode with full sync. It keeps gates, live
 * and history samples, the outbox of history samples not yet taken by the broker, alarms,
 * per-station statistics, the tail kept of each station's history buffer, and meta keys. A history
 * retrieval is written in one immediate transaction: records already stored are skipped against
 * the tail, the rest are inserted at their place among a gate's samples of one second, and each
 * new one is entered in the outbox, which Unsent and MarkSent drain in sample order. The locking
 * methods take mutex_, so GateId, InsertHistory, Tail and SetTail run under it. Gate ids are
 * cached in gateIds_.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>

namespace zqvomc::serve {

namespace {

// The tables are created only where missing, so an existing store keeps its data; columns added
// later come from Migrate. A sample's identity is (gate, source, time, seq), and that UNIQUE
// constraint is what turns a second insert of the same record into a no-op.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS gates(
  id INTEGER PRIMARY KEY,
  address TEXT NOT NULL UNIQUE,
  station INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS samples(
  id INTEGER PRIMARY KEY,
  gate INTEGER NOT NULL REFERENCES gates(id),
  source INTEGER NOT NULL,           -- 0 live, 1 history
  time INTEGER NOT NULL,             -- seconds since 1970
  seq INTEGER NOT NULL,              -- place among the gate's samples at that time
  value REAL,                        -- null: the read failed, or a text gate
  text TEXT,
  quality INTEGER NOT NULL,          -- 0 ok, 1 failed, 2 unreachable
  UNIQUE(gate, source, time, seq));
CREATE TABLE IF NOT EXISTS outbox(
  sample INTEGER PRIMARY KEY REFERENCES samples(id));
CREATE TABLE IF NOT EXISTS alarms(
  gate INTEGER PRIMARY KEY REFERENCES gates(id),
  state REAL NOT NULL,
  time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS stats(
  line TEXT NOT NULL,
  station INTEGER NOT NULL,
  requests INTEGER, ok INTEGER, failed INTEGER, unreachable INTEGER,
  retries INTEGER, crc_errors INTEGER, timeouts INTEGER, history_records INTEGER,
  updated INTEGER,
  PRIMARY KEY(line, station));
CREATE TABLE IF NOT EXISTS history_tails(
  station INTEGER NOT NULL,
  buffer INTEGER NOT NULL,
  tail TEXT NOT NULL,                -- the last records stored of the buffer
  PRIMARY KEY(station, buffer));
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
)";

// The next free place of a gate's samples of one source at one time.
constexpr const char* kInsertNext =
    "INSERT INTO samples(gate, source, time, seq, value, text, quality) "
    "SELECT ?1, ?2, ?3, coalesce(max(seq) + 1, 0), ?4, ?5, ?6 FROM samples WHERE gate = ?1 AND source = ?2 AND time = ?3";

// Wraps a prepared statement the Store owns. On scope exit it resets the statement and clears its
// bindings, so the next use starts fresh and a statement left mid-step releases its read. It never
// finalizes, because those statements live as long as the Store.
class Statement {
public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

}  // namespace

// FULLMUTEX makes SQLite serialize calls on the connection itself. When open fails, a handle can
// still exist; it is closed before the throw.
Store::Store(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + ": " + why);
    }
    // A statement that meets a lock held by another connection waits up to 5 s before failing as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    try {
        // The order matters: the schema and Migrate run before any Prepare, because countHistory_
        // names the history_count column, which Migrate may have to add first.
        Exec("PRAGMA journal_mode=WAL");
        // A commit is on disk before the outbox hands its records on.
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA foreign_keys=ON");
        Exec(kSchema);
        Migrate();
        // Prepared once as persistent and reused through Statement; the destructor finalizes all
        // seven.
        insertNext_ = Prepare(kInsertNext);
        insertSample_ = Prepare(
            "INSERT OR IGNORE INTO samples(gate, source, time, seq, value, text, quality) VALUES(?,?,?,?,?,?,?)");
        insertOutbox_ = Prepare("INSERT OR IGNORE INTO outbox(sample) VALUES(?)");
        findGate_ = Prepare("SELECT id FROM gates WHERE address = ?");
        insertGate_ = Prepare("INSERT INTO gates(address, station) VALUES(?, ?)");
        deleteOutbox_ = Prepare("DELETE FROM outbox WHERE sample = ?");
        countHistory_ = Prepare("UPDATE gates SET history_count = history_count + 1 WHERE id = ?");
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

Store::~Store() {
    for (sqlite3_stmt* s : {insertSample_, insertNext_, insertOutbox_, findGate_, insertGate_, deleteOutbox_,
                            countHistory_})
        sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

void Store::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw StoreError("database: " + why);
    }
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    return s;
}

// Looks in gateIds_ first, then in the gates table, and inserts a row when neither has the
// address. The station is written only at that insert, so a later call with another station keeps
// the first one. Auto-assigned ids start at 1, so id 0 means not found.
int64_t Store::GateId(const std::string& gate, int station) {
    if (const auto it = gateIds_.find(gate); it != gateIds_.end()) return it->second;
    int64_t id = 0;
    {
        Statement find(findGate_);
        sqlite3_bind_text(findGate_, 1, gate.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(findGate_) == SQLITE_ROW) id = sqlite3_column_int64(findGate_, 0);
    }
    if (id == 0) {
        Statement insert(insertGate_);
        sqlite3_bind_text(insertGate_, 1, gate.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insertGate_, 2, station);
        if (sqlite3_step(insertGate_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
        id = sqlite3_last_insert_rowid(db_);
    }
    gateIds_[gate] = id;
    return id;
}

void Store::Migrate() {
    // Stores made before the statistics counted refused record times.
    sqlite3_stmt* s = Prepare("SELECT count(*) FROM pragma_table_info('stats') WHERE name = 'bad_times'");
    const bool has = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) > 0;
    sqlite3_finalize(s);
    if (!has) Exec("ALTER TABLE stats ADD COLUMN bad_times INTEGER");
    // ... and before modem calls were counted.
    s = Prepare("SELECT count(*) FROM pragma_table_info('stats') WHERE name = 'calls'");
    const bool hasCalls = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) > 0;
    sqlite3_finalize(s);
    if (!hasCalls) Exec("ALTER TABLE stats ADD COLUMN calls INTEGER; ALTER TABLE stats ADD COLUMN call_ms INTEGER");
    // ... and before each gate kept its count of history samples: counted
    // once here, then kept as samples come and go.
    s = Prepare("SELECT count(*) FROM pragma_table_info('gates') WHERE name = 'history_count'");
    const bool hasCount = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) > 0;
    sqlite3_finalize(s);
    // The column and its first counts are added in one immediate transaction, so a store never has
    // history_count without the counts of the history samples it already holds.
    if (!hasCount)
        Exec("BEGIN IMMEDIATE; ALTER TABLE gates ADD COLUMN history_count INTEGER NOT NULL DEFAULT 0; "
             "UPDATE gates SET history_count = (SELECT count(*) FROM samples WHERE gate = gates.id AND source = 1); "
             "COMMIT");
}

// A seq below 0 takes the next free place through kInsertNext, which has no seq parameter, so
// value sits at 4 and quality at 6 instead of 5 and 7. A seq of 0 or more inserts at exactly that
// place and is ignored when that identity exists. It returns true only for a new row, which then
// raises the gate's history_count and is entered in the outbox, all inside the caller's
// transaction.
bool Store::InsertHistory(int64_t gate, int64_t time, int seq, double value) {
    int64_t sample = 0;
    {
        sqlite3_stmt* const insert = seq < 0 ? insertNext_ : insertSample_;
        Statement s(insert);
        sqlite3_bind_int64(insert, 1, gate);
        sqlite3_bind_int(insert, 2, static_cast<int>(Source::kHistory));
        sqlite3_bind_int64(insert, 3, time);
        if (seq < 0) {
            sqlite3_bind_double(insert, 4, value);
            sqlite3_bind_null(insert, 5);
            sqlite3_bind_int(insert, 6, 0);
        } else {
            sqlite3_bind_int(insert, 4, seq);
            sqlite3_bind_double(insert, 5, value);
            sqlite3_bind_null(insert, 6);
            sqlite3_bind_int(insert, 7, 0);
        }
        if (sqlite3_step(insert) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
        // sqlite3_changes is 0 when INSERT OR IGNORE met an existing identity. last_insert_rowid
        // would then hold an earlier row's id, so it is read only after a change.
        if (sqlite3_changes(db_) == 1) sample = sqlite3_last_insert_rowid(db_);
    }
    if (sample == 0) return false;  // known by its identity
    {
        Statement c(countHistory_);
        sqlite3_bind_int64(countHistory_, 1, gate);
        if (sqlite3_step(countHistory_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
    Statement o(insertOutbox_);
    sqlite3_bind_int64(insertOutbox_, 1, sample);
    if (sqlite3_step(insertOutbox_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    return true;
}

// Returns nullopt when the station's buffer has no tail row. That is how CommitRetrieval tells a
// first retrieval from one that continues.
std::optional<std::vector<StreamRecord>> Store::Tail(int station, int buffer) {
    sqlite3_stmt* s = Prepare("SELECT tail FROM history_tails WHERE station = ? AND buffer = ?");
    sqlite3_bind_int(s, 1, station);
    sqlite3_bind_int(s, 2, buffer);
    std::optional<std::vector<StreamRecord>> tail;
    if (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        tail = DecodeTail(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(s);
    return tail;
}

// Replaces the buffer's whole tail; the text is bound with its length, and SQLITE_TRANSIENT has
// SQLite copy it.
void Store::SetTail(int station, int buffer, const std::vector<StreamRecord>& tail) {
    sqlite3_stmt* s = Prepare("INSERT OR REPLACE INTO history_tails(station, buffer, tail) VALUES(?, ?, ?)");
    sqlite3_bind_int(s, 1, station);
    sqlite3_bind_int(s, 2, buffer);
    const std::string text = EncodeTail(tail);
    sqlite3_bind_text(s, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

namespace {

// Where no tail was kept (a store of an earlier version, or the buffer's
// first retrieval): a read from the start numbers each gate's records of one
// second in order, as earlier versions stored them.
std::vector<int> PlacesFromStart(const std::vector<StreamRecord>& records) {
    std::unordered_map<std::string, int> seen;
    std::vector<int> places;
    places.reserve(records.size());
    // The key is gate@time, so each record gets the count of earlier records with the same gate
    // and second. Example: A1 at 100, A1 at 100, A1 at 101 get places 0, 1, 0.
    for (const StreamRecord& r : records) places.push_back(seen[r.gate + '@' + std::to_string(r.time)]++);
    return places;
}

}  // namespace

// Runs under mutex_ in one immediate transaction. NewRecordsFrom, given the stored tail, gives the
// index of the first record not stored before; only the records from there on are inserted, and
// the tail is advanced. Everything commits together, so a retrieval is stored whole or not at all.
RetrievalStored Store::CommitRetrieval(const Retrieval& retrieval) {
    RetrievalStored stored;
    // An empty retrieval opens no transaction, leaves the tail untouched and returns zero counts.
    if (retrieval.records.empty()) return stored;
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    try {
        const std::optional<std::vector<StreamRecord>> tail = Tail(retrieval.station, retrieval.buffer);
        const std::vector<StreamRecord>& records = retrieval.records;
        std::size_t from = 0;
        std::vector<int> places;  // identities given by the read (no tail), or none: the next free place
        if (tail) from = NewRecordsFrom(records, *tail, retrieval.fromStart);
        // Exact places are given only to a read from the start that has no tail. Otherwise places
        // stays empty and each record takes the next free place.
        if (retrieval.fromStart && !tail) places = PlacesFromStart(records);
        // In time order, each gate's records of one second in the order logged.
        std::vector<std::size_t> order;
        for (std::size_t i = from; i < records.size(); ++i) order.push_back(i);
        // stable_sort keeps the read's order among records of equal time, so one gate's records of
        // one second take places in the order logged. Example: times 5, 3, 5 at indices 0, 1, 2
        // give the order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return records[a].time < records[b].time; });
        for (const std::size_t i : order) {
            const StreamRecord& r = records[i];
            // A negative time is counted as refused and is not stored, yet the record still goes
            // into the tail written below.
            if (r.time < 0) {
                ++stored.refused;
                continue;
            }
            const int64_t gate = GateId(r.gate, retrieval.station);
            // places is indexed by the record's index in records, not its rank in order, because
            // PlacesFromStart numbered the records in read order.
            if (InsertHistory(gate, r.time, places.empty() ? -1 : places[i], r.value)) ++stored.added;
        }
        std::vector<StreamRecord> added(records.begin() + static_cast<std::ptrdiff_t>(from), records.end());
        // A read from the start rebuilds the tail from all its records. Otherwise the records from
        // index from on are added to the old tail; both cases go through NextTail.
        SetTail(retrieval.station, retrieval.buffer,
                NextTail(retrieval.fromStart ? std::vector<StreamRecord>{} : tail.value_or(std::vector<StreamRecord>{}),
                         retrieval.fromStart ? records : added));
        Exec("COMMIT");
    } catch (...) {
        // ROLLBACK's own result is ignored, and the first exception is rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        gateIds_.clear();  // ids of gates inserted in the rolled-back transaction are void
        throw;
    }
    return stored;
}

// Stores samples that carry their own station and seq, all in one immediate transaction. It
// returns how many rows were new; a sample already known by its identity does not count.
int Store::CommitHistory(const std::vector<HistorySample>& records) {
    if (records.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    int added = 0;
    try {
        for (const HistorySample& r : records) {
            if (InsertHistory(GateId(r.gate, r.station), r.time, r.seq, r.value)) ++added;
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        gateIds_.clear();
        throw;
    }
    return added;
}

// The first zone given is stored in meta. A later call returns the stored zone when it differs
// from the one given: stored A, given B returns A. It returns an empty string when the two match
// and also when the zone is stored by this call.
std::string Store::AdoptTimeZone(const std::string& zone) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = Prepare("SELECT value FROM meta WHERE key = 'timezone'");
    std::optional<std::string> stored;
    if (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        stored = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(s);
    if (stored) return *stored == zone ? "" : *stored;
    s = Prepare("INSERT INTO meta(key, value) VALUES('timezone', ?)");
    sqlite3_bind_text(s, 1, zone.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    return "";
}

// Live reads always go through kInsertNext, so two reads of one gate in one second take places 0
// and 1 and neither is ignored. They never enter the outbox. An absent value and an empty text are
// stored as NULL.
void Store::AddLive(const std::string& gate, int station, int64_t time, std::optional<double> value,
                    const std::string& text, Quality quality) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = GateId(gate, station);
    // Every read is kept: two in one second take the next places.
    Statement s(insertNext_);
    sqlite3_bind_int64(insertNext_, 1, id);
    sqlite3_bind_int(insertNext_, 2, static_cast<int>(Source::kLive));
    sqlite3_bind_int64(insertNext_, 3, time);
    if (value) {
        sqlite3_bind_double(insertNext_, 4, *value);
    } else {
        sqlite3_bind_null(insertNext_, 4);
    }
    if (text.empty()) {
        sqlite3_bind_null(insertNext_, 5);
    } else {
        sqlite3_bind_text(insertNext_, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(insertNext_, 6, static_cast<int>(quality));
    if (sqlite3_step(insertNext_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

// Keeps one row per gate: each call overwrites that gate's state and time.
void Store::SetAlarm(const std::string& gate, int station, int64_t time, double state) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = GateId(gate, station);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO alarms(gate, state, time) VALUES(?,?,?) "
                            "ON CONFLICT(gate) DO UPDATE SET state = excluded.state, time = excluded.time", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_double(s, 2, state);
    sqlite3_bind_int64(s, 3, time);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

// Replaces the station's row for its line. The twelve values bind to parameters 3 to 14 in the
// statement's column order, so the array and the column list must change together.
void Store::SaveStats(const std::string& line, int station, const StationStats& st, int64_t time) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT OR REPLACE INTO stats(line, station, requests, ok, failed, unreachable, retries, "
                       "crc_errors, timeouts, history_records, updated, bad_times, calls, call_ms) "
                       "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, line.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, station);
    const int64_t values[] = {st.requests, st.ok, st.failed, st.unreachable, st.retries, st.crcErrors, st.timeouts,
                              st.historyRecords, time, st.badTimes, st.calls, st.callMs};
    for (int i = 0; i < 12; ++i) sqlite3_bind_int64(s, 3 + i, values[i]);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

namespace {

// Reads the nine columns of kSampleColumns by position, so every query passed here must select
// them in that order. A NULL value leaves value empty, and any quality other than 0 or 2 reads as
// failed.
Sample ReadSample(sqlite3_stmt* s) {
    // id, address, station, source, time, seq, value, text, quality
    Sample out;
    out.id = sqlite3_column_int64(s, 0);
    out.gate = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    out.station = sqlite3_column_int(s, 2);
    out.source = static_cast<Source>(sqlite3_column_int(s, 3));
    out.time = sqlite3_column_int64(s, 4);
    out.seq = sqlite3_column_int(s, 5);
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) out.value = sqlite3_column_double(s, 6);
    if (const unsigned char* t = sqlite3_column_text(s, 7)) out.text = reinterpret_cast<const char*>(t);
    const int q = sqlite3_column_int(s, 8);
    out.quality = q == 0 ? Quality::kOk : q == 2 ? Quality::kUnreachable : Quality::kFailed;
    return out;
}

constexpr const char* kSampleColumns =
    "SELECT s.id, g.address, g.station, s.source, s.time, s.seq, s.value, s.text, s.quality "
    "FROM samples s JOIN gates g ON g.id = s.gate ";

}  // namespace

// Pages through the outbox in sample id order. Pass 0 to start, and the last id of the previous
// page to get the next page of at most limit samples.
std::vector<Sample> Store::Unsent(int64_t after, int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string sql = std::string(kSampleColumns) + "JOIN outbox o ON o.sample = s.id WHERE o.sample > ? ORDER BY o.sample LIMIT ?";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, after);
    sqlite3_bind_int(s, 2, limit);
    std::vector<Sample> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(ReadSample(s));
    sqlite3_finalize(s);
    return out;
}

// Deletes the given ids from the outbox in one transaction; an id that is not there deletes
// nothing, and the samples themselves stay.
void Store::MarkSent(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    try {
        for (const int64_t id : ids) {
            Statement d(deleteOutbox_);
            sqlite3_bind_int64(deleteOutbox_, 1, id);
            if (sqlite3_step(deleteOutbox_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
        }
        Exec("COMMIT");
    } catch (...) {
        // Left in the outbox: sent again later (at least once).
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Counts the rows left in the outbox: history samples the broker has not yet taken.
int64_t Store::UnsentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM outbox", -1, &s, nullptr);
    int64_t n = 0;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

// Both ends of the time range are inclusive. Rows come in time order, then seq, at most limit of
// them.
std::vector<Sample> Store::Samples(const std::string& gate, Source source, int64_t from, int64_t to, int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string sql = std::string(kSampleColumns) +
                            "WHERE g.address = ? AND s.source = ? AND s.time >= ? AND s.time <= ? "
                            "ORDER BY s.time, s.seq LIMIT ?";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_text(s, 1, gate.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, static_cast<int>(source));
    sqlite3_bind_int64(s, 3, from);
    sqlite3_bind_int64(s, 4, to);
    sqlite3_bind_int(s, 5, limit);
    std::vector<Sample> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(ReadSample(s));
    sqlite3_finalize(s);
    return out;
}

// Fills the columns alarms lack with constants, so ReadSample reads them in place: id, source, seq
// and quality are 0, state comes as the value, and text is NULL.
std::vector<Sample> Store::Alarms() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT 0, g.address, g.station, 0, a.time, 0, a.state, NULL, 0 FROM alarms a "
                            "JOIN gates g ON g.id = a.gate ORDER BY g.address", -1, &s, nullptr);
    std::vector<Sample> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(ReadSample(s));
    sqlite3_finalize(s);
    return out;
}

// Reads the count that InsertHistory keeps per gate instead of counting samples; it is 0 for an
// unknown address.
int64_t Store::HistoryCount(const std::string& gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT history_count FROM gates WHERE address = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, gate.c_str(), -1, SQLITE_TRANSIENT);
    int64_t n = 0;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

// Lists only gates with at least one history sample counted, by address.
std::vector<std::pair<std::string, int64_t>> Store::HistoryGates() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT address, history_count FROM gates WHERE history_count > 0 ORDER BY address", -1,
                       &s, nullptr);
    std::vector<std::pair<std::string, int64_t>> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* address = sqlite3_column_text(s, 0);
        out.emplace_back(address != nullptr ? reinterpret_cast<const char*>(address) : "", sqlite3_column_int64(s, 1));
    }
    sqlite3_finalize(s);
    return out;
}

}  // namespace zqvomc::serve
