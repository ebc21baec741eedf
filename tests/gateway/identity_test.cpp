// A history record's identity in the gateway's store: gate, time and place
// among the gate's records at that time. Records in one second are all kept,
// also when a retrieval ends between them; a new process that reads the
// buffer from its start stores nothing twice. The lines run in modem mode
// against an in-process simulated station.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "omcsim.h"
#include "serve/config.h"
#include "serve/line.h"
#include "serve/mqtt.h"
#include "serve/status.h"
#include "serve/store.h"
#include "text.h"
#include "zqvmmsim.h"

namespace {

namespace fs = std::filesystem;
using namespace zqvomc::serve;
using zqvgateway::WaitFor;

// Buffer 1 holds three records, 10:00, 10:15 and 10:30 on 2026-01-10 (UTC).
std::string StationText(int address, const std::string& capacity = "") {
    return "name \"ID\"\naddress " + std::to_string(address) + "\npassword OMC26\necho off\n"
           "channel A1 1 0 NS 0.0 100.0 2 0.0 100.0\nchannel A2 2 0 NS 0.0 100.0 2 0.0 100.0\n"
           "channel D1 1 1 NR\nchannel D2 0 0 AR\n"
           "buffer 1 RP 0\n  columns A1:1 A2:1\n  log-interval 900\n  generate 3 26/01/10 10:00:00\n"
           "  grow off\n" + capacity + "buffer 2 RQ 1\n  columns A1:8\n  generate 1\nbuffer 3 RR\n  columns D1:1 D2:1\n"
           "  generate 1\nbuffer 4 RS\n  columns D1:1 D2:1\n  generate 1\n";
}
constexpr int64_t k1000 = 1768039200;  // 2026-01-10T10:00:00Z

class HistoryIdentity : public zqvgateway::InProcessGateway {
protected:
    void SetUp() override {
        InProcessGateway::SetUp();
        if (HasFatalFailure()) return;
        config_.name = "m";
        config_.modem = true;
        AddStation(12, StationText(12));
    }
    // A station of its own behind the modem manager, its buffer 1 read every 0.2 s.
    void AddStation(int number, const std::string& text) {
        auto station = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(text, k1000));
        ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(number), station.get()), 0);
        stations_[number] = station;
        if (number == 12) station_ = station;
        StationConfig s;
        s.number = number;
        s.password = "OMC26";
        const std::string n = zqvomc::ZeroPadded(number, 3);
        s.gates.push_back({"!H" + n + "B1", ZQV_TYPE_COMMAND, 0.2});
        s.historyGates = {"V" + n + "A1", "V" + n + "A2"};
        config_.stations.push_back(s);
        std::ofstream("zqvOMC01.int") << InitFileText(config_);
    }
    // A station whose buffer 1 holds another text's records (a station restarted with them).
    void ReplaceStation(int number, const std::string& text) {
        auto station = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(text, k1000));
        ZqvmmSim_DetachStation(static_cast<uint16_t>(number));
        ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(number), station.get()), 0);
        stations_[number] = station;
        if (number == 12) station_ = station;
    }
    // A line as serve runs it, with a status of its own.
    std::unique_ptr<Line> StartLine(Status& status) {
        auto line = std::make_unique<Line>(config_, 1, *library_, info_.contextSize, *store_, nullptr, status, 0);
        EXPECT_EQ(line->Load(""), "");
        line->Start();
        return line;
    }
    // Retrievals the line has finished (the status shows the last one's time).
    static bool Retrieved(const Status& status, const std::string& gate = "!H012B1") {
        for (const GateState& g : status.Gates()) {
            if (g.address == gate && g.quality == Quality::kOk) return true;
        }
        return false;
    }
    // Two retrievals after `since` (a whole one began after it).
    static bool RetrievedTwiceSince(const Status& status, int64_t since, const std::string& gate = "!H012B1") {
        for (const GateState& g : status.Gates()) {
            if (g.address == gate && g.quality == Quality::kOk && g.time >= since + 2) return true;
        }
        return false;
    }
    static StationState StationOf(const Status& status, int number) {
        for (const StationState& s : status.Stations()) {
            if (s.number == number) return s;
        }
        return {};
    }
    // The history samples of `gate` at `time`: each one's place in its second and value.
    std::vector<std::pair<int, double>> Places(const std::string& gate, int64_t time) {
        std::vector<std::pair<int, double>> places;
        for (const Sample& s : store_->Samples(gate, Source::kHistory, time, time, 10)) {
            places.emplace_back(s.seq, s.value.value_or(-1));
        }
        return places;
    }
    int64_t AtTime(const std::string& gate, int64_t time) {
        return static_cast<int64_t>(store_->Samples(gate, Source::kHistory, time, time, 100).size());
    }
    void Append(std::time_t time, double a1, double a2, int number = 12) {
        omcsim::Record r;
        r.time = time;
        r.values = {a1, a2};
        ASSERT_TRUE(stations_.at(number)->AppendRecord(1, r));
    }
    // Every history sample of `gate`: (time, seq, value), in time order.
    std::vector<std::tuple<int64_t, int, double>> All(const std::string& gate) {
        std::vector<std::tuple<int64_t, int, double>> out;
        for (const Sample& s : store_->Samples(gate, Source::kHistory, 0, INT64_MAX, 1000))
            out.emplace_back(s.time, s.seq, s.value.value_or(-1));
        return out;
    }

    std::shared_ptr<omcsim::Station> station_;
    std::map<int, std::shared_ptr<omcsim::Station>> stations_;
    LineConfig config_;
};

