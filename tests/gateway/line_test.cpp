// The gateway's line scheduler, in process, in modem mode against simulated
// stations: a station that does not answer is tried again after growing
// pauses while the other stations of its line go on; a long history
// retrieval holds up its own line only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway_support.h"
#include "omcsim.h"
#include "serve/command_queue.h"
#include "serve/config.h"
#include "serve/line.h"
#include "serve/status.h"
#include "serve/store.h"
#include "serve/write_policy.h"
#include "text.h"
#include "zqvmmsim.h"

namespace {

using namespace zqvomc::serve;
using zqvgateway::WaitFor;

// A station with live values and, in buffer 1, `records` records that do
// not grow (buffers 2 to 4 hold one record each).
std::string StationText(int number, int records) {
    return "name \"S" + std::to_string(number) + "\"\naddress " + std::to_string(number) +
           "\npassword OMC26\necho off\nchannel A1 1 0 NS 0.0 100.0 2 0.0 100.0\n"
           "channel A2 2 0 NS 0.0 100.0 2 0.0 100.0\nchannel D1 1 1 NR\nchannel D2 0 0 AR\n"
           "buffer 1 RP 0\n  columns A1:1 A2:1\n  log-interval 60\n  generate " + std::to_string(records) +
           " 26/01/01 00:00:00\n  grow off\nbuffer 2 RQ 1\n  columns A1:8\n  generate 1\nbuffer 3 RR\n"
           "  columns D1:1 D2:1\n  generate 1\nbuffer 4 RS\n  columns D1:1 D2:1\n  generate 1\n";
}

StationConfig Polled(int number, std::vector<PolledGate> gates) {
    StationConfig s;
    s.number = number;
    s.password = "OMC26";
    s.gates = std::move(gates);
    return s;
}

std::string Live(int number) { return "V0" + std::to_string(number) + "A1"; }

class LineScheduler : public zqvgateway::InProcessGateway {
protected:
    void SetUp() override {
        InProcessGateway::SetUp();
        // A station number nobody answers: its connection fails at once.
        ZqvmmSim_SetUnattachedConnect(12);
    }
    void TearDown() override {
        for (auto& line : lines_) {
            line->Stop();
            line->Join();
        }
        lines_.clear();
        InProcessGateway::TearDown();
    }
    void Attach(int number, int records) {
        stations_.push_back(std::make_shared<omcsim::Station>(
            omcsim::ParseStationConfig(StationText(number, records), 1767225600 + 60 * (records + 10))));
        ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(number), stations_.back().get()), 0);
    }
    // A modem line as serve runs it: instance `zqv`, its initialisation file, its thread.
    void StartLine(uint8_t zqv, std::vector<StationConfig> stations, int linger = LineConfig{}.modemLinger) {
        configs_.push_back(std::make_unique<LineConfig>());
        LineConfig& config = *configs_.back();
        config.name = "l" + std::to_string(zqv);
        config.modem = true;
        config.modemLinger = linger;
        config.stations = std::move(stations);
        char name[16];
        std::snprintf(name, sizeof name, "zqvOMC%.2d.int", static_cast<int>(zqv));
        std::ofstream(name) << InitFileText(config);
        lines_.push_back(std::make_unique<Line>(config, zqv, *library_, info_.contextSize, *store_, nullptr, status_, 0));
        ASSERT_EQ(lines_.back()->Load(""), "");
        lines_.back()->Start();
    }
    StationState Station(int number) const {
        for (const StationState& s : status_.Stations()) {
            if (s.number == number) return s;
        }
        return {};
    }
    GateState Gate(const std::string& address) const {
        for (const GateState& g : status_.Gates()) {
            if (g.address == address) return g;
        }
        return {};
    }
    bool Retrieving(const std::string& line) const {
        for (const LineState& l : status_.Lines()) {
            if (l.name == line) return l.retrieving;
        }
        return false;
    }

    std::vector<std::shared_ptr<omcsim::Station>> stations_;
    Status status_;
    std::vector<std::unique_ptr<LineConfig>> configs_;
    std::vector<std::unique_ptr<Line>> lines_;
};

