// zqvomc serve against a real broker: Debian's mosquitto on a free loopback
// port, the station simulator (omc-sim) on pseudo-terminals, subscribers in
// the test. Values, alarms and history on their topics; set allowed and
// refused; the broker stopped and started again; serve killed at random
// moments; a line that vanishes and returns; two serve processes on one
// broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway_support.h"
#include "local_broker.h"
#include "process_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using zqvgateway::WaitFor;
using namespace zqvgateway;

using zqvomc::serve::FreeLoopbackPort;
using zqvomc::serve::LoopbackPortAnswers;

// The station file of the tests: values, alarms, and four buffers of known
// size that do not grow (a first read fetches every buffer's header; the
// driver refuses an event buffer of a single channel, so buffer 3 has two).
// Buffer 1's records end at the present, or start at `from` ("yy/mm/dd hh:mm:ss").
std::string StationText(int address, int records, const std::string& from = "") {
    return "name \"TEST\"\naddress " + std::to_string(address) +
           "\npassword OMC26\necho off\nseed 3\n"
           "channel A1    12.5   0      NS    0.0    100.0  2    0.0  100.0\n"
           "channel A2    47.25  1      AS    0.0    100.0  2    0.0  100.0\n"
           "channel A3    3.75   0      AR    0.0    10.0   1    0.0  10.0\n"
           "channel D1    1      1      NR\n"
           "channel D2    0      0      AR\n"
           "buffer 1 RP 0\n  title \"LEVELS\"\n  columns A1:1 A2:1\n  log-interval 900\n  generate " +
           std::to_string(records) + (from.empty() ? "" : " " + from) + "\n  grow off\n"
           "buffer 2 RQ 1\n  columns A1:8\n  log-interval 3600\n  generate 5\n"
           "buffer 3 RR\n  columns D1:1 D2:1\n  log-interval 1800\n  generate 40\n"
           "buffer 4 RS\n  columns D1:1\n  log-interval 7200\n  generate 5\n";
}

// omc-sim on a pseudo-terminal, reached through a short link (the driver
// takes port names of 11 characters at most).
class SimStation {
public:
    SimStation(const fs::path& dir, int address, int records, const std::string& link, std::vector<std::string> extra = {},
               const std::string& from = "")
        : dir_(dir), link_(link), extra_(std::move(extra)) {
        std::ofstream(dir_ / ("station" + std::to_string(address) + ".txt")) << StationText(address, records, from);
        file_ = dir_ / ("station" + std::to_string(address) + ".txt");
        Start();
    }
    ~SimStation() {
        process_.Kill(SIGTERM);
        unlink(link_.c_str());
    }
    void Start() {
        std::vector<std::string> args{OMC_SIM_PATH, "--link", link_};
        args.insert(args.end(), extra_.begin(), extra_.end());
        args.push_back(file_.string());
        process_.Start(args, dir_ / ("omc-sim-" + std::to_string(getpid()) + ".log"));
        EXPECT_TRUE(WaitFor([&] { return fs::exists(link_); }, 20)) << "omc-sim did not start";
    }
    void Stop() { process_.Kill(SIGTERM); }
    const std::string& link() const { return link_; }

private:
    fs::path dir_;
    std::string link_;
    fs::path file_;
    std::vector<std::string> extra_;
    Process process_;
};

// A short unique path under /tmp for a port link ("/tmp/q" and five characters).
std::string LinkName(int n) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned v = static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(n);
    std::string s = "/tmp/q";
    for (int i = 0; i < 5; ++i) {
        s += digits[v % 36];
        v /= 36;
    }
    return s;
}

std::string StationConfig(int number, const std::string& extra = "") {
    return "  [[line.station]]\n  number = " + std::to_string(number) +
           "\n  password = \"OMC26\"\n  values = [\"A1\", \"A2\"]\n  value_interval = 1\n  alarm_interval = 2\n"
           "  history = [1, 3]\n  history_interval = 2\n" + extra;
}

std::string Config(const std::string& site, int port, const std::string& lines) {
    return "site = \"" + site + "\"\ntimezone = \"UTC\"\n[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
           "\n" + lines;
}

std::string SerialLine(const std::string& name, const std::string& port, const std::string& stations) {
    return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\ntimeout = 1\n" + stations;
}

class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zqvgw-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir_, ec);
    }
    fs::path Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    std::vector<std::string> Serve(const fs::path& config, const fs::path& state) {
        return {ZQVOMC_PATH, "serve", "--config", config.string(), "--state", state.string()};
    }
    fs::path dir_;
};