TEST_F(HistoryIdentity, RecordsOfOneSecondAreAllKeptAcrossRetrievalsAndRestarts) {
    // Two records in one second, then one more in that second after a retrieval.
    Append(1768046400, 10, 20);
    Append(1768046400, 11, 21);
    {
        Status status;
        auto line = StartLine(status);
        ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 5; }, 30));
        Append(1768046400, 12, 22);
        ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 6; }, 30));
        line->Stop();
        line->Join();
    }
    EXPECT_EQ(Places("V012A1", 1768046400), (std::vector<std::pair<int, double>>{{0, 10}, {1, 11}, {2, 12}}));
    EXPECT_EQ(AtTime("V012A2", 1768046400), 3);
    const int64_t queued = store_->UnsentCount();
    EXPECT_EQ(queued, 12);  // 6 records of two values, each queued once

    // A new process reads the buffer from its start: nothing new.
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return Retrieved(status); }, 30));
    line->Stop();
    line->Join();
    EXPECT_EQ(store_->HistoryCount("V012A1"), 6);
    EXPECT_EQ(store_->UnsentCount(), queued);
}

// A damaged frame anywhere in the data answer, also between two records of
// one second: the driver asks for the answer again and stores only what the
// first try did not, and every record keeps its place in its second.
TEST_F(HistoryIdentity, ADamagedFrameLeavesEveryRecordItsPlace) {
    Append(1768046400, 10, 20);
    Append(1768046400, 11, 21);
    for (int frame = 1; frame <= 7; ++frame) {
        SCOPED_TRACE("damaged frame " + std::to_string(frame));
        store_ = std::make_unique<Store>((dir_ / ("damaged-" + std::to_string(frame) + ".db")).string());
        station_->QueueFault(omcsim::ParseFault("crc@*PRDA#" + std::to_string(frame)));
        Status status;
        auto line = StartLine(status);
        ASSERT_TRUE(WaitFor([&] { return Retrieved(status); }, 30));
        line->Stop();
        line->Join();
        EXPECT_EQ(store_->HistoryCount("V012A1"), 5);
        EXPECT_EQ(Places("V012A1", 1768046400), (std::vector<std::pair<int, double>>{{0, 10}, {1, 11}}));
    }
}


