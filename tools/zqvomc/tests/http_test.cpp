// The gateway's HTTP handlers without a network: bad parameters get a 400
// with a JSON error, history pages lose and repeat nothing, writes need the
// switch, the token and a writable gate (and a value in its range), writes
// waiting for their lines are bounded, and no path outside the page's own
// files is served. The Host and Origin checks, and the config's writable
// gates with their ranges.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "http_guard.h"
#include "text.h"

namespace zqvomc::serve {
namespace {

using Json = nlohmann::json;
// A fixed "now" in epoch seconds is passed to ParseHistoryQuery, so the defaults and range checks
// do not depend on the clock.
constexpr int64_t kNow = 1796500000;

// Every query must be refused, and its error must contain the given word. The cases are: missing
// or malformed gates, a repeated key, unparsable or impossible times, times with no zone, a
// reversed or overlong range, limits of 0, 10001 or in exponent form, unknown format, source or
// key, bad cursors, a cursor combined with from, broken percent escapes, and too many keys.
TEST(HttpQuery, BadParametersAreRefusedWithAReason) {
    struct Case {
        const char* query;
        const char* why;  // a word of the error
    };
    // The 'a' run alone is kMaxQueryLength long, so with the gate prefix the query is sure to
    // exceed the limit.
    const std::string tooLong = "gate=V012A1&x=" + std::string(kMaxQueryLength, 'a');
    // The a&b&…&q query has seventeen keys, one more than the sixteen the error names.
    const Case cases[] = {
        {"", "gate"},
        {"from=1796000000", "gate"},
        {"gate=", "gate"},
        {"gate=V012A1;DROP", "gate"},
        {"gate=../../etc", "gate"},
        {"gate=V012A1&gate=V012A2", "twice"},
        {"gate=V012A1&from=yesterday", "from"},
        {"gate=V012A1&from=-5", "from"},
        {"gate=V012A1&from=99999999999999999999", "from"},
        {"gate=V012A1&from=2026-02-29T00:00:00Z", "from"},
        {"gate=V012A1&from=2026-13-01T00:00:00Z", "from"},
        {"gate=V012A1&to=2026-12-01T25:00:00Z", "to"},
        {"gate=V012A1&to=2026-12-01T10:00:00+24:00", "to"},
        {"gate=V012A1&to=2026-12-01T10:00:00", "to"},
        {"gate=V012A1&from=1796500000&to=1796400000", "later"},
        {"gate=V012A1&from=0&to=1796500000", "days"},
        {"gate=V012A1&limit=0", "limit"},
        {"gate=V012A1&limit=10001", "limit"},
        {"gate=V012A1&limit=1e3", "limit"},
        {"gate=V012A1&format=xml", "format"},
        {"gate=V012A1&source=both", "source"},
        {"gate=V012A1&cursor=12", "cursor"},
        {"gate=V012A1&cursor=12-99999999999", "cursor"},
        {"gate=V012A1&cursor=12-100001", "cursor"},
        {"gate=V012A1&cursor=1796400000-0&from=1796400000", "not both"},
        {"gate=V012A1&order=desc", "unknown"},
        {"gate=V012A1&from=%", "hex"},
        {"gate=V012A1&from=%4", "hex"},
        {"gate=V012A1&from=%zz", "hex"},
        {"a&b&c&d&e&f&g&h&i&j&k&l&m&n&o&p&q", "16"},
        {tooLong.c_str(), "longer"},
    };
    for (const Case& c : cases) {
        HistoryQuery q;
        std::string error;
        // Only a word of the error is checked, so the rest of its wording can change without
        // breaking the test.
        EXPECT_FALSE(ParseHistoryQuery(c.query, kNow, &q, &error)) << c.query;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.query << " -> " << error;
    }
}

TEST(HttpQuery, GoodQueriesAndTheirDefaults) {
    HistoryQuery q;
    std::string error;
    // A lowercase gate is upcased. Without from or to, the range ends at kNow and reaches back
    // kDefaultRangeSeconds. Limit, JSON output and the history source are the defaults.
    ASSERT_TRUE(ParseHistoryQuery("gate=v012a1", kNow, &q, &error)) << error;
    EXPECT_EQ(q.gate, "V012A1");
    EXPECT_EQ(q.to, kNow);
    EXPECT_EQ(q.from, kNow - kDefaultRangeSeconds);
    EXPECT_EQ(q.limit, kDefaultPageLimit);
    EXPECT_FALSE(q.csv);
    EXPECT_EQ(q.source, Source::kHistory);

    // %21 decodes to "!" and %2B to "+", so from carries a +01:00 offset and a half second. The
    // half second is dropped and the offset subtracted.
    ASSERT_TRUE(ParseHistoryQuery("gate=%21H012B1&from=2026-12-01T00:00:00.5%2B01:00&to=2026-12-02T00:00:00Z"
                                  "&limit=10000&format=csv&source=live",
                                  kNow, &q, &error))
        << error;
    EXPECT_EQ(q.gate, "!H012B1");
    EXPECT_EQ(q.from, 1796079600);  // 2026-11-30T23:00:00Z
    EXPECT_EQ(q.to, 1796169600);
    EXPECT_EQ(q.limit, 10000);
    EXPECT_TRUE(q.csv);
    EXPECT_EQ(q.source, Source::kLive);

    // A "time-skip" cursor sets from to the time and skip to the number of samples already
    // returned at that time.
    ASSERT_TRUE(ParseHistoryQuery("gate=V012A1&cursor=1796400000-3&to=1796500000", kNow, &q, &error)) << error;
    EXPECT_EQ(q.from, 1796400000);
    EXPECT_EQ(q.skip, 3);
}

TEST(HttpQuery, TimesReadBackAsPrinted) {
    // Printing with Rfc3339Utc and parsing back must give the same seconds: for zero, a leap day,
    // kNow and 253402300799.
    for (const int64_t t : {int64_t{0}, int64_t{951782400} /* 2000-02-29 */, kNow, int64_t{253402300799}}) {
        int64_t back = -1;
        ASSERT_TRUE(ParseTime(Rfc3339Utc(static_cast<std::time_t>(t)), &back)) << t;
        EXPECT_EQ(back, t);
    }
    int64_t t = 0;
    // Offsets are subtracted, so a negative offset adds 9000 s to the local reading.
    EXPECT_TRUE(ParseTime("2026-12-05T10:00:00-02:30", &t));
    EXPECT_EQ(t, 1796473800);  // 10:00 at -02:30 is 12:30Z
}

// A store in a temporary folder and the API over it.
class HttpApi : public ::testing::Test {
protected:
    // Each test gets a fresh folder from mkdtemp with its own database, so no test sees another's
    // data. The config has one station, 12, on line "north"; C012A3H is its only writable gate,
    // writes are on and a bearer token is set.
    void SetUp() override {
        char pattern[] = "/tmp/zqvomc-http-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        store_ = std::make_unique<Store>(folder_ + "/zqvomc.db");
        config_.site = "test";
        LineConfig line;
        line.name = "north";
        StationConfig station;
        station.number = 12;
        station.writable = {"C012A3H"};
        line.stations.push_back(station);
        config_.lines.push_back(line);
        config_.http.enabled = true;
        config_.http.writes = true;
        config_.http.token = "0123456789abcdef-secret";
    }
    void TearDown() override {
        // The store is closed before its folder is removed, so the database file is not deleted
        // while still open.
        store_.reset();
        std::filesystem::remove_all(folder_);
    }
    Api MakeApi() {
        // The sink records every command. When a command carries done, the sink answers at once
        // with a successful set that echoes the payload, acting as a line that runs each write
        // immediately.
        return Api(config_, status_, *store_, [this](const Command& c) {
            commands_.push_back(c);
            if (c.done) c.done(Json{{"ok", true}, {"action", "set"}, {"value", c.payload}, {"rc", 0}}.dump());
        });
    }
    // Json::parse throws on a body that is not JSON, so each checked reply must be JSON.
    static Json Body(const HttpReply& r) { return Json::parse(r.body); }