TEST_F(Gateway, ValuesAlarmsHistoryAndWritesOnTheirTopics) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-values");
    SimStation station(dir_, 12, 60, LinkName(1));
    // Credentials for the broker (this broker takes any): never in the log.
    std::string text = Config("t1", broker.port(),
                              SerialLine("north", station.link(), StationConfig(12, "  writable = [\"C012A3H\"]\n")));
    text.insert(text.find("[[line]]"), "username = \"gw\"\npassword = \"pw-Secret-42\"\n");
    const fs::path config = Write("site.toml", text);
    Process serve({ZQVOMC_PATH, "serve", "-vvv", "--config", config.string(), "--state", (dir_ / "state").string()},
                  dir_ / "serve.log");
    const std::string base = "zqvomc/t1/012/";

    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "V012A1").empty() && !sub.On(base + "A012A2").empty(); }, 60))
        << serve.Log();
    const Json value = Json::parse(sub.On(base + "V012A1").back().payload);
    EXPECT_DOUBLE_EQ(value["value"].get<double>(), 12.5);
    EXPECT_EQ(value["quality"], "ok");
    EXPECT_EQ(value["time"].get<std::string>().size(), 20u);  // 2026-12-12T19:22:01Z
    EXPECT_TRUE(Json::parse(sub.On(base + "A012A2").back().payload)["value"].is_number());
    EXPECT_EQ(sub.On("zqvomc/t1/status").back().payload, "online");
    // Live values and the status are retained: a subscriber that comes later gets them at once.
    {
        Subscriber late(broker.port(), "t-late");
        ASSERT_TRUE(WaitFor([&] { return !late.On(base + "V012A1").empty() && !late.On("zqvomc/t1/status").empty(); }, 30));
        EXPECT_TRUE(late.On(base + "V012A1").front().retained);
        EXPECT_TRUE(late.On("zqvomc/t1/status").front().retained);
    }

    // Every record of both buffers, once each in the store, at least once on the broker.
    ASSERT_TRUE(WaitFor([&] { return sub.HistoryIdentities(base + "V012A1").size() == 60; }, 60)) << serve.Log();
    const fs::path db = dir_ / "state" / "zqvomc.db";
    EXPECT_EQ(HistoryRows(db, "V012A1"), 60);
    EXPECT_EQ(DistinctHistoryTimes(db, "V012A1"), 60);
    ASSERT_TRUE(WaitFor([&] { return Query(db, "SELECT count(*) FROM outbox") == 0; }, 30));

    // A write of an allowed gate, read back; any other gate is refused.
    sub.Publish(base + "C012A3H/set", "20");
    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "C012A3H/result").empty(); }, 30)) << serve.Log();
    EXPECT_EQ(Json::parse(sub.On(base + "C012A3H/result").back().payload)["ok"], true);
    sub.Publish(base + "C012A3H/get", "");
    ASSERT_TRUE(WaitFor([&] { return sub.On(base + "C012A3H/result").size() >= 2; }, 30));
    EXPECT_EQ(Json::parse(sub.On(base + "C012A3H/result").back().payload)["value"], "20");
    sub.Publish(base + "V012A1/set", "{\"value\": 5}");
    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "V012A1/result").empty(); }, 30));
    const Json refused = Json::parse(sub.On(base + "V012A1/result").back().payload);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("not allowed"), std::string::npos);

    // SIGTERM: the request in progress ends, the instance ends, exit 0, status offline.
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return sub.On("zqvomc/t1/status").back().payload == "offline"; }, 10));
    EXPECT_EQ(serve.Log().find("pw-Secret-42"), std::string::npos);
    // The store keeps the alarm states and the line statistics too.
    EXPECT_EQ(Query(db, "SELECT count(*) FROM alarms a JOIN gates g ON g.id = a.gate WHERE g.address = 'A012A2'"), 1);
    EXPECT_GT(Query(db, "SELECT requests FROM stats WHERE line = 'north' AND station = 12"), 0);
    EXPECT_EQ(Query(db, "SELECT history_records FROM stats WHERE line = 'north' AND station = 12"),
              Query(db, "SELECT count(*) FROM samples s JOIN gates g ON g.id = s.gate "
                        "WHERE s.source = 1 AND g.station = 12"));

    // A new process reads the buffers from their start again: nothing is stored or published twice.
    const std::size_t before = sub.On(base + "V012A1/history").size();
    Process again(Serve(config, dir_ / "state"), dir_ / "serve2.log");
    ASSERT_TRUE(WaitFor([&] { return again.Log().find("history !H012B1") != std::string::npos; }, 60)) << again.Log();
    EXPECT_EQ(again.Kill(SIGTERM), 0);
    EXPECT_EQ(HistoryRows(db, "V012A1"), 60);
    EXPECT_EQ(sub.On(base + "V012A1/history").size(), before);
}

TEST_F(Gateway, BrokerStoppedAndStartedAgainGetsEveryRecord) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-restart");
    SimStation station(dir_, 12, 3000, LinkName(2));
    const fs::path config = Write("site.toml", Config("t2", broker.port(), SerialLine("north", station.link(), StationConfig(12))));
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    const std::string gate = "zqvomc/t2/012/V012A1";
    // Down as the first records arrive, while the rest are retrieved and queued.
    ASSERT_TRUE(WaitFor([&] { return !sub.On(gate).empty() || !sub.On(gate + "/history").empty(); }, 60)) << serve.Log();
    broker.Stop();
    const fs::path db = dir_ / "state" / "zqvomc.db";
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(db, "V012A1") == 3000; }, 90)) << serve.Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    broker.Start();
    ASSERT_TRUE(WaitFor([&] { return sub.HistoryIdentities(gate).size() == 3000; }, 90))
        << sub.HistoryIdentities(gate).size() << "\n" << serve.Log();
    EXPECT_TRUE(WaitFor([&] { return Query(db, "SELECT count(*) FROM outbox") == 0; }, 30));
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

