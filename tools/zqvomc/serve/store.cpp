#include "store.h"

#include <sqlite3.h>

namespace zqvomc::serve {

namespace {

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
)";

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

Store::Store(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        Exec("PRAGMA journal_mode=WAL");
        // A commit is on disk before the outbox hands its records on.
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA foreign_keys=ON");
        Exec(kSchema);
        insertSample_ = Prepare(
            "INSERT OR IGNORE INTO samples(gate, source, time, seq, value, text, quality) VALUES(?,?,?,?,?,?,?)");
        insertOutbox_ = Prepare("INSERT OR IGNORE INTO outbox(sample) VALUES(?)");
        findGate_ = Prepare("SELECT id FROM gates WHERE address = ?");
        insertGate_ = Prepare("INSERT INTO gates(address, station) VALUES(?, ?)");
        deleteOutbox_ = Prepare("DELETE FROM outbox WHERE sample = ?");
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

Store::~Store() {
    for (sqlite3_stmt* s : {insertSample_, insertOutbox_, findGate_, insertGate_, deleteOutbox_}) sqlite3_finalize(s);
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

int Store::CommitHistory(const std::vector<HistorySample>& records) {
    if (records.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    int added = 0;
    try {
        for (const HistorySample& r : records) {
            const int64_t gate = GateId(r.gate, r.station);
            int64_t sample = 0;
            {
                Statement s(insertSample_);
                sqlite3_bind_int64(insertSample_, 1, gate);
                sqlite3_bind_int(insertSample_, 2, static_cast<int>(Source::kHistory));
                sqlite3_bind_int64(insertSample_, 3, r.time);
                sqlite3_bind_int(insertSample_, 4, r.seq);
                sqlite3_bind_double(insertSample_, 5, r.value);
                sqlite3_bind_null(insertSample_, 6);
                sqlite3_bind_int(insertSample_, 7, 0);
                if (sqlite3_step(insertSample_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
                if (sqlite3_changes(db_) == 1) sample = sqlite3_last_insert_rowid(db_);
            }
            if (sample == 0) continue;  // known by its identity
            ++added;
            Statement o(insertOutbox_);
            sqlite3_bind_int64(insertOutbox_, 1, sample);
            if (sqlite3_step(insertOutbox_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        gateIds_.clear();  // ids of gates inserted in the rolled-back transaction are void
        throw;
    }
    return added;
}

void Store::AddLive(const std::string& gate, int station, int64_t time, std::optional<double> value,
                    const std::string& text, Quality quality) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t id = GateId(gate, station);
    Statement s(insertSample_);
    sqlite3_bind_int64(insertSample_, 1, id);
    sqlite3_bind_int(insertSample_, 2, static_cast<int>(Source::kLive));
    sqlite3_bind_int64(insertSample_, 3, time);
    sqlite3_bind_int(insertSample_, 4, 0);
    if (value) {
        sqlite3_bind_double(insertSample_, 5, *value);
    } else {
        sqlite3_bind_null(insertSample_, 5);
    }
    if (text.empty()) {
        sqlite3_bind_null(insertSample_, 6);
    } else {
        sqlite3_bind_text(insertSample_, 6, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(insertSample_, 7, static_cast<int>(quality));
    if (sqlite3_step(insertSample_) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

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

void Store::SaveStats(const std::string& line, int station, const StationStats& st, int64_t time) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO stats VALUES(?,?,?,?,?,?,?,?,?,?,?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, line.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, station);
    const int64_t values[] = {st.requests, st.ok, st.failed, st.unreachable, st.retries, st.crcErrors, st.timeouts,
                              st.historyRecords, time};
    for (int i = 0; i < 9; ++i) sqlite3_bind_int64(s, 3 + i, values[i]);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
}

namespace {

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

int64_t Store::UnsentCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM outbox", -1, &s, nullptr);
    int64_t n = 0;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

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

int64_t Store::HistoryCount(const std::string& gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM samples s JOIN gates g ON g.id = s.gate "
                            "WHERE g.address = ? AND s.source = 1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, gate.c_str(), -1, SQLITE_TRANSIENT);
    int64_t n = 0;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

std::vector<std::pair<std::string, int64_t>> Store::HistoryGates() {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT g.address, count(*) FROM samples s JOIN gates g ON g.id = s.gate "
                            "WHERE s.source = 1 GROUP BY g.address ORDER BY g.address", -1, &s, nullptr);
    std::vector<std::pair<std::string, int64_t>> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* address = sqlite3_column_text(s, 0);
        out.emplace_back(address != nullptr ? reinterpret_cast<const char*>(address) : "", sqlite3_column_int64(s, 1));
    }
    sqlite3_finalize(s);
    return out;
}

}  // namespace zqvomc::serve