    std::string folder_;
    Config config_;
    Status status_;
    std::unique_ptr<Store> store_;
    std::vector<Command> commands_;
};

TEST_F(HttpApi, BadHistoryParametersGetA400WithAJsonError) {
    const Api api = MakeApi();
    // A missing gate, an unparsable from, a negative limit and a reversed range each reach the
    // handler as a 400 with an "error" field.
    for (const char* query : {"", "gate=V012A1&from=x", "gate=V012A1&limit=-1", "gate=V012A1&from=2&to=1"}) {
        const HttpReply r = api.History(query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.type, "application/json");
        EXPECT_TRUE(Body(r).contains("error")) << r.body;
    }
}

TEST_F(HttpApi, PagesOfHistoryLoseAndRepeatNoSample) {
    // Five samples in one second (two quantities of one channel, then more),
    // then two later ones; pages of two cut through the crowded second.
    std::vector<HistorySample> records;
    // Same time, seq 0 to 4, values 1 to 5. The later samples are 10 and 11, so the seen list
    // exposes any loss, repeat or reordering.
    for (int seq = 0; seq < 5; ++seq) records.push_back({"V012A3", 12, 1796400000, seq, 1.0 + seq});
    records.push_back({"V012A3", 12, 1796400900, 0, 10.0});
    records.push_back({"V012A3", 12, 1796401800, 0, 11.0});
    ASSERT_EQ(store_->CommitHistory(records), 7);
    const Api api = MakeApi();
    std::vector<double> seen;
    std::string query = "gate=V012A3&from=1796000000&to=1796500000&limit=2";
    // Each page's next cursor replaces from. Ten pages is a bound above the four that seven
    // samples need at limit 2, and a null next ends the walk.
    for (int page = 0; page < 10; ++page) {
        const HttpReply r = api.History(query);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json j = Body(r);
        EXPECT_EQ(j["stored"], 7);
        for (const Json& s : j["samples"]) seen.push_back(s["value"].get<double>());
        if (j["next"].is_null()) break;
        query = "gate=V012A3&to=1796500000&limit=2&cursor=" + j["next"].get<std::string>();
    }
    // Samples come back by time and then by seq. The cursor's skip count resumes inside the
    // crowded second.
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5, 10, 11}));

    // The CSV body holds the first three samples of that second. The cursor to continue comes back
    // in an X-Next-Cursor header as that time with skip 3.
    const HttpReply csv = api.History("gate=V012A3&from=1796400000&to=1796400000&format=csv&limit=3");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body, "gate,time,seq,value\nV012A3,2026-12-04T16:00:00Z,0,1\n"
                        "V012A3,2026-12-04T16:00:00Z,1,2\nV012A3,2026-12-04T16:00:00Z,2,3\n");
    ASSERT_EQ(csv.headers.size(), 1u);
    EXPECT_EQ(csv.headers[0], (std::pair<std::string, std::string>{"X-Next-Cursor", "1796400000-3"}));
}