TEST_F(Gateway, KilledAtRandomMomentsKeepsEveryRecordOnce) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-kill");
    // Paced at 115200 baud: a first read of the buffer takes a few seconds,
    // so the kills fall inside retrievals.
    SimStation station(dir_, 12, 1500, LinkName(3), {"--pace", "--baud", "115200"});
    const fs::path config = Write("site.toml", Config("t3", broker.port(), SerialLine("north", station.link(), StationConfig(12))));
    const fs::path db = dir_ / "state" / "zqvomc.db";
    std::mt19937 random(12345);
    for (int round = 0; round < 5; ++round) {
        Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
        // A moment during the retrievals (they start as soon as the line is loaded).
        ASSERT_TRUE(WaitFor([&] { return serve.Log().find("serving site") != std::string::npos || !serve.Running(); }, 30));
        if (round == 0) {
            ASSERT_TRUE(WaitFor([&] {
                const auto status = sub.On("zqvomc/t3/status");
                return !status.empty() && status.back().payload == "online";
            }, 30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random)));
        serve.Kill(SIGKILL);
        // The broker tells the process's end by its last will.
        if (round == 0) {
            EXPECT_TRUE(WaitFor([&] {
                const auto status = sub.On("zqvomc/t3/status");
                return !status.empty() && status.back().payload == "offline";
            }, 30));
        }
        const int64_t rows = HistoryRows(db, "V012A1");
        ASSERT_EQ(rows, DistinctHistoryTimes(db, "V012A1")) << "round " << round;
    }
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    ASSERT_TRUE(WaitFor([&] {
        return HistoryRows(db, "V012A1") == 1500 && HistoryRows(db, "E012D1") + HistoryRows(db, "E012D2") == 40 &&
               Query(db, "SELECT count(*) FROM outbox") == 0;
    }, 90)) << HistoryRows(db, "V012A1") << " " << HistoryRows(db, "E012D1") << "\n" << serve.Log();
    EXPECT_EQ(DistinctHistoryTimes(db, "V012A1"), 1500);
    EXPECT_EQ(DistinctHistoryTimes(db, "E012D1") + DistinctHistoryTimes(db, "E012D2"), 40);
    ASSERT_TRUE(WaitFor([&] { return sub.HistoryIdentities("zqvomc/t3/012/V012A1").size() == 1500; }, 30));
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

TEST_F(Gateway, PortThatVanishesIsReopenedWhenItReturns) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-vanish");
    SimStation station(dir_, 12, 10, LinkName(4));
    const fs::path config = Write("site.toml", Config("t4", broker.port(), SerialLine("north", station.link(), StationConfig(12))));
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    const std::string gate = "zqvomc/t4/012/V012A1";
    ASSERT_TRUE(WaitFor([&] { return !sub.On(gate).empty(); }, 60)) << serve.Log();
    station.Stop();  // the adapter is pulled out: the device and its link are gone
    ASSERT_TRUE(WaitFor([&] { return serve.Log().find("is gone") != std::string::npos; }, 60)) << serve.Log();
    station.Start();
    ASSERT_TRUE(WaitFor([&] { return serve.Log().find("reopened") != std::string::npos; }, 60)) << serve.Log();
    const std::size_t seen = sub.On(gate).size();
    ASSERT_TRUE(WaitFor([&] {
        const auto m = sub.On(gate);
        return m.size() > seen && Json::parse(m.back().payload)["quality"] == "ok";
    }, 60)) << serve.Log();
    EXPECT_TRUE(serve.Running());
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

// The port named by a path longer than the driver's 11 characters (as
// /dev/serial/by-id/... names are), and a replug quicker than any request
// notices: the station goes away and is back on a new device under the
// same name between two polls. The line opens what the name leads to now.
TEST_F(Gateway, AQuickReplugUnderALongPortNameIsSeen) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-replug");
    const std::string link = "/tmp/zqv-serial-by-id-" + std::to_string(getpid());
    SimStation station(dir_, 12, 10, link);
    const fs::path config = Write("site.toml", Config("t20", broker.port(), SerialLine("north", link, StationConfig(12))));
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    const std::string gate = "zqvomc/t20/012/V012A1";
    ASSERT_TRUE(WaitFor([&] { return !sub.On(gate).empty(); }, 60)) << serve.Log();
    for (int replug = 0; replug < 3; ++replug) {
        station.Stop();
        station.Start();  // at once: a new pseudo-terminal behind the same name
        const std::size_t seen = sub.On(gate).size();
        ASSERT_TRUE(WaitFor([&] {
            const auto m = sub.On(gate);
            return m.size() > seen + 2 && Json::parse(m.back().payload)["quality"] == "ok";
        }, 60)) << "replug " << replug << "\n" << serve.Log();
    }
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
    // Not under the journal, each log line has its time.
    EXPECT_TRUE(std::regex_search(serve.Log(), std::regex("(^|\n)20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z "
                                                          "zqvomc serve: serving site t20: 1 line, 1 station")))
        << serve.Log();
}

