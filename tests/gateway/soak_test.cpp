// The gateway's soak: zqvomc serve as its own process, a real mosquitto, and
// stations that keep logging while it runs, on pseudo-terminals served from
// this process so that they outlive every serve. Two stations share one line
// and buffer numbers (the example site's layout), one buffer takes several
// events in one second, the other line's station has faults on its line, its
// clock set back now and then and a buffer that wraps. Meanwhile serve is
// killed with SIGKILL at random moments, the broker is stopped and started,
// and the store is locked by another connection past its busy time-out. At the
// end the store holds every record the stations logged exactly once, and a
// persistent QoS 1 subscriber got every one.
//
// SOAK_SECONDS (default 120) is the time of the chaos; the test then waits for
// serve to catch up, within a bound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "omcsim.h"
#include "process_support.h"
#include "runner.h"
#include "text.h"

namespace {

using namespace zqvgateway;
using zqvomc::ZeroPadded;

int SoakSeconds() {
    const char* text = std::getenv("SOAK_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 120;
    return seconds > 0 ? seconds : 120;
}

// Four buffers, as a first read fetches every header: 1 values (A1, A2), 3
// events (D1, D2); `capacity` records in buffer 1.
std::string StationText(int address, int capacity) {
    return "name \"SOAK\"\naddress " + std::to_string(address) +
           "\npassword OMC26\necho off\nseed 5\n"
           "channel A1 1 0 NS 0.0 100.0 2 0.0 100.0\nchannel A2 2 0 NS 0.0 100.0 2 0.0 100.0\n"
           "channel D1 1 1 NR\nchannel D2 0 0 AR\n"
           "buffer 1 RP 0\n  columns A1:1 A2:1\n  log-interval 60\n  generate 20 26/03/01 00:00:00\n  grow off\n"
           "  capacity " + std::to_string(capacity) + "\n"
           "buffer 2 RQ 1\n  columns A1:8\n  generate 1\n"
           "buffer 3 RR\n  columns D1:1 D2:1\n  log-interval 60\n  generate 4 26/03/01 00:00:00\n  grow off\n"
           "buffer 4 RS\n  columns D1:1 D2:1\n  generate 1\n";
}

// A value as the store holds it, to compare with what a station logged.
using Value = std::tuple<std::string, int64_t, long long>;  // gate, time, value in thousandths

Value Of(const std::string& gate, int64_t time, double value) { return {gate, time, std::llround(value * 1000)}; }

// The values a station's records fill, under the station number that read them.
void AddRecords(const omcsim::HistoryBuffer& buffer, int number, std::multiset<Value>* out) {
    const std::string n = ZeroPadded(number, 3);
    for (const omcsim::Record& r : buffer.records) {
        if (buffer.IsValueBuffer()) {
            out->insert(Of("V" + n + "A1", r.time, r.values.at(0)));
            out->insert(Of("V" + n + "A2", r.time, r.values.at(1)));
        } else {
            out->insert(Of("E" + n + r.channel, r.time, r.event));
        }
    }
}

// Every history sample of the store, and every identity (gate/time/seq).
std::multiset<Value> StoredValues(const fs::path& db, std::set<std::string>* identities) {
    std::multiset<Value> out;
    sqlite3* d = nullptr;
    if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(d, 10000);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(d, "SELECT g.address, s.time, s.seq, s.value FROM samples s JOIN gates g ON g.id = s.gate "
                              "WHERE s.source = 1", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const std::string gate = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            const int64_t time = sqlite3_column_int64(s, 1);
            out.insert(Of(gate, time, sqlite3_column_double(s, 3)));
            if (identities != nullptr)
                identities->insert(gate + "/" + std::to_string(time) + "/" + std::to_string(sqlite3_column_int(s, 2)));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(d);
    return out;
}

// The identities of the history records a subscriber received.
std::set<std::string> ReceivedIdentities(const Subscriber& sub) {
    std::set<std::string> out;
    for (const Message& m : sub.Messages()) {
        if (m.topic.size() < 8 || m.topic.compare(m.topic.size() - 8, 8, "/history") != 0) continue;
        const std::string base = m.topic.substr(0, m.topic.size() - 8);
        const std::string gate = base.substr(base.rfind('/') + 1);
        const Json j = Json::parse(m.payload, nullptr, false);
        if (j.is_discarded()) continue;
        // The time back as seconds since 1970 (UTC, RFC 3339).
        std::tm t{};
        const std::string text = j.value("time", "");
        if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) continue;
        out.insert(gate + "/" + std::to_string(timegm(&t)) + "/" + std::to_string(j.value("seq", -1)));
    }
    return out;
}

// A station on a pseudo-terminal of this process.
struct Line {
    std::shared_ptr<omcsim::Station> station;
    std::unique_ptr<omcsim::LineRunner> runner;
    std::string port;  // as serve names it: pts/N
};

Line StartStation(int address, int capacity, double faultRate) {
    Line l;
    l.station = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(StationText(address, capacity), std::time(nullptr)));
    if (faultRate > 0) l.station->SetFaultRate(faultRate);
    l.runner = omcsim::LineRunner::OpenPty(l.station, omcsim::LineRunner::Options{});
    l.runner->Start();
    l.port = l.runner->SlavePath().substr(5);
    return l;
}

std::string StationConfig(int number, const std::string& history) {
    return "  [[line.station]]\n  number = " + std::to_string(number) +
           "\n  password = \"OMC26\"\n  values = [\"A1\"]\n  value_interval = 2\n  history = " + history +
           "\n  history_interval = 1\n";
}

class GatewaySoak : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zqvsoak-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(GatewaySoak, EveryRecordStoredOnceAndDeliveredWhateverHappens) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "soak-sub", "zqvomc/soak/+/+/history");
    Line north = StartStation(12, 100000, 0.0);
    Line south = StartStation(20, 60, 0.03);
    const std::string config = "site = \"soak\"\ntimezone = \"UTC\"\n[broker]\nhost = \"127.0.0.1\"\nport = " +
                               std::to_string(broker.port()) + "\n[[line]]\nname = \"north\"\nport = \"" + north.port +
                               "\"\ntimeout = 1\n" + StationConfig(12, "[1, 3]") + StationConfig(14, "[1, 3]") +
                               "[[line]]\nname = \"south\"\nport = \"" + south.port + "\"\ntimeout = 1\n" +
                               StationConfig(20, "[1]");
    std::ofstream(dir_ / "site.toml") << config;
    const fs::path state = dir_ / "state";
    const fs::path db = state / "zqvomc.db";
    const std::vector<std::string> args{ZQVOMC_PATH, "serve", "--config", (dir_ / "site.toml").string(), "--state",
                                        state.string()};
    auto serve = std::make_unique<Process>(args, dir_ / "serve.log");

    // What south's buffer 1 ever held (it wraps).
    std::multiset<Value> southLogged;
    AddRecords(*south.station->Buffer(1), 20, &southLogged);

    std::mt19937 random(static_cast<unsigned>(std::time(nullptr)));
    std::printf("soak seed %u\n", static_cast<unsigned>(random()));
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto quarter = [&] { return std::uniform_int_distribution<int>(0, 400)(random) / 4.0; };
    int64_t northTime = north.station->Buffer(1)->records.back().time;
    int64_t eventTime = north.station->Buffer(3)->records.back().time;
    int64_t southTime = south.station->Buffer(1)->records.back().time;
    int kills = 0, brokerStops = 0, locks = 0;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
    auto nextChaos = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        // The stations log: sometimes two records in one second, several
        // events in one second, south's clock set back an hour now and then.
        if (!chance(0.2)) northTime += 60;
        north.station->AppendRecord(1, omcsim::Record{northTime, {quarter(), quarter()}, "", 0});
        if (chance(0.3)) {
            eventTime += 60;
            const int events = std::uniform_int_distribution<int>(1, 3)(random);
            for (int i = 0; i < events; ++i)
                north.station->AppendRecord(3, omcsim::Record{eventTime, {}, chance(0.5) ? "D1" : "D2", i % 2});
        }
        southTime += chance(0.05) ? -3600 : 60;
        omcsim::Record southRecord{southTime, {quarter(), quarter()}, "", 0};
        south.station->AppendRecord(1, southRecord);
        southLogged.insert(Of("V020A1", southTime, southRecord.values[0]));
        southLogged.insert(Of("V020A2", southTime, southRecord.values[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));

        if (std::chrono::steady_clock::now() < nextChaos) continue;
        nextChaos = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 8000)(random));
        const double pick = std::uniform_real_distribution<double>(0, 1)(random);
        if (pick < 0.6) {
            serve->Kill(SIGKILL);
            ++kills;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
            serve = std::make_unique<Process>(args, dir_ / "serve.log");
        } else if (pick < 0.85) {
            broker.Stop();
            ++brokerStops;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(random)));
            broker.Start();
        } else if (fs::exists(db)) {
            sqlite3* other = nullptr;
            if (sqlite3_open(db.c_str(), &other) == SQLITE_OK && sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                ++locks;
                std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // past the store's 5 s busy time-out
                sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            }
            sqlite3_close(other);
        }
    }
    std::printf("soak: %d kills, %d broker stops, %d store locks\n", kills, brokerStops, locks);

    // What the stations logged; serve catches up.
    std::multiset<Value> northLogged;
    for (int number : {12, 14}) {
        AddRecords(*north.station->Buffer(1), number, &northLogged);
        AddRecords(*north.station->Buffer(3), number, &northLogged);
    }
    std::multiset<Value> southHeld;
    AddRecords(*south.station->Buffer(1), 20, &southHeld);
    auto northStored = [&](const std::multiset<Value>& all) {
        std::multiset<Value> out;
        for (const Value& v : all) {
            if (std::get<0>(v).substr(1, 3) != "020") out.insert(v);
        }
        return out;
    };
    auto southStored = [&](const std::multiset<Value>& all) {
        std::multiset<Value> out;
        for (const Value& v : all) {
            if (std::get<0>(v).substr(1, 3) == "020") out.insert(v);
        }
        return out;
    };
    std::set<std::string> identities;
    std::multiset<Value> stored;
    const bool caughtUp = WaitFor([&] {
        identities.clear();
        stored = StoredValues(db, &identities);
        const std::multiset<Value> southNow = southStored(stored);
        return northStored(stored) == northLogged &&
               std::includes(southNow.begin(), southNow.end(), southHeld.begin(), southHeld.end()) &&
               Query(db, "SELECT count(*) FROM outbox") == 0 && ReceivedIdentities(sub) == identities;
    }, 180);
    EXPECT_TRUE(serve->Running());
    EXPECT_EQ(serve->Kill(SIGTERM), 0);

    // Exactly once: north's values are what the stations logged, no more, no
    // fewer; south's include what its buffer holds and never more copies of
    // a value than it logged (records that wrapped away before serve could
    // read them are the station's loss).
    const std::multiset<Value> north12 = northStored(stored);
    EXPECT_EQ(north12.size(), northLogged.size());
    EXPECT_EQ(north12, northLogged);
    const std::multiset<Value> southValues = southStored(stored);
    EXPECT_TRUE(std::includes(southLogged.begin(), southLogged.end(), southValues.begin(), southValues.end()))
        << "south has a value more often than its station logged it";
    EXPECT_TRUE(std::includes(southValues.begin(), southValues.end(), southHeld.begin(), southHeld.end()))
        << "south's buffer holds a value the store has not";
    const std::set<std::string> received = ReceivedIdentities(sub);
    std::string onlyReceived, onlyStored;
    for (const std::string& r : received) {
        if (identities.count(r) == 0) onlyReceived += " " + r;
    }
    for (const std::string& r : identities) {
        if (received.count(r) == 0) onlyStored += " " + r;
    }
    EXPECT_TRUE(onlyReceived.empty() && onlyStored.empty())
        << received.size() << " received, " << identities.size() << " stored; received, not stored:"
        << onlyReceived.substr(0, 2000) << "; stored, not received:" << onlyStored.substr(0, 2000);
    ASSERT_TRUE(caughtUp) << ReadFile(dir_ / "serve.log").substr(0, 20000);
    std::printf("soak: %zu north values, %zu south values stored\n", north12.size(), southValues.size());
    north.runner->Stop();
    south.runner->Stop();
}

}  // namespace
