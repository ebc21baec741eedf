// A history record's identity in the gateway's store: gate, time and place
// among the gate's records at that time. Records in one second are all kept,
// also when a retrieval ends between them; a new process that reads the
// buffer from its start stores nothing twice. The lines run in modem mode
// against an in-process simulated station.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "gateway_support.h"
#include "omcsim.h"
#include "serve/config.h"
#include "serve/line.h"
#include "serve/status.h"
#include "serve/store.h"
#include "zqvmmsim.h"

namespace {

namespace fs = std::filesystem;
using namespace zqvomc::serve;
using zqvgateway::WaitFor;

constexpr char kStation[] = "name \"ID\"\naddress 12\npassword OMC26\necho off\n"
                            "channel A1 1 0 NS 0.0 100.0 2 0.0 100.0\nchannel A2 2 0 NS 0.0 100.0 2 0.0 100.0\n"
                            "channel D1 1 1 NR\nchannel D2 0 0 AR\n"
                            "buffer 1 RP 0\n  columns A1:1 A2:1\n  log-interval 900\n  generate 3 26/01/10 10:00:00\n"
                            "  grow off\nbuffer 2 RQ 1\n  columns A1:8\n  generate 1\nbuffer 3 RR\n  columns D1:1 D2:1\n"
                            "  generate 1\nbuffer 4 RS\n  columns D1:1 D2:1\n  generate 1\n";

class HistoryIdentity : public zqvgateway::InProcessGateway {
protected:
    void SetUp() override {
        InProcessGateway::SetUp();
        if (HasFatalFailure()) return;
        station_ = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(kStation, 1768039200));
        ASSERT_EQ(ZqvmmSim_AttachStation(12, station_.get()), 0);
        config_.name = "m";
        config_.modem = true;
        StationConfig s;
        s.number = 12;
        s.password = "OMC26";
        s.gates.push_back({"!H012B1", ZQV_TYPE_COMMAND, 0.2});
        s.historyGates = {"V012A1", "V012A2"};
        config_.stations.push_back(s);
        std::ofstream("zqvOMC01.int") << InitFileText(config_);
    }
    // A line as serve runs it, with a status of its own.
    std::unique_ptr<Line> StartLine(Status& status) {
        auto line = std::make_unique<Line>(config_, 1, *library_, info_.contextSize, *store_, nullptr, status, 0);
        EXPECT_EQ(line->Load(""), "");
        line->Start();
        return line;
    }
    // Retrievals the line has finished (the status shows the last one's time).
    static bool Retrieved(const Status& status) {
        for (const GateState& g : status.Gates()) {
            if (g.address == "!H012B1" && g.quality == Quality::kOk) return true;
        }
        return false;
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
    void Append(std::time_t time, double a1, double a2) {
        omcsim::Record r;
        r.time = time;
        r.values = {a1, a2};
        ASSERT_TRUE(station_->AppendRecord(1, r));
    }

    std::shared_ptr<omcsim::Station> station_;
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

}  // namespace