// SIGTERM while a line is in a retrieval that takes minutes (3000 records at
// 9600 baud): serve ends within its stop_timeout, says why, and tells the
// broker it is offline; what the retrieval read is read again next time.
TEST_F(Gateway, StopDuringALongRetrievalEndsWithinItsBound) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-stop");
    SimStation station(dir_, 12, 3000, LinkName(14), {"--pace", "--baud", "9600"});
    std::string text = Config("t14", broker.port(), SerialLine("north", station.link(), StationConfig(12)));
    text.insert(text.find("[broker]"), "stop_timeout = 2\n");
    Process serve(Serve(Write("site.toml", text), dir_ / "state"), dir_ / "serve.log");
    ASSERT_TRUE(WaitFor([&] {
        const auto status = sub.On("zqvomc/t14/status");
        return !status.empty() && status.back().payload == "online";
    }, 60)) << serve.Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // into the first read of buffer 1
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Kill(SIGTERM, 30), 0) << serve.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(12)) << serve.Log();
    EXPECT_NE(serve.Log().find("line north is still in a request after 2 s"), std::string::npos) << serve.Log();
    EXPECT_NE(serve.Log().find("line north: opening"), std::string::npos) << serve.Log();
    EXPECT_TRUE(WaitFor([&] { return sub.On("zqvomc/t14/status").back().payload == "offline"; }, 10));
}

// A station that keeps UTC+01:00 all year logs across the night the zone of
// the gateway's machine falls back (Europe/Berlin, 2026-10-25 03:00 CEST):
// serve converts the record times in the config's zone, so every record is
// kept, 15 minutes apart, none shifted by the machine's clock change.
TEST_F(Gateway, RecordsAcrossAClockChangeOfTheMachinesZoneAreNeitherLostNorShifted) {
    Broker broker(dir_);
    const char* oldZone = std::getenv("TZ");
    const std::string keep = oldZone != nullptr ? oldZone : "";
    setenv("TZ", "<+01>-1", 1);  // the station's clock, for omc-sim
    SimStation station(dir_, 12, 16, LinkName(8), {}, "26/10/25 00:00:00");
    setenv("TZ", "Europe/Berlin", 1);  // the machine's zone, for serve
    std::string text = Config("t8", broker.port(), SerialLine("north", station.link(), StationConfig(12)));
    text.replace(text.find("timezone = \"UTC\""), 16, "timezone = \"<+01>-1\"");
    const fs::path config = Write("site.toml", text);
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    if (oldZone != nullptr) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    const fs::path db = dir_ / "state" / "zqvomc.db";
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(db, "V012A1") == 16; }, 60)) << serve.Log();
    const std::string v = "FROM samples s JOIN gates g ON g.id = s.gate WHERE s.source = 1 AND g.address = 'V012A1'";
    EXPECT_EQ(Query(db, "SELECT min(time) " + v), 1792882800);  // 2026-10-24T23:00:00Z
    EXPECT_EQ(Query(db, "SELECT max(time) " + v), 1792882800 + 15 * 900);
    EXPECT_EQ(Query(db, "SELECT count(DISTINCT time) " + v), 16);
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

TEST_F(Gateway, TwoServeProcessesOnOneBrokerAndOneStateFolderEach) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-two");
    SimStation a(dir_, 12, 20, LinkName(5));
    SimStation b(dir_, 14, 20, LinkName(6));
    const fs::path configA = Write("a.toml", Config("east", broker.port(), SerialLine("l1", a.link(), StationConfig(12))));
    const fs::path configB = Write("b.toml", Config("west", broker.port(), SerialLine("l1", b.link(), StationConfig(14))));
    Process serveA(Serve(configA, dir_ / "stateA"), dir_ / "a.log");
    Process serveB(Serve(configB, dir_ / "stateB"), dir_ / "b.log");
    ASSERT_TRUE(WaitFor([&] {
        return sub.HistoryIdentities("zqvomc/east/012/V012A1").size() == 20 &&
               sub.HistoryIdentities("zqvomc/west/014/V014A1").size() == 20;
    }, 60)) << serveA.Log() << serveB.Log();
    EXPECT_EQ(sub.On("zqvomc/east/status").back().payload, "online");
    EXPECT_EQ(sub.On("zqvomc/west/status").back().payload, "online");

    // A second serve on a state folder in use is refused.
    Process third(Serve(configB, dir_ / "stateA"), dir_ / "third.log");
    EXPECT_EQ(third.Wait(30), 1);
    EXPECT_NE(third.Log().find("another zqvomc serve uses the state folder"), std::string::npos) << third.Log();
    EXPECT_EQ(serveA.Kill(SIGTERM), 0);
    EXPECT_EQ(serveB.Kill(SIGTERM), 0);
}

// Runs a command to its end; true on exit code 0.
bool RunToEnd(const std::vector<std::string>& args, const fs::path& log) {
    Process p(args, log);
    return p.Wait(60) == 0;
}