TEST_F(LineScheduler, AStationThatDoesNotAnswerWaitsGrowingPausesWhileTheOthersGoOn) {
    Attach(12, 1);
    // Station 14 is polled as often as 12 but nobody answers for it.
    StartLine(1, {Polled(12, {{Live(12), ZQV_TYPE_REAL, 0.1}}), Polled(14, {{Live(14), ZQV_TYPE_REAL, 0.1}})});

    ASSERT_TRUE(WaitFor([&] { return Station(14).failuresInRow >= 1; }, 30)) << Station(14).stats.requests << " tries";
    const StationState first = Station(14);
    EXPECT_FALSE(first.reachable);
    EXPECT_GT(first.retryAt, 0);
    // Its value is reported unreachable (right after the station's state), not left standing as it was.
    EXPECT_TRUE(WaitFor([&] { return Gate(Live(14)).address == Live(14) && Gate(Live(14)).quality == Quality::kUnreachable; },
                        30));
    const int64_t answeredBefore = Station(12).stats.ok;
    ASSERT_TRUE(WaitFor([&] { return Station(14).failuresInRow >= 2; }, 60));
    const StationState second = Station(14);
    // The next try came no sooner than the first pause allowed, and the
    // pause after it is twice as long (5 s, then 10 s).
    EXPECT_GE(second.retryAt - first.retryAt, 10000);
    EXPECT_EQ(second.stats.requests, first.stats.requests + 1) << "tried again within its pause";
    // Meanwhile the station that answers was read at its own pace.
    EXPECT_GE(Station(12).stats.ok - answeredBefore, 3);
    EXPECT_TRUE(Station(12).reachable);
}

TEST_F(LineScheduler, ALongHistoryRetrievalHoldsUpItsOwnLineOnly) {
    Attach(12, 8000);
    Attach(14, 1);
    // Line 2 runs first; line 1 starts with its retrieval.
    StartLine(2, {Polled(14, {{Live(14), ZQV_TYPE_REAL, 0.1}})});
    ASSERT_TRUE(WaitFor([&] { return Station(14).stats.ok > 0; }, 30));
    StartLine(1, {Polled(12, {{"!H012B1", ZQV_TYPE_COMMAND, 600}, {Live(12), ZQV_TYPE_REAL, 0.1}})});

    ASSERT_TRUE(WaitFor([&] { return Retrieving("l1"); }, 30));
    const int64_t liveOnLine1 = Station(12).stats.ok;
    const int64_t liveOnLine2 = Station(14).stats.ok;
    // What each line had read while line 1 was still inside its retrieval
    // (the counts are taken before the retrieval is seen to go on).
    int64_t line1During = liveOnLine1;
    int64_t line2During = liveOnLine2;
    ASSERT_TRUE(WaitFor([&] {
        const int64_t one = Station(12).stats.ok;
        const int64_t two = Station(14).stats.ok;
        if (!Retrieving("l1")) return true;
        line1During = one;
        line2During = two;
        return false;
    }, 120));
    EXPECT_GT(line2During, liveOnLine2) << "line 2 waited for line 1's retrieval";
    // Line 1's own live value waited for the retrieval's end.
    EXPECT_EQ(line1During, liveOnLine1);
    ASSERT_TRUE(WaitFor([&] { return store_->HistoryCount(Live(12)) == 8000; }, 120));
    ASSERT_TRUE(WaitFor([&] { return Station(12).stats.ok > liveOnLine1; }, 30));
}

// The outcome of a get or set handed to a line, as the broker's side and
// the HTTP API see it.
struct Outcome {
    std::mutex mutex;
    std::vector<nlohmann::json> results;
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    nlohmann::json Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.back();
    }
};