// Each refusal must carry a JSON error and never reach the sink. Writes switched off give 403. A
// missing, empty, shortened, extended or non-Bearer token gives 401. A gate not listed as writable
// gives 403. A path-like gate, an empty body, cut-off JSON or extra keys give 400. A body over
// kMaxValueLength gives 413.
TEST_F(HttpApi, WritesNeedTheSwitchTheTokenAndAWritableGate) {
    struct Case {
        bool writes;
        const char* gate;
        const char* authorization;
        std::string body;
        int status;
    };
    const std::string good = "Bearer 0123456789abcdef-secret";
    const Case cases[] = {
        {false, "C012A3H", good.c_str(), "20", 403},
        {true, "C012A3H", "", "20", 401},
        {true, "C012A3H", "Bearer ", "20", 401},
        {true, "C012A3H", "Bearer 0123456789abcdef-secre", "20", 401},
        {true, "C012A3H", "Bearer 0123456789abcdef-secretX", "20", 401},
        {true, "C012A3H", "Basic 0123456789abcdef-secret", "20", 401},
        {true, "C012A3L", good.c_str(), "20", 403},
        {true, "../C012A3H", good.c_str(), "20", 400},
        {true, "C012A3H", good.c_str(), "", 400},
        {true, "C012A3H", good.c_str(), "{\"value\":", 400},
        {true, "C012A3H", good.c_str(), "{\"value\": 1, \"more\": 2}", 400},
        {true, "C012A3H", good.c_str(), std::string(kMaxValueLength + 1, '1'), 413},
    };
    for (const Case& c : cases) {
        // config_ changes before MakeApi, so each Api is built with that case's switch.
        config_.http.writes = c.writes;
        const Api api = MakeApi();
        const HttpReply r = api.Write(c.gate, c.authorization, c.body);
        EXPECT_EQ(r.status, c.status) << c.gate << " " << c.authorization << " " << c.body.substr(0, 20);
        EXPECT_TRUE(Body(r).contains("error")) << r.body;
    }
    EXPECT_TRUE(commands_.empty()) << "a refused write reached the line";

    config_.http.writes = true;
    const Api api = MakeApi();
    // A lowercase gate is accepted and upcased. The one command that reaches the sink carries the
    // station number from the config and is marked as a write.
    const HttpReply r = api.Write("c012a3h", good, "{\"value\": 20}");
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0].station, 12);
    EXPECT_EQ(commands_[0].gate, "C012A3H");
    EXPECT_TRUE(commands_[0].write);
}