TEST_F(Gateway, TlsAndCredentialsAreUsed) {
    // A CA of the test's own and a server certificate for 127.0.0.1.
    const std::string d = dir_.string();
    std::ofstream(dir_ / "san.ext") << "subjectAltName = IP:127.0.0.1\n";
    ASSERT_TRUE(RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
                     "-keyout", d + "/ca.key", "-out", d + "/ca.crt"}, dir_ / "openssl.log"));
    ASSERT_TRUE(RunToEnd({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                     d + "/server.key", "-out", d + "/server.csr"}, dir_ / "openssl.log"));
    ASSERT_TRUE(RunToEnd({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.crt"},
                    dir_ / "openssl.log"));
    std::ofstream(dir_ / "passwd") << "";
    ASSERT_TRUE(RunToEnd({"mosquitto_passwd", "-b", d + "/passwd", "gw", "pw-Secret-7"}, dir_ / "passwd.log"));
    ASSERT_TRUE(RunToEnd({"mosquitto_passwd", "-b", d + "/passwd", "watch", "watch-pw"}, dir_ / "passwd.log"));
    const int tlsPort = FreeLoopbackPort();
    const int plainPort = FreeLoopbackPort();
    std::ofstream(dir_ / "tls.conf") << BrokerUser() << "per_listener_settings false\nallow_anonymous false\npassword_file " << d
                                     << "/passwd\nlistener " << tlsPort << " 127.0.0.1\ncafile " << d
                                     << "/ca.crt\ncertfile " << d << "/server.crt\nkeyfile " << d
                                     << "/server.key\nlistener " << plainPort << " 127.0.0.1\n";
    Process broker({"mosquitto", "-c", d + "/tls.conf"}, dir_ / "mosquitto.log");
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortAnswers(tlsPort) && LoopbackPortAnswers(plainPort); }, 20)) << broker.Log();
    Subscriber sub(plainPort, "t-tls", "zqvomc/#", "watch", "watch-pw");
    SimStation station(dir_, 12, 10, LinkName(7));
    auto site = [&](const std::string& password) {
        return "site = \"t7\"\n[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(tlsPort) +
               "\ntls = true\nca_file = \"" + d + "/ca.crt\"\nusername = \"gw\"\npassword = \"" + password + "\"\n" +
               SerialLine("north", station.link(), StationConfig(12));
    };
    // A wrong password: refused, and said so without the password.
    Process wrong(Serve(Write("wrong.toml", site("not-the-pw")), dir_ / "state-wrong"), dir_ / "wrong.log");
    ASSERT_TRUE(WaitFor([&] { return wrong.Log().find("refused") != std::string::npos; }, 30)) << wrong.Log();
    EXPECT_EQ(wrong.Kill(SIGTERM), 0);
    EXPECT_EQ(wrong.Log().find("not-the-pw"), std::string::npos);
    // The right one over TLS: values arrive.
    Process serve(Serve(Write("tls.toml", site("pw-Secret-7")), dir_ / "state"), dir_ / "serve.log");
    ASSERT_TRUE(WaitFor([&] { return !sub.On("zqvomc/t7/012/V012A1").empty(); }, 60)) << serve.Log() << broker.Log();
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
    EXPECT_EQ(serve.Log().find("pw-Secret-7"), std::string::npos);
}

TEST_F(Gateway, CheckConfigNamesTheLineOfEachError) {
    // A baud rate above the driver's 16-bit field is refused, not cut to another rate.
    const fs::path bad = Write("bad.toml", "site = \"s\"\n[broker]\nport = 0\n\n[[line]]\nname = \"a\"\nport = \"ttyUSB0\"\n"
                                           "baud = 115200\n"
                                           "  [[line.station]]\n  number = 1000\n  [[line.station]]\n  number = 3\n"
                                           "  history = [7]\n  secret = 1\n");
    Process check({ZQVOMC_PATH, "serve", "--check-config", bad.string()}, dir_ / "check.log");
    EXPECT_EQ(check.Wait(30), 64);
    const std::string log = check.Log();
    EXPECT_NE(log.find("bad.toml:3: port must be"), std::string::npos) << log;
    EXPECT_NE(log.find("bad.toml:8: baud must be"), std::string::npos) << log;
    EXPECT_NE(log.find("bad.toml:10: number must be"), std::string::npos) << log;
    EXPECT_NE(log.find("bad.toml:13: history buffers"), std::string::npos) << log;
    EXPECT_NE(log.find("bad.toml:14: unknown key \"secret\""), std::string::npos) << log;
    // A rate the port cannot be set to is named too (the line would never open).
    const fs::path rate = Write("rate.toml", Config("s", 1883, SerialLine("a", "ttyUSB0", "baud = 1234\n" + StationConfig(3))));
    Process rateCheck({ZQVOMC_PATH, "serve", "--check-config", rate.string()}, dir_ / "rate.log");
    EXPECT_EQ(rateCheck.Wait(30), 64);
    EXPECT_NE(rateCheck.Log().find("rate.toml:10: baud must be a standard rate"), std::string::npos) << rateCheck.Log();
    const fs::path good = Write("good.toml", Config("s", 1883, SerialLine("a", "ttyUSB0", StationConfig(3))));
    Process ok({ZQVOMC_PATH, "serve", "--check-config", good.string()}, dir_ / "ok.log");
    EXPECT_EQ(ok.Wait(30), 0) << ok.Log();
    EXPECT_NE(ok.Log().find("good.toml: ok, site s, 1 line, 1 station\n"), std::string::npos) << ok.Log();
}