Command Asking(Outcome& outcome, int station, const std::string& gate, bool write, const std::string& payload,
               int64_t deadlineMs = 0) {
    Command c;
    c.station = station;
    c.gate = gate;
    c.write = write;
    c.payload = payload;
    c.deadlineMs = deadlineMs;
    c.done = [&outcome](const std::string& result) {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        outcome.results.push_back(nlohmann::json::parse(result));
    };
    return c;
}

// A write queued behind a long retrieval that could not start in time is
// refused and never made later; a value outside its gate's range is refused
// before the line is asked; one inside it is written.
TEST_F(LineScheduler, AWriteTooLateOrOutOfRangeIsRefusedAndNeverMade) {
    Attach(12, 8000);
    StationConfig station = Polled(12, {{"!H012B1", ZQV_TYPE_COMMAND, 600}});
    station.writable = {"C012A1H"};
    station.writeLimits = {{"C012A1H", 0.0, 100.0}};
    StartLine(1, {station});
    ASSERT_TRUE(WaitFor([&] { return Retrieving("l1"); }, 30));
    Outcome outcome;
    Line& line = *lines_.back();
    line.Enqueue(Asking(outcome, 12, "C012A1H", true, "40", SteadyMs() + 200));
    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 1; }, 120));
    EXPECT_EQ(outcome.Last()["ok"], false);
    EXPECT_NE(outcome.Last()["error"].get<std::string>().find("busy"), std::string::npos) << outcome.Last();
    line.Enqueue(Asking(outcome, 12, "C012A1H", false, ""));
    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 2; }, 30));
    const std::string before = outcome.Last()["value"].get<std::string>();
    EXPECT_NE(zqvomc::ParseReal(before), std::optional<double>(40.0)) << "the late write was made";

    const int64_t requests = Station(12).stats.requests;
    for (const char* value : {"-1e30", "100.5", "nan", "high", "{\"value\": -1}"}) {
        line.Enqueue(Asking(outcome, 12, "C012A1H", true, value));
        ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 3; }, 30)) << value;
        EXPECT_EQ(outcome.Last()["ok"], false) << value;
        EXPECT_NE(outcome.Last()["error"].get<std::string>().find("from 0 to 100"), std::string::npos)
            << value << ": " << outcome.Last();
        outcome.results.pop_back();
    }
    EXPECT_EQ(Station(12).stats.requests, requests) << "the line was asked";
    line.Enqueue(Asking(outcome, 12, "C012A1H", true, "{\"value\": 40}"));
    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 3; }, 30));
    EXPECT_EQ(outcome.Last()["ok"], true) << outcome.Last();
    line.Enqueue(Asking(outcome, 12, "C012A1H", false, ""));
    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 4; }, 30));
    EXPECT_EQ(zqvomc::ParseReal(outcome.Last()["value"].get<std::string>()), std::optional<double>(40.0)) << outcome.Last();
}

// Each station's queue is bounded on its own, and the stations take turns.
TEST(CommandQueueTest, BoundsEachStationAndTakesThemInTurn) {
    CommandQueue queue(3);
    auto command = [](int station, const std::string& payload) {
        Command c;
        c.station = station;
        c.payload = payload;
        return c;
    };
    for (const char* p : {"a", "b", "c"}) EXPECT_TRUE(queue.Push(command(12, p)));
    EXPECT_FALSE(queue.Push(command(12, "d"))) << "beyond its bound";
    EXPECT_TRUE(queue.Push(command(14, "x"))) << "another station's room taken by the flood";
    EXPECT_TRUE(queue.Push(command(3, "y")));
    std::string order;
    while (auto c = queue.Pop()) order += std::to_string(c->station) + c->payload + " ";
    EXPECT_EQ(order, "3y 12a 14x 12b 12c ");
    EXPECT_TRUE(queue.empty());
}