TEST_F(HttpApi, AWriteTheLineDidNotStartInTimeIsTakenBack) {
    std::vector<Command> queued;
    // The sink never claims the command, so the 50 ms wait runs out and the reply is 504. The
    // claim must then hold a non-zero value, so a line trying to swap 0 for 1 later fails and
    // skips the write.
    const Api api(config_, status_, *store_, [&](const Command& c) { queued.push_back(c); }, 50);
    EXPECT_EQ(api.Write("C012A3H", "Bearer 0123456789abcdef-secret", "20").status, 504);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(queued[0].claim);
    int waiting = 0;
    EXPECT_FALSE(queued[0].claim->compare_exchange_strong(waiting, 1)) << "the line would still run it";
}

TEST_F(HttpApi, AWriteTheLineStartedIsWaitedFor) {
    std::thread line;
    // The sink claims first and answers 100 ms later on another thread. The 20 ms wait runs out,
    // yet a claimed command is still waited for, so the reply is 200.
    const Api api(config_, status_, *store_, [&](const Command& c) {
        int waiting = 0;
        ASSERT_TRUE(c.claim->compare_exchange_strong(waiting, 1));
        line = std::thread([c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // longer than the caller's first wait
            c.done(Json{{"ok", true}, {"value", "20"}, {"rc", 0}}.dump());
        });
    }, 20);
    EXPECT_EQ(api.Write("C012A3H", "Bearer 0123456789abcdef-secret", "20").status, 200);
    line.join();
}

// A line whose station's queue is full answers at once, on the caller's thread.
TEST_F(HttpApi, AWriteTheLineHasNoRoomForIsServiceUnavailable) {
    // The sink answers ok false before it returns. The handler turns that into 503 and keeps the
    // "queue full" text in the body.
    const Api api(config_, status_, *store_, [](const Command& c) {
        c.done(Json{{"ok", false}, {"action", "set"}, {"rc", 1}, {"error", "queue full"}}.dump());
    }, 1000);
    const HttpReply r = api.Write("C012A3H", "Bearer 0123456789abcdef-secret", "20");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("queue full"), std::string::npos) << r.body;
}