// A device named as the config or as one of its secret files is refused,
// never read until memory runs out.
TEST_F(Gateway, CheckConfigRefusesADeviceAsTheConfigOrASecretFile) {
    Process device({ZQVOMC_PATH, "serve", "--check-config", "/dev/zero"}, dir_ / "device.log");
    EXPECT_EQ(device.Wait(30), 64) << device.Log();
    const fs::path secrets = Write("secrets.toml", "site = \"s\"\n[broker]\npassword_file = \"/dev/zero\"\n"
                                                   "[http]\ntoken_file = \"/dev/zero\"\n\n[[line]]\nname = \"a\"\n"
                                                   "port = \"ttyUSB0\"\n  [[line.station]]\n  number = 3\n");
    Process check({ZQVOMC_PATH, "serve", "--check-config", secrets.string()}, dir_ / "secrets.log");
    EXPECT_EQ(check.Wait(30), 64) << check.Log();
    const std::string log = check.Log();
    EXPECT_NE(log.find("secrets.toml:3: cannot read the broker's password_file"), std::string::npos) << log;
    EXPECT_NE(log.find("secrets.toml:5: cannot read the http token_file"), std::string::npos) << log;
}

// The zone is checked where the config is, in the forms of --station-tz,
// and a store filled in one zone is not read on in another: its times would
// move and every buffer be stored again.
TEST_F(Gateway, TimezoneIsCheckedAndKeptWithTheStore) {
    struct Case {
        const char* zone;
        const char* says;  // nullptr: taken
    };
    for (const Case c : {Case{"UTC+01:00", nullptr}, Case{"<+01>-1", nullptr}, Case{"Europe/Berlin", nullptr},
                         Case{"Europe/Berln", "unknown time zone"}, Case{"<+01>1", "the name says UTC+01:00"},
                         Case{"", "no zone given"}}) {
        SCOPED_TRACE(c.zone);
        std::string text = Config("s", 1883, SerialLine("a", "ttyUSB0", StationConfig(3)));
        text.replace(text.find("timezone = \"UTC\""), 16, std::string("timezone = \"") + c.zone + "\"");
        const fs::path file = Write("zone.toml", text);
        Process check({ZQVOMC_PATH, "serve", "--check-config", file.string()}, dir_ / "zone.log");
        EXPECT_EQ(check.Wait(30), c.says == nullptr ? 0 : 64) << check.Log();
        if (c.says != nullptr) EXPECT_NE(check.Log().find(std::string("zone.toml:2: timezone")), std::string::npos) << check.Log();
        if (c.says != nullptr) EXPECT_NE(check.Log().find(c.says), std::string::npos) << check.Log();
        fs::remove(dir_ / "zone.log");
    }

    Broker broker(dir_);
    SimStation station(dir_, 12, 10, LinkName(9));
    const std::string text = Config("tz", broker.port(), SerialLine("north", station.link(), StationConfig(12)));
    Process first(Serve(Write("utc.toml", text), dir_ / "state"), dir_ / "first.log");
    const fs::path db = dir_ / "state" / "zqvomc.db";
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(db, "V012A1") == 10; }, 60)) << first.Log();
    EXPECT_EQ(first.Kill(SIGTERM), 0);
    std::string moved = text;
    moved.replace(moved.find("timezone = \"UTC\""), 16, "timezone = \"UTC+01:00\"");
    Process second(Serve(Write("moved.toml", moved), dir_ / "state"), dir_ / "second.log");
    EXPECT_EQ(second.Wait(30), 64);
    EXPECT_NE(second.Log().find("converted in UTC0, and the config now says <+0100>-01:00"), std::string::npos)
        << second.Log();
    EXPECT_EQ(HistoryRows(db, "V012A1"), 10);
    // The same zone in another spelling is the same zone.
    Process third(Serve(Write("same.toml", text.substr(0, text.find("timezone")) + "timezone = \"<+00>0\"" +
                                               text.substr(text.find("\n", text.find("timezone")))),
                        dir_ / "state"),
                  dir_ / "third.log");
    ASSERT_TRUE(WaitFor([&] { return third.Log().find("history !H012B1") != std::string::npos; }, 60)) << third.Log();
    EXPECT_EQ(third.Kill(SIGTERM), 0);
    EXPECT_EQ(HistoryRows(db, "V012A1"), 10);
}

// A dashboard that publishes its requests with the retain flag: the broker
// hands them to serve again at every connect. They are never run (said once
// in the log); a request sent now still is.
TEST_F(Gateway, RetainedSetAndGetAreIgnored) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-retained");
    const std::string base = "zqvomc/t10/012/";
    // Published (and seen back) before serve runs: they wait on the broker.
    ASSERT_TRUE(WaitFor([&] {
        sub.Publish(base + "C012A3H/set", "33", true);
        sub.Publish(base + "C012A3H/get", "now", true);
        return !sub.On(base + "C012A3H/set").empty() && !sub.On(base + "C012A3H/get").empty();
    }, 20));
    SimStation station(dir_, 12, 10, LinkName(10));
    const fs::path config = Write("site.toml", Config("t10", broker.port(),
                                  SerialLine("north", station.link(), StationConfig(12, "  writable = [\"C012A3H\"]\n"))));
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "V012A1").empty(); }, 60)) << serve.Log();
    sub.Publish(base + "C012A3H/get", "");
    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "C012A3H/result").empty(); }, 30)) << serve.Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a result of the retained ones would be here by now
    const auto results = sub.On(base + "C012A3H/result");
    ASSERT_EQ(results.size(), 1u) << serve.Log();
    const Json result = Json::parse(results.front().payload);
    EXPECT_EQ(result["action"], "get");
    EXPECT_NE(result["value"], "33");
    const std::string log = serve.Log();
    const auto said = log.find("ignored a retained");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("ignored a retained", said + 1), std::string::npos) << log;
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

