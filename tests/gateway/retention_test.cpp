// Retention on a store filled with a year of one-minute samples: live and
// history samples each pruned to their own age, a sample the broker has not
// acknowledged kept, the per-gate history counts kept without a recount, and
// the lines' writes going on while it runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "serve/housekeeping.h"
#include "serve/store.h"

namespace {

using namespace zqvomc::serve;

constexpr int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
constexpr int64_t kYear = 525600;       // one-minute samples
constexpr int64_t kDay = 86400;

class Retention : public zqvgateway::InProcessGateway {
protected:
    void SetUp() override {
        InProcessGateway::SetUp();
        ASSERT_EQ(sqlite3_open((dir_ / "zqvomc.db").c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 10000);
    }
    void TearDown() override {
        sqlite3_close(db_);
        InProcessGateway::TearDown();
    }
    int64_t Query(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        int64_t n = -1;
        if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }
    void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

    sqlite3* db_ = nullptr;
};

TEST_F(Retention, AYearOfSamplesIsPrunedToEachSourcesAgeInSmallTransactions) {
    // History through the store (its counts and outbox as the lines leave
    // them), in one transaction; the broker acknowledged all but the oldest 100.
    std::vector<HistorySample> history;
    history.reserve(kYear);
    for (int64_t i = 0; i < kYear; ++i) history.push_back({"V012A1", 12, kStart + 60 * i, 0, static_cast<double>(i)});
    ASSERT_EQ(store_->CommitHistory(history), kYear);
    history.clear();
    Exec("DELETE FROM outbox WHERE sample NOT IN (SELECT sample FROM outbox ORDER BY sample LIMIT 100)");
    // A year of live samples of another gate, in one statement.
    Exec("INSERT INTO gates(address, station) VALUES('V012A2', 12)");
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kYear - 1) +
         ") INSERT INTO samples(gate, source, time, seq, value, quality) SELECT (SELECT id FROM gates WHERE "
         "address = 'V012A2'), 0, " + std::to_string(kStart) + " + 60 * i, 0, i, 0 FROM n");
    ASSERT_EQ(store_->HistoryCount("V012A1"), kYear);

    // A line writing live values all the while.
    std::atomic<bool> done{false};
    std::atomic<int64_t> writes{0};
    std::thread line([&] {
        while (!done) {
            store_->AddLive("V012A3", 12, kStart + kYear * 60, 1.0, "", Quality::kOk);
            ++writes;
        }
    });
    const int64_t end = kStart + kYear * 60;
    const int64_t before = writes;
    const PruneResult pruned = store_->Prune(end - 30 * kDay, end - 100 * kDay, 5000);
    const int64_t during = writes - before;
    done = true;
    line.join();

    EXPECT_EQ(pruned.live, kYear - 30 * 1440);
    EXPECT_EQ(pruned.history, kYear - 100 * 1440 - 100);
    EXPECT_GE(pruned.transactions, (pruned.live + pruned.history) / 5000);
    EXPECT_GE(during, 2) << "the line's writes waited for the whole prune";
    EXPECT_EQ(Query("SELECT count(*) FROM samples WHERE source = 0 AND gate = (SELECT id FROM gates WHERE address = "
                    "'V012A2')"), 30 * 1440);
    EXPECT_EQ(Query("SELECT min(time) FROM samples WHERE source = 0 AND gate = (SELECT id FROM gates WHERE address = "
                    "'V012A2')"), end - 30 * kDay);
    EXPECT_EQ(Query("SELECT count(*) FROM samples WHERE source = 0 AND gate = (SELECT id FROM gates WHERE address = "
                    "'V012A3')"), writes.load());
    // The unacknowledged oldest are still there, and still to be sent.
    EXPECT_EQ(store_->UnsentCount(), 100);
    EXPECT_EQ(Query("SELECT count(*) FROM samples WHERE source = 1 AND time < " + std::to_string(kStart + 6000)), 100);
    const int64_t kept = 100 * 1440 + 100;
    EXPECT_EQ(Query("SELECT count(*) FROM samples WHERE source = 1"), kept);
    EXPECT_EQ(store_->HistoryCount("V012A1"), kept);
    EXPECT_EQ(store_->HistoryGates(), (std::vector<std::pair<std::string, int64_t>>{{"V012A1", kept}}));

    // Nothing older is left: a second run deletes nothing; 0 keeps for ever.
    const PruneResult again = store_->Prune(end - 30 * kDay, end - 100 * kDay, 5000);
    EXPECT_EQ(again.live + again.history, 0);
    EXPECT_EQ(store_->Prune(0, 0).live, 0);
}

// A store made before the counts were kept gets them counted once.
TEST_F(Retention, AnOlderStoreGetsItsHistoryCountsOnce) {
    ASSERT_EQ(store_->CommitHistory({{"V012A1", 12, kStart, 0, 1.0}, {"V012A1", 12, kStart + 60, 0, 2.0},
                                     {"H012A2MIN", 12, kStart, 0, 3.0}}), 3);
    store_.reset();
    Exec("ALTER TABLE gates DROP COLUMN history_count");
    store_ = std::make_unique<Store>((dir_ / "zqvomc.db").string());
    EXPECT_EQ(store_->HistoryGates(),
              (std::vector<std::pair<std::string, int64_t>>{{"H012A2MIN", 1}, {"V012A1", 2}}));
}

// The housekeeping round: samples older than their age pruned, the disk's
// free space on the status, and a disk with less free than min_free_mb
// marked low on space.
TEST_F(Retention, HousekeepingPrunesAndTellsTheDisksFreeSpace) {
    const int64_t now = std::time(nullptr);
    ASSERT_EQ(store_->CommitHistory({{"V012A1", 12, now - 3 * kDay, 0, 1.0}, {"V012A1", 12, now - 60, 0, 2.0}}), 2);
    Exec("DELETE FROM outbox");
    store_->AddLive("V012A2", 12, now - 2 * kDay, 1.0, "", Quality::kOk);
    store_->AddLive("V012A2", 12, now, 2.0, "", Quality::kOk);

    Status status;
    StoreConfig config;
    config.liveDays = 1;
    config.historyDays = 2;
    config.minFreeMb = 1 << 30;  // more than any test machine's disk
    Housekeeper keeper(config, dir_.string(), *store_, status);
    keeper.RunOnce(true);
    const StoreState state = status.StoreSpace();
    EXPECT_EQ(state.prunedLive, 1);
    EXPECT_EQ(state.prunedHistory, 1);
    EXPECT_GT(state.lastPrune, 0);
    EXPECT_GT(state.freeBytes, 0);
    EXPECT_GE(state.diskBytes, state.freeBytes);
    EXPECT_TRUE(state.lowOnSpace);
    EXPECT_EQ(store_->HistoryCount("V012A1"), 1);

    // Room again, and 0 days keep everything.
    config.minFreeMb = 0;
    config.liveDays = 0;
    config.historyDays = 0;
    Housekeeper again(config, dir_.string(), *store_, status);
    again.RunOnce(true);
    EXPECT_FALSE(status.StoreSpace().lowOnSpace);
    EXPECT_EQ(status.StoreSpace().prunedLive + status.StoreSpace().prunedHistory, 0);
    EXPECT_EQ(Query("SELECT count(*) FROM samples"), 2);
}

}  // namespace