TEST_F(HttpApi, OnlyThePagesOwnFilesAreServed) {
    const Api api = MakeApi();
    // Only built-in page files are served: the index, app.js with a JavaScript type, and the
    // bundled uPlot script of over 10000 bytes.
    EXPECT_EQ(api.Asset("/").status, 200);
    EXPECT_NE(api.Asset("/").body.find("<html"), std::string::npos);
    EXPECT_EQ(api.Asset("/app.js").type, "text/javascript; charset=utf-8");
    EXPECT_GT(api.Asset("/vendor/uPlot.iife.min.js").body.size(), 10000u);
    // Dot segments, doubled or trailing slashes, another letter case, empty or relative paths, API
    // paths and hidden files all give 404.
    for (const char* path : {"/../index.html", "/vendor/../index.html", "//index.html", "/etc/passwd", "/index.html/",
                             "/INDEX.HTML", "", "index.html", "/api", "/.git/config"}) {
        const HttpReply r = api.Asset(path);
        EXPECT_EQ(r.status, 404) << path;
    }
}

TEST_F(HttpApi, StationsGatesAndMetricsShowTheStatus) {
    StationState s;
    // The quote in the line name tests label escaping in the metrics. Station 14 is set but never
    // asked, so its reachable must come out null rather than false.
    s.line = "no\"rth";
    s.number = 12;
    s.reachable = false;
    s.lastSuccess = 1796400000;
    s.stats.requests = 7;
    s.stats.crcErrors = 2;
    status_.SetStation(s);
    StationState notAsked;  // none of its gates is due yet
    notAsked.line = "north";
    notAsked.number = 14;
    status_.SetStation(notAsked);
    // Alarm gate values: 1 must show as active, 256 as acknowledged with alarm true, and 0 as no
    // alarm.
    status_.SetGate({"A012A1", "1", kNow, Quality::kOk});
    status_.SetGate({"A012A2", "256", kNow, Quality::kOk});
    status_.SetGate({"A012A3", "0", kNow, Quality::kOk});
    status_.SetGate({"V012A1", "12.5", kNow, Quality::kOk});
    // Polled every 60 s and not read for 20 minutes (a long retrieval on its line).
    status_.SetGate({"V012A2", "3.5", std::time(nullptr) - 1200, Quality::kOk, 60});
    // With a 60 s interval, a reading 100 s old is still ok but one 1200 s old is stale, so the
    // staleness bound lies between those ages.
    status_.SetGate({"V012A3", "4.5", std::time(nullptr) - 100, Quality::kOk, 60});
    LineState l;
    l.name = "north";
    l.queue = 3;
    l.retrieving = true;
    status_.SetLine(l);
    const Api api = MakeApi();

    const Json stations = Body(api.Stations());
    // Station 12 comes first and station 14 second.
    ASSERT_EQ(stations["stations"].size(), 2u);
    EXPECT_EQ(stations["stations"][0]["reachable"], false);
    EXPECT_TRUE(stations["stations"][1]["reachable"].is_null()) << "reachable before it was asked";
    EXPECT_EQ(stations["stations"][0]["last_success"], "2026-12-04T16:00:00Z");
    EXPECT_EQ(stations["stations"][0]["stats"]["crc_errors"], 2);

    const Json gates = Body(api.Gates());
    std::map<std::string, Json> byAddress;
    for (const Json& g : gates["gates"]) byAddress[g["address"]] = g;
    EXPECT_EQ(byAddress["A012A1"]["alarm_state"], "active");
    EXPECT_EQ(byAddress["A012A2"]["alarm"], true);
    EXPECT_EQ(byAddress["A012A2"]["alarm_state"], "acknowledged");
    EXPECT_EQ(byAddress["A012A3"]["alarm"], false);
    EXPECT_EQ(byAddress["V012A1"]["alarm"], false);
    EXPECT_EQ(byAddress["V012A1"]["value"], 12.5);
    EXPECT_EQ(byAddress["V012A1"]["station"], 12);
    // C012A3H has no status entry, yet it is listed with writable true from the station's config.
    EXPECT_EQ(byAddress["C012A3H"]["writable"], true);
    EXPECT_EQ(byAddress["V012A1"]["quality"], "ok");  // polled on no interval of its own
    EXPECT_EQ(byAddress["V012A2"]["quality"], "stale");
    EXPECT_EQ(byAddress["V012A3"]["quality"], "ok");

    const std::string metrics = api.Metrics().body;
    // The quote is escaped as \" inside label values. Counters end in _total, last success prints
    // as epoch seconds, and the retrieval flag prints as 1.
    EXPECT_NE(metrics.find("zqvomc_station_crc_errors_total{line=\"no\\\"rth\",station=\"12\"} 2\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("zqvomc_station_last_success_timestamp_seconds{line=\"no\\\"rth\",station=\"12\"} "
                           "1796400000\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("zqvomc_line_queue_length{line=\"north\"} 3\n"), std::string::npos);
    EXPECT_NE(metrics.find("zqvomc_line_retrieval_in_progress{line=\"north\"} 1\n"), std::string::npos);
}

TEST_F(HttpApi, AValueOutsideTheGatesRangeIsRefusedBeforeTheLine) {
    // C012A3H gets the range 0 to 100. Values below or above it, overflowing, NaN, non-numeric or
    // sent as a JSON string get a 400 naming the range and never reach the sink. Both bounds and a
    // JSON number inside the range pass.
    config_.lines[0].stations[0].writeLimits = {{"C012A3H", 0.0, 100.0}};
    const Api api = MakeApi();
    const std::string token = "Bearer 0123456789abcdef-secret";
    for (const char* value : {"-1e30", "100.01", "1e999", "NaN", "warm", "{\"value\": \"-5\"}"}) {
        const HttpReply r = api.Write("C012A3H", token, value);
        EXPECT_EQ(r.status, 400) << value;
        EXPECT_NE(r.body.find("from 0 to 100"), std::string::npos) << value << ": " << r.body;
    }
    EXPECT_TRUE(commands_.empty()) << "a value out of range reached the line";
    for (const char* value : {"0", "100", "{\"value\": 55.5}"}) EXPECT_EQ(api.Write("C012A3H", token, value).status, 200) << value;
}

// Writes that wait for a busy line hold a worker each: a few at once, the
// next refused at once; all of them give up when serve stops.
TEST_F(HttpApi, WritesWaitingForTheirLinesAreBoundedAndEndWithServe) {
    std::mutex mutex;
    std::vector<Command> queued;
    // The sink only queues and never claims, and the 600000 ms wait keeps every writer blocked
    // until Stop.
    Api api(config_, status_, *store_, [&](const Command& c) {
        std::lock_guard<std::mutex> lock(mutex);
        queued.push_back(c);
    }, 600000);
    const std::string token = "Bearer 0123456789abcdef-secret";
    std::vector<int> statuses(kMaxWaitingWrites, 0);
    std::vector<std::thread> writers;
    // Each of kMaxWaitingWrites threads blocks in Write. The loop spins for up to 30 s until all
    // are queued, so the extra write meets a full set of waiters.
    for (int i = 0; i < kMaxWaitingWrites; ++i)
        writers.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = api.Write("C012A3H", token, "20").status; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::lock_guard<std::mutex> lock(mutex);
        if (queued.size() == static_cast<std::size_t>(kMaxWaitingWrites)) break;
    }
    // One write too many is refused at once with 503, and Metrics still answers while the workers
    // wait.
    const HttpReply more = api.Write("C012A3H", token, "20");
    EXPECT_EQ(more.status, 503) << more.body;
    EXPECT_EQ(api.Metrics().status, 200);
    // Stop releases every waiter with 503 and leaves each queued command's claim non-zero, so no
    // line runs them afterwards.
    api.Stop();
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(statuses, std::vector<int>(kMaxWaitingWrites, 503));
    std::lock_guard<std::mutex> lock(mutex);
    for (const Command& c : queued) {
        int waiting = 0;
        EXPECT_FALSE(c.claim->compare_exchange_strong(waiting, 1)) << "the line would still run it";
    }
}

TEST(HttpGuard, HostHeadersOfLoopbackAndConfiguredNamesOnly) {
    HttpConfig config;
    config.port = 8080;
    config.hosts = {"gateway.plant.example"};
    struct Case {
        const char* host;
        bool allowed;
    };
    // An empty Host is allowed. Loopback names, any 127.x.x.x address, [::1] and configured hosts
    // pass with or without a port, in upper case or with a trailing dot. Names that only begin
    // with them, and other addresses, fail.
    const Case cases[] = {
        {"", true},  // HTTP/1.0 without one
        {"localhost", true},
        {"localhost:8080", true},
        {"LOCALHOST.:8080", true},
        {"grafana.localhost", true},
        {"127.0.0.1:8080", true},
        {"127.3.4.5", true},
        {"[::1]:8080", true},
        {"gateway.plant.example:8080", true},
        {"attacker.example", false},
        {"attacker.example:8080", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"128.0.0.1", false},
        {"[::2]:8080", false},
        {"10.0.0.5:8080", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, config), c.allowed) << c.host;
    config.listen = "10.0.0.5";
    EXPECT_TRUE(HostAllowed("10.0.0.5:8080", config));
    config.listen = "0.0.0.0";
    EXPECT_FALSE(HostAllowed("0.0.0.0:8080", config));

    // CORS stays off until corsOrigins is set. After that, only an exact listed origin matches,
    // and an empty Origin never does.
    EXPECT_FALSE(CorsAllowed("http://localhost:3000", config)) << "CORS without cors_origins";
    config.corsOrigins = {"http://localhost:3000"};
    EXPECT_TRUE(CorsAllowed("http://localhost:3000", config));
    EXPECT_FALSE(CorsAllowed("http://localhost:3001", config));
    EXPECT_FALSE(CorsAllowed("", config));
}

// writable: texts as before, or tables with a range; wrong forms named.
TEST(ServeConfig, WritableGatesWithAndWithoutARange) {
    // head fixes write_timeout and one station, so only the writable line differs between parses.
    const std::string head = "site = \"s\"\nwrite_timeout = 5\n[[line]]\nname = \"a\"\nport = \"ttyS0\"\n"
                             "  [[line.station]]\n  number = 12\n";
    std::vector<ConfigIssue> issues;
    // Plain strings and tables mix. writable keeps all three addresses in order, writeLimits holds
    // only the two tables, and a missing max stays empty.
    const Config config = ParseConfig(head + "  writable = [\"C012A3H\", { gate = \"P012V105\", min = -5, max = 100.5 },"
                                             " { gate = \"C012A1L\", min = 0 }]\n",
                                      "s.toml", &issues);
    ASSERT_TRUE(issues.empty()) << issues.front().message;
    EXPECT_EQ(config.writeTimeout, 5);
    const StationConfig& s = config.lines.at(0).stations.at(0);
    EXPECT_EQ(s.writable, (std::vector<std::string>{"C012A3H", "P012V105", "C012A1L"}));
    ASSERT_EQ(s.writeLimits.size(), 2u);
    EXPECT_EQ(s.writeLimits[0].address, "P012V105");
    EXPECT_EQ(s.writeLimits[0].min, -5.0);
    EXPECT_EQ(s.writeLimits[0].max, 100.5);
    EXPECT_FALSE(s.writeLimits[1].max.has_value());

    struct Case {
        const char* writable;
        const char* why;
    };
    // Each bad form must yield an issue whose first message names it: a non-list, a non-string
    // item, min above max, a non-number bound including nan, an unknown key, a table without a
    // gate, and a string that is not an address.
    const Case cases[] = {
        {"\"C012A3H\"", "writable must be a list"},
        {"[12]", "writable must be a list"},
        {"[{ gate = \"C012A3H\", min = 10, max = 0 }]", "min is above max"},
        {"[{ gate = \"C012A3H\", min = \"0\" }]", "min must be a number"},
        {"[{ gate = \"C012A3H\", max = nan }]", "max must be a number"},
        {"[{ gate = \"C012A3H\", step = 1 }]", "unknown key \"step\""},
        {"[{ min = 0 }]", "is not a gate address"},
        {"[\"NOT A GATE\"]", "is not a gate address"},
    };
    for (const Case& c : cases) {
        issues.clear();
        ParseConfig(head + "  writable = " + c.writable + "\n", "s.toml", &issues);
        ASSERT_FALSE(issues.empty()) << c.writable;
        EXPECT_NE(issues.front().message.find(c.why), std::string::npos) << c.writable << " -> " << issues.front().message;
    }
}

// [store]: retention in days (0: for ever) and the free space warned of.
TEST(ServeConfig, StoreRetention) {
    const std::string tail = "[[line]]\nname = \"a\"\nport = \"ttyS0\"\n  [[line.station]]\n  number = 12\n";
    std::vector<ConfigIssue> issues;
    Config config = ParseConfig("site = \"s\"\n" + tail, "s.toml", &issues);
    ASSERT_TRUE(issues.empty()) << issues.front().message;
    // Without [store], the defaults are 30 live days and 400 history days. A 0 for live_days is
    // accepted.
    EXPECT_EQ(config.store.liveDays, 30);
    EXPECT_EQ(config.store.historyDays, 400);
    config = ParseConfig("site = \"s\"\n[store]\nlive_days = 0\nhistory_days = 3650\nmin_free_mb = 100\n" + tail,
                         "s.toml", &issues);
    ASSERT_TRUE(issues.empty()) << issues.front().message;
    EXPECT_EQ(config.store.liveDays, 0);
    EXPECT_EQ(config.store.historyDays, 3650);
    EXPECT_EQ(config.store.minFreeMb, 100);
    // A negative count, a quoted number, an unknown key, or store given as a plain value each
    // produce an issue.
    for (const char* store : {"[store]\nlive_days = -1\n", "[store]\nhistory_days = \"1\"\n", "[store]\nkeep = 1\n",
                              "store = 1\n"}) {
        issues.clear();
        ParseConfig(std::string("site = \"s\"\n") + store + tail, "s.toml", &issues);
        EXPECT_FALSE(issues.empty()) << store;
    }
}

// modem_linger: seconds, on modem lines only.
TEST(ServeConfig, ModemLinger) {
    const std::string station = "  [[line.station]]\n  number = 12\n";
    std::vector<ConfigIssue> issues;
    Config config = ParseConfig("site = \"s\"\n[[line]]\nname = \"a\"\nmodem = true\n" + station, "s.toml", &issues);
    ASSERT_TRUE(issues.empty()) << issues.front().message;
    // modem_linger defaults to 30 on a modem line and accepts 0.
    EXPECT_EQ(config.lines.at(0).modemLinger, 30);
    config = ParseConfig("site = \"s\"\n[[line]]\nname = \"a\"\nmodem = true\nmodem_linger = 0\n" + station, "s.toml",
                         &issues);
    ASSERT_TRUE(issues.empty()) << issues.front().message;
    EXPECT_EQ(config.lines.at(0).modemLinger, 0);
    // A negative value, or the key on a port line, gives an issue naming modem_linger.
    for (const char* line : {"modem = true\nmodem_linger = -1\n", "port = \"ttyS0\"\nmodem_linger = 60\n"}) {
        issues.clear();
        ParseConfig(std::string("site = \"s\"\n[[line]]\nname = \"a\"\n") + line + station, "s.toml", &issues);
        ASSERT_FALSE(issues.empty()) << line;
        EXPECT_NE(issues.front().message.find("modem_linger"), std::string::npos) << issues.front().message;
    }
}

}  // namespace
}  // namespace zqvomc::serve