// A flood of gets on one gate: every get is answered (a result, or "queue
// full" when the station's queue is full), and the line's polled gates keep
// their turns meanwhile.
TEST_F(LineScheduler, AGetFloodIsAnsweredInFullAndLeavesThePolledGatesTheirTurns) {
    Attach(12, 1);
    const std::string polled = "V012A2";
    StartLine(1, {Polled(12, {{Live(12), ZQV_TYPE_REAL, 600}, {polled, ZQV_TYPE_REAL, 0.3}})});
    ASSERT_TRUE(WaitFor([&] { return Gate(polled).address == polled; }, 30));
    Line& line = *lines_.back();
    auto polls = [&] { return store_->Samples(polled, Source::kLive, 0, INT64_MAX, 10000).size(); };

    Outcome outcome;
    constexpr int kGets = 3000;
    const std::size_t before = polls();
    const auto start = std::chrono::steady_clock::now();
    // Bursts faster than the line reads, for about three seconds.
    for (int i = 0; i < kGets; ++i) {
        line.Enqueue(Asking(outcome, 12, Live(12), false, ""));
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t during = polls() - before;
    EXPECT_GE(static_cast<double>(during), seconds / 0.3 / 3) << "in " << seconds << " s of the flood";

    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == kGets; }, 120)) << outcome.Count() << " answers";
    int full = 0;
    int read = 0;
    for (const nlohmann::json& r : outcome.results) {
        if (r["ok"] == true) {
            ++read;
        } else {
            ASSERT_EQ(r["error"], "queue full") << r;
            ++full;
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(full, 0) << "the flood found no bound";
}

// A get for a station in its back-off is answered from what is known,
// without calling it again before its pause is over.
TEST_F(LineScheduler, AGetForAStationInItsBackOffIsAnsweredWithoutAsking) {
    StartLine(1, {Polled(14, {{Live(14), ZQV_TYPE_REAL, 0.1}})});
    ASSERT_TRUE(WaitFor([&] { return Station(14).failuresInRow >= 1; }, 30));
    const int64_t requests = Station(14).stats.requests;
    Outcome outcome;
    lines_.back()->Enqueue(Asking(outcome, 14, Live(14), false, ""));
    ASSERT_TRUE(WaitFor([&] { return outcome.Count() == 1; }, 30));
    EXPECT_EQ(outcome.Last()["ok"], false);
    EXPECT_NE(outcome.Last()["error"].get<std::string>().find("does not answer"), std::string::npos) << outcome.Last();
    EXPECT_EQ(Station(14).stats.requests, requests) << "called in its back-off";
}

// Modem mode: a call is hung up once its station's due work is done, unless
// more is due within the linger time; calls and their time are counted.
TEST_F(LineScheduler, ACallIsHungUpWhenNothingMoreIsDueWithinTheLinger) {
    Attach(12, 1);
    StartLine(1, {Polled(12, {{Live(12), ZQV_TYPE_REAL, 1.5}})}, 0);
    ASSERT_TRUE(WaitFor([&] { return ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT) >= 2; }, 30))
        << ZqvmmSim_CallCount(ZQVMMSIM_CONNECT) << " calls";
    const int calls = ZqvmmSim_CallCount(ZQVMMSIM_CONNECT);
    EXPECT_LE(calls - ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 1) << "a call left standing";
    EXPECT_GE(Station(12).stats.ok, 2);
    ASSERT_TRUE(WaitFor([&] { return Station(12).stats.calls >= 2; }, 10));
    EXPECT_GT(Station(12).stats.callMs, 0);
    EXPECT_LT(Station(12).stats.callMs, 1500 * Station(12).stats.calls) << "calls held between the polls";
}

TEST_F(LineScheduler, ACallWithMoreDueWithinTheLingerIsKeptUntilTheLineStops) {
    Attach(12, 1);
    StartLine(1, {Polled(12, {{Live(12), ZQV_TYPE_REAL, 0.2}})}, 5);
    ASSERT_TRUE(WaitFor([&] { return Station(12).stats.ok >= 10; }, 30));
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_CONNECT), 1);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 0);
    EXPECT_EQ(Station(12).stats.calls, 1);
    lines_.back()->Stop();
    lines_.back()->Join();
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 1) << "the call was not hung up at the end";
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 0);
    EXPECT_GE(Station(12).stats.callMs, 1000);
}

}  // namespace