// One HTTP request on loopback: the status and the body (status 0: no
// answer within 10 s).
std::pair<int, std::string> HttpRequest(int port, const std::string& method, const std::string& path,
                                        const std::string& extra = "", const std::string& body = "") {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(s);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return {0, answer};
    const auto bodyAt = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)), bodyAt == std::string::npos ? "" : answer.substr(bodyAt + 4)};
}

// Writes behind a long history retrieval: one from the broker that could not
// start within write_timeout is refused and never made later; one over HTTP
// gets 504; /metrics answers all the while.
TEST_F(Gateway, WritesBehindALongRetrievalAreRefusedAndMetricsAnswer) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-late");
    SimStation station(dir_, 12, 3000, LinkName(13), {"--pace", "--baud", "115200"});
    const int http = FreeLoopbackPort();
    std::string text = Config("t13", broker.port(),
                              "[http]\nport = " + std::to_string(http) + "\nwrites = true\ntoken = \"a-token-of-16-chars\"\n" +
                                  SerialLine("north", station.link(), StationConfig(12, "  writable = [\"C012A3H\"]\n")));
    text.insert(text.find("[broker]"), "write_timeout = 1\n");
    const fs::path config = Write("site.toml", text);
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    const std::string base = "zqvomc/t13/012/";
    auto retrieving = [&] {
        const auto [status, body] = HttpRequest(http, "GET", "/metrics");
        return status == 200 && body.find("zqvomc_line_retrieval_in_progress{line=\"north\"} 1") != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(retrieving, 60)) << serve.Log();
    sub.Publish(base + "C012A3H/set", "33");
    std::pair<int, std::string> written;
    std::thread writer([&] {
        written = HttpRequest(http, "POST", "/api/gates/C012A3H", "Authorization: Bearer a-token-of-16-chars\r\n", "34");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto metrics = HttpRequest(http, "GET", "/metrics");
    EXPECT_EQ(metrics.first, 200);
    writer.join();
    EXPECT_EQ(written.first, 504) << written.second;
    EXPECT_TRUE(retrieving()) << "the retrieval ended too soon for this test";
    ASSERT_TRUE(WaitFor([&] { return !sub.On(base + "C012A3H/result").empty(); }, 120)) << serve.Log();
    const Json late = Json::parse(sub.On(base + "C012A3H/result").front().payload);
    EXPECT_EQ(late["ok"], false) << late;
    EXPECT_NE(late.value("error", "").find("busy"), std::string::npos) << late;
    sub.Publish(base + "C012A3H/get", "");
    ASSERT_TRUE(WaitFor([&] { return sub.On(base + "C012A3H/result").size() >= 2; }, 60)) << serve.Log();
    const Json now = Json::parse(sub.On(base + "C012A3H/result").back().payload);
    EXPECT_EQ(now["action"], "get");
    EXPECT_NE(now["value"], "33");
    EXPECT_NE(now["value"], "34");
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

// Gets beyond a station's queue while its line is busy: each answered on
// .../result at once with "queue full", the queued ones once the line is free.
TEST_F(Gateway, GetsBeyondAFullQueueAreAnsweredOnResult) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-full");
    SimStation station(dir_, 12, 3000, LinkName(14), {"--pace", "--baud", "115200"});
    const int http = FreeLoopbackPort();
    const fs::path config = Write("site.toml", Config("t14", broker.port(),
                                                      "[http]\nport = " + std::to_string(http) + "\n" +
                                                          SerialLine("north", station.link(), StationConfig(12, ""))));
    Process serve(Serve(config, dir_ / "state"), dir_ / "serve.log");
    const std::string base = "zqvomc/t14/012/";
    ASSERT_TRUE(WaitFor([&] {
        const auto [status, body] = HttpRequest(http, "GET", "/metrics");
        return status == 200 && body.find("zqvomc_line_retrieval_in_progress{line=\"north\"} 1") != std::string::npos;
    }, 60)) << serve.Log();
    constexpr std::size_t kGets = 70;
    for (std::size_t i = 0; i < kGets; ++i) sub.Publish(base + "V012A1/get", "");
    ASSERT_TRUE(WaitFor([&] { return sub.On(base + "V012A1/result").size() == kGets; }, 120))
        << sub.On(base + "V012A1/result").size() << " answers\n" << serve.Log();
    std::size_t full = 0;
    for (const auto& m : sub.On(base + "V012A1/result")) {
        const Json r = Json::parse(m.payload);
        if (r["ok"] == false && r["error"] == "queue full") ++full;
        else EXPECT_EQ(r["ok"], true) << r;
    }
    EXPECT_EQ(full, kGets - 64);
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
}

// A start that fails after the broker connection is up (the HTTP port is
// taken) while requests arrive: refused naming the port, and torn down with
// nothing running into freed memory (run it in the AddressSanitizer build).
TEST_F(Gateway, StartThatFailsWithRequestsArrivingEndsCleanly) {
    Broker broker(dir_);
    Subscriber sub(broker.port(), "t-fail");
    const std::string base = "zqvomc/t11/012/";
    ASSERT_TRUE(WaitFor([&] {
        sub.Publish(base + "V012A1/get", "retained", true);
        return !sub.On(base + "V012A1/get").empty();
    }, 20));
    const int taken = FreeLoopbackPort();
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(taken));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    SimStation station(dir_, 12, 10, LinkName(11));
    const fs::path config = Write("site.toml", Config("t11", broker.port(),
                                  "[http]\nport = " + std::to_string(taken) + "\n" +
                                      SerialLine("north", station.link(), StationConfig(12))));
    // Reads asked for all along, so that some arrive while the start fails.
    std::atomic<bool> asking{true};
    std::thread ask([&] {
        while (asking) {
            sub.Publish(base + "V012A1/get", "");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int round = 0; round < 3; ++round) {
        Process serve(Serve(config, dir_ / "state"), dir_ / ("serve" + std::to_string(round) + ".log"));
        EXPECT_EQ(serve.Wait(60), 1) << serve.Log();
        const std::string log = serve.Log();
        EXPECT_NE(log.find("127.0.0.1:" + std::to_string(taken) + ": the port is in use"), std::string::npos) << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    }
    asking = false;
    ask.join();
    close(holder);
}

// Under the usual umask 022 the state folder and what serve writes in it
// are for its owner alone, also where an earlier run left them readable.
TEST_F(Gateway, StateFolderIsPrivateWhateverTheUmask) {
    Broker broker(dir_);
    SimStation station(dir_, 12, 10, LinkName(12));
    const fs::path state = dir_ / "state";
    fs::create_directories(state);
    fs::permissions(state, fs::perms(0755));
    std::ofstream(state / "zqvOMC01.int") << "012PASSWORD=OMC26\n";
    fs::permissions(state / "zqvOMC01.int", fs::perms(0644));
    const fs::path config = Write("site.toml", Config("t12", broker.port(), SerialLine("north", station.link(), StationConfig(12))));
    const mode_t old = umask(022);
    Process serve(Serve(config, state), dir_ / "serve.log");
    umask(old);
    ASSERT_TRUE(WaitFor([&] { return serve.Log().find("serving site") != std::string::npos; }, 60)) << serve.Log();
    auto mode = [](const fs::path& p) {
        struct stat info {};
        return stat(p.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(state), 0700);
    for (const char* name : {"zqvOMC01.int", "zqvomc.db", "zqvomc.lock"}) EXPECT_EQ(mode(state / name), 0600) << name;
    EXPECT_EQ(serve.Kill(SIGTERM), 0);
    for (const auto& entry : fs::directory_iterator(state)) EXPECT_EQ(mode(entry.path()), 0600) << entry.path();
}

// A password or token file others can read is refused, with the mode to set.
TEST_F(Gateway, SecretFilesOthersCanReadAreRefused) {
    for (const char* key : {"password_file", "token_file"}) {
        const fs::path secret = Write(std::string(key) + ".txt", "a-secret-of-some-length\n");
        fs::permissions(secret, fs::perms(0644));
        const std::string table = std::string(key) == "token_file" ? "[http]\n" : "[broker]\n";
        const fs::path config = Write("secret.toml", "site = \"s\"\n" + table + key + " = \"" + secret.string() +
                                                         "\"\n\n" + SerialLine("a", "ttyUSB0", StationConfig(3)));
        Process check({ZQVOMC_PATH, "serve", "--check-config", config.string()}, dir_ / (std::string(key) + ".log"));
        EXPECT_EQ(check.Wait(30), 64) << check.Log();
        EXPECT_NE(check.Log().find("mode 0644): chmod 600"), std::string::npos) << check.Log();
        fs::permissions(secret, fs::perms(0600));
        Process ok({ZQVOMC_PATH, "serve", "--check-config", config.string()}, dir_ / (std::string(key) + "-ok.log"));
        EXPECT_EQ(ok.Wait(30), 0) << ok.Log();
    }
}

// serve --demo removes its temporary folder (the password file in it) on
// every way out but SIGKILL: the time up, SIGTERM, a start that fails.
TEST_F(Gateway, DemoRemovesItsFolderOnEveryExit) {
    auto folderOf = [](const std::string& log) {
        const auto at = log.find("/tmp/zqvomc-demo-");
        return at == std::string::npos ? fs::path() : fs::path(log.substr(at, 23));
    };
    struct Case {
        std::vector<std::string> extra;
        int signal;  // 0: none
        int code;
    };
    const Case cases[] = {
        {{"--run-for", "3"}, 0, 0},
        {{}, SIGTERM, 0},
        {{"--driver", (dir_ / "no-such-driver.so").string()}, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{ZQVOMC_PATH, "serve", "--demo"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Process demo(args, dir_ / ("demo" + std::to_string(n++) + ".log"));
        ASSERT_TRUE(WaitFor([&] { return !folderOf(demo.Log()).empty(); }, 30)) << demo.Log();
        const fs::path folder = folderOf(demo.Log());
        if (c.signal != 0) {
            ASSERT_TRUE(WaitFor([&] { return demo.Log().find("serving site") != std::string::npos; }, 60)) << demo.Log();
            EXPECT_EQ(demo.Kill(c.signal), c.code) << demo.Log();
        } else {
            EXPECT_EQ(demo.Wait(60), c.code) << demo.Log();
        }
        EXPECT_FALSE(fs::exists(folder)) << folder << "\n" << demo.Log();
    }
}

}  // namespace