// The example site's layout: two stations read buffer 1 on one line. Each
// station's reads go on from its own position, and a record logged in the
// second of the last one stored is new, for either station.
TEST_F(HistoryIdentity, TwoStationsReadingOneBufferNumberKeepEveryRecord) {
    AddStation(14, StationText(14));
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 3 && store_->HistoryCount("V014A1") == 3; }, 30));
    for (int round = 0; round < 3; ++round) {
        Append(k1000 + 1800, 50 + round, 60, 12);
        Append(k1000 + 1800, 70 + round, 80, 14);
        ASSERT_TRUE(WaitFor([&] {
            return store_->HistoryCount("V012A1") == 4 + round && store_->HistoryCount("V014A1") == 4 + round;
        }, 30)) << "round " << round << ": " << store_->HistoryCount("V012A1") << " " << store_->HistoryCount("V014A1");
    }
    line->Stop();
    line->Join();
    EXPECT_EQ(Places("V012A1", k1000 + 1800).size(), 4u);
    EXPECT_EQ(Places("V014A1", k1000 + 1800).back(), (std::pair<int, double>{3, 72}));
    EXPECT_EQ(store_->UnsentCount(), 2 * 2 * 6);
}

// The clock set back: a record at a time already stored is new, while serve
// runs and when a new process reads the buffer from its start; what it
// stored is not stored again.
TEST_F(HistoryIdentity, ARecordAtATimeAlreadyStoredIsNew) {
    {
        Status status;
        auto line = StartLine(status);
        ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 3; }, 30));
        Append(k1000 + 900, 33, 44);  // 10:15 again
        ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 4; }, 30));
        line->Stop();
        line->Join();
    }
    EXPECT_EQ(Places("V012A1", k1000 + 900).back(), (std::pair<int, double>{1, 33}));
    Append(k1000, 5, 6);  // 10:00 again, logged while serve is down
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 5; }, 30));
    const int64_t now = std::time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return RetrievedTwiceSince(status, now); }, 30));
    line->Stop();
    line->Join();
    EXPECT_EQ(store_->HistoryCount("V012A1"), 5);
    ASSERT_EQ(Places("V012A1", k1000).size(), 2u);
    EXPECT_EQ(Places("V012A1", k1000).back(), (std::pair<int, double>{1, 5}));
    EXPECT_EQ(store_->UnsentCount(), 2 * 5);
}

// While serve is down the buffer wraps: the records that fell off were
// stored, those that follow are new, also a new one in a second whose older
// record fell off.
TEST_F(HistoryIdentity, ABufferThatWrapsWhileServeIsDownLosesAndDoublesNothing) {
    struct Case {
        const char* name;
        int capacity;
    };
    for (const Case c : {Case{"the last known record stays", 5}, Case{"every known record falls off", 4}}) {
        SCOPED_TRACE(c.name);
        store_ = std::make_unique<Store>((dir_ / (std::to_string(c.capacity) + ".db")).string());
        ReplaceStation(12, StationText(12, "  capacity " + std::to_string(c.capacity) + "\n"));
        {
            Status status;
            auto line = StartLine(status);
            ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 3; }, 30));
            line->Stop();
            line->Join();
        }
        Append(k1000 + 1800, 90, 91);  // a second record at 10:30
        for (int i = 1; i <= 3; ++i) Append(k1000 + 1800 + 900 * i, i, i);
        Status status;
        auto line = StartLine(status);
        ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") >= 7; }, 30)) << store_->HistoryCount("V012A1");
        const int64_t now = std::time(nullptr);
        ASSERT_TRUE(WaitFor([&] { return RetrievedTwiceSince(status, now); }, 30));
        line->Stop();
        line->Join();
        EXPECT_EQ(store_->HistoryCount("V012A1"), 7);
        EXPECT_EQ(Places("V012A1", k1000 + 1800).size(), 2u);
        EXPECT_EQ(Places("V012A1", k1000 + 1800).back(), (std::pair<int, double>{1, 90}));
    }
}

