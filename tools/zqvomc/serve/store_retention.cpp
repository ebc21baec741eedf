// Retention: old samples deleted a gate and a few thousand rows at a time,
// each batch its own transaction, the store's lock released between them.
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <vector>

#include "store.h"

namespace zqvomc::serve {

// Holds the store's lock for exactly one transaction, and BEGIN IMMEDIATE takes SQLite's write
// lock before the DELETE runs. It returns the rows deleted, and Prune reads a count below `batch`
// as that gate and source being finished.
int64_t Store::PruneBatch(int64_t gate, Source source, int64_t before, int batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* s = nullptr;
    try {
        // The oldest first, through the (gate, source, time, seq) index; a
        // sample the broker has not acknowledged stays.
        s = Prepare("DELETE FROM samples WHERE id IN (SELECT id FROM samples s WHERE gate = ?1 AND source = ?2 AND "
                    "time < ?3 AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.sample = s.id) ORDER BY time LIMIT ?4)");
        sqlite3_bind_int64(s, 1, gate);
        sqlite3_bind_int(s, 2, static_cast<int>(source));
        sqlite3_bind_int64(s, 3, before);
        sqlite3_bind_int(s, 4, batch);
        if (sqlite3_step(s) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
        sqlite3_finalize(s);
        s = nullptr;
        // This is the row count of the DELETE just finalized, read before the UPDATE below can
        // change it.
        const int64_t deleted = sqlite3_changes64(db_);
        // Lowering history_count in the same transaction keeps the per-gate counts that
        // HistoryGates reports in step with the rows, since those counts are never recounted.
        if (source == Source::kHistory && deleted > 0) {
            s = Prepare("UPDATE gates SET history_count = history_count - ?1 WHERE id = ?2");
            sqlite3_bind_int64(s, 1, deleted);
            sqlite3_bind_int64(s, 2, gate);
            if (sqlite3_step(s) != SQLITE_DONE) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
            sqlite3_finalize(s);
            s = nullptr;
        }
        Exec("COMMIT");
        return deleted;
    } catch (...) {
        sqlite3_finalize(s);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Gate ids are read once, under the lock. Gates created during the run are not pruned until the
// next one.
PruneResult Store::Prune(int64_t liveBefore, int64_t historyBefore, int batch, const std::atomic<bool>* stop) {
    std::vector<int64_t> gates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sqlite3_stmt* s = Prepare("SELECT id FROM gates ORDER BY id");
        while (sqlite3_step(s) == SQLITE_ROW) gates.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }
    PruneResult result;
    for (const Source source : {Source::kLive, Source::kHistory}) {
        const int64_t before = source == Source::kLive ? liveBefore : historyBefore;
        // A cutoff of 0 or below leaves that source untouched.
        if (before <= 0) continue;
        for (const int64_t gate : gates) {
            // `stop` is checked before each batch, so a stop request never interrupts a
            // transaction that has started.
            while (stop == nullptr || !stop->load()) {
                const int64_t deleted = PruneBatch(gate, source, before, batch);
                if (deleted > 0) ++result.transactions;
                (source == Source::kLive ? result.live : result.history) += deleted;
                // For example, with a batch of 5000: 5000 deleted means there may be more, so the
                // loop goes on; 3200 deleted means the gate is done.
                if (deleted < batch) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the lines' writes take the lock meanwhile
            }
        }
    }
    return result;
}

}  // namespace zqvomc::serve