// A commit the store cannot take (another connection holds the database
// longer than the busy time-out): the records are held, the buffer is not
// read on meanwhile, the status says why; once the store takes writes,
// every record is stored once, in order.
TEST_F(HistoryIdentity, ACommitThatFailsLosesNothing) {
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 3; }, 30));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "zqvomc.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Append(k1000 + 2700, 1, 2);
    ASSERT_TRUE(WaitFor([&] { return !StationOf(status, 12).historyError.empty(); }, 30));
    EXPECT_EQ(StationOf(status, 12).historyHeld, 2);
    EXPECT_EQ(StationOf(status, 12).stats.commitFailures, 1);
    Append(k1000 + 2700, 3, 4);  // in the same second, logged while the store is locked
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 5; }, 60)) << store_->HistoryCount("V012A1");
    ASSERT_TRUE(WaitFor([&] { return StationOf(status, 12).historyError.empty(); }, 30));
    line->Stop();
    line->Join();
    EXPECT_EQ(Places("V012A1", k1000 + 2700), (std::vector<std::pair<int, double>>{{0, 1}, {1, 3}}));
    EXPECT_EQ(store_->UnsentCount(), 2 * 5);
    EXPECT_EQ(StationOf(status, 12).historyHeld, 0);
}

// Records beyond the host's 32-bit time (or any the driver cannot date)
// reach the gateway with time -1: refused and counted, never stored as 1969.
TEST_F(HistoryIdentity, TimesTheDriverCannotConvertAreRefusedAndCounted) {
    Append(2208988800, 1, 2);  // 2040-01-01
    Append(2208988800, 3, 4);
    Append(k1000 + 2700, 5, 6);
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 4; }, 30));
    ASSERT_TRUE(WaitFor([&] { return StationOf(status, 12).stats.badTimes == 4; }, 30));
    const int64_t now = std::time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return RetrievedTwiceSince(status, now); }, 30));
    line->Stop();
    line->Join();
    EXPECT_TRUE(store_->Samples("V012A1", Source::kHistory, INT64_MIN, -1, 10).empty());
    EXPECT_EQ(StationOf(status, 12).stats.badTimes, 4);
    EXPECT_EQ(store_->UnsentCount(), 2 * 4);
}

// A value as the station wrote it, not as the 32-bit float the driver
// passes on prints: 83.3 in the store and on the broker.
TEST_F(HistoryIdentity, ValuesAreKeptAsTheStationWroteThem) {
    Append(k1000 + 2700, 83.3, 0.1);
    Status status;
    auto line = StartLine(status);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount("V012A1") == 4; }, 30));
    line->Stop();
    line->Join();
    const auto samples = store_->Samples("V012A1", Source::kHistory, k1000 + 2700, k1000 + 2700, 1);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].value, 83.3);
    EXPECT_NE(HistoryPayload(samples[0]).find("\"value\":83.3}"), std::string::npos) << HistoryPayload(samples[0]);
    EXPECT_EQ(store_->Samples("V012A2", Source::kHistory, k1000 + 2700, k1000 + 2700, 1)[0].value, 0.1);
}

// Every live read is kept, also two in one second.
TEST_F(HistoryIdentity, LiveSamplesOfOneSecondAreAllKept) {
    for (double v : {1.0, 2.0, 3.0}) store_->AddLive("V012A1", 12, k1000, v, "", Quality::kOk);
    store_->AddLive("V012A1", 12, k1000, std::nullopt, "", Quality::kFailed);
    const auto live = store_->Samples("V012A1", Source::kLive, k1000, k1000, 10);
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(live[2].value, 3.0);
    EXPECT_EQ(live[3].quality, Quality::kFailed);
}

// The zone the store's times were converted in is kept with it.
TEST_F(HistoryIdentity, TheStoreKeepsItsZone) {
    EXPECT_EQ(store_->AdoptTimeZone("<+0100>-01:00"), "");
    EXPECT_EQ(store_->AdoptTimeZone("<+0100>-01:00"), "");
    store_ = std::make_unique<Store>((dir_ / "zqvomc.db").string());
    EXPECT_EQ(store_->AdoptTimeZone("UTC0"), "<+0100>-01:00");
}

}  // namespace
