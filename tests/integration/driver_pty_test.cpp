// The driver on a real pseudo-terminal, served by the station simulator:
// load, requests, warm start, line control, silence, and history retrieval
// end to end, also for several stations polled in a random order.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "gate_io.h"
#include "host_log.h"
#include "link/transport.h"
#include "omcsim.h"
#include "runner.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "zqvmmsim.h"
#include "zqvomc/zqvomc.h"

namespace {

using zqvtest::LogLine;

// A small station: two value channels, history in buffer 1 (a station
// always has its four buffers).
constexpr char kStation[] = R"(name "PTY TEST"
address 12
password OMC26
channel A1    12.5   0      NS    0.0    100.0  2    0.0  100.0
channel A2    47.25  1      AS    0.0    100.0  2    0.0  100.0
buffer 1 RP 0
  columns A1:1 A2:10
  log-interval 900
  generate 40
buffer 2 RQ 0
  columns A1:1
buffer 3 RR
  columns A1:1
buffer 4 RS
  columns A1:1
)";

// Another station on another line, logging other channels in buffer 1.
constexpr char kOtherStation[] = R"(name "OTHER"
address 13
password OMC26
channel B7    1.0   0      AR    0.0    100.0  2    0.0  100.0
buffer 1 RP 0
  columns B7:1
  log-interval 600
  generate 25
buffer 2 RQ 0
  columns B7:1
buffer 3 RR
  columns B7:1
buffer 4 RS
  columns B7:1
)";

std::string ShortName(const std::string& path) {
    // Port names hold 11 characters: "pts/N" is looked up under /dev.
    return path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
}

// A request of instance ZQV 1 on `context`.
int32_t RequestOn(zqv::DriverContext* context, int32_t code, void* argument) {
    ZqvRequest request{};
    request.context = context;
    request.requestCode = code;
    request.zqvNumber = 1;
    request.argument = argument;
    return ZqvMain(&request);
}

// A load on the pseudo-terminal `port` at 9600 8N1.
int32_t LoadOn(zqv::DriverContext* context, const std::string& port) {
    LoadParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", ShortName(port).c_str());
    params.lineFlag = 1;
    params.baudRate = 9600;
    params.dataBits = 8;
    return RequestOn(context, ZQV_REQ_LOAD, &params);
}

class DriverOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        zqvtest::ResetHost();
        station_ = MakeStation(kStation);
        runner_ = omcsim::LineRunner::OpenPty(station_, {});
        runner_->Start();
        context_ = std::make_unique<zqv::DriverContext>();
        dir_.Write("zqvOMC01.int", "IFG=50\nCOMM_TIMEOUT=1\n001PASSWORD=OMC26\n012PASSWORD=OMC26\n013PASSWORD=OMC26\n");
    }
    void TearDown() override {
        Request(ZQV_REQ_CLOSE_LINE, nullptr);
        for (auto& r : others_) r->Stop();
        runner_->Stop();
    }

    static std::shared_ptr<omcsim::Station> MakeStation(const char* text) {
        return std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(text, std::time(nullptr) - 86400));
    }

    int32_t Request(int32_t code, void* argument) { return RequestOn(context_.get(), code, argument); }
    int32_t Load(const std::string& port) { return LoadOn(context_.get(), port); }

    int32_t Read(const char* address, int32_t station, int32_t kind, int32_t dataType = ZQV_TYPE_REAL) {
        std::memset(value_, 0, sizeof value_);
        TagIoDescriptor io = zqvtest::MakeGate(address, station, kind, dataType, value_);
        return Request(ZQV_REQ_READ, &io);
    }

    float ValueFloat() const { return zqvtest::AreaFloat(value_); }

    zqvtest::TempWorkDir dir_;
    std::shared_ptr<omcsim::Station> station_;
    std::unique_ptr<omcsim::LineRunner> runner_;
    std::vector<std::unique_ptr<omcsim::LineRunner>> others_;
    std::unique_ptr<zqv::DriverContext> context_;
    unsigned char value_[128] = {};
};

TEST_F(DriverOnPty, LoadsReadsAndWarmStarts) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    ASSERT_EQ(Read("V012A1", 12, VK_ACTUAL_VALUE), 0);
    EXPECT_EQ(ValueFloat(), 12.5f);
    const auto commands = station_->Commands();
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(commands[0], "^C");
    EXPECT_EQ(commands[1], "*INEC 0");
    EXPECT_EQ(commands[2], "*SYTE ");
    EXPECT_EQ(commands[3], "*ENSY OMC26");
    EXPECT_EQ(commands[4], "*ACVA A1");

    WarmStartParams warm{12};
    EXPECT_EQ(Request(ZQV_REQ_WARM_START, &warm), 0);
    EXPECT_EQ(context_->sessionOpen[12], 0u);
    ASSERT_EQ(Read("V012A2", 12, VK_ACTUAL_VALUE), 0);  // logs in again
    EXPECT_EQ(ValueFloat(), 47.25f);
    EXPECT_EQ(station_->Commands().back(), "*ACVA A2");
}

TEST_F(DriverOnPty, CloseReopenAndChangeOfParameters) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_EQ(Read("V012A1", 12, VK_ACTUAL_VALUE), 2);  // no line: no answer
    EXPECT_EQ(Request(ZQV_REQ_REOPEN_LINE, nullptr), 0);
    context_->sessionOpen[12] = 0;
    EXPECT_EQ(Read("V012A1", 12, VK_ACTUAL_VALUE), 0);

    // The same port with other settings: closed and opened again.
    ChangeParams same{};
    std::snprintf(same.portName, sizeof same.portName, "%s", ShortName(runner_->SlavePath()).c_str());
    same.timeout = 50;
    same.baudRate = 19200;
    same.dataBits = 8;
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &same), 0);
    EXPECT_EQ(context_->commTimeout, 50);
    EXPECT_EQ(Read("V012A2", 12, VK_ACTUAL_VALUE), 0);

    // A device that does not exist.
    ChangeParams missing{};
    std::snprintf(missing.portName, sizeof missing.portName, "nosuchtty");
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &missing), 2);
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: ChangeZqvParams() open new COM port failed");
}

TEST_F(DriverOnPty, PortHeldByOneInstanceIsRefusedToAnother) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    zqv::DriverContext second{};
    LoadParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", ShortName(runner_->SlavePath()).c_str());
    params.lineFlag = 1;
    params.baudRate = 9600;
    params.dataBits = 8;
    ZqvRequest request{};
    request.context = &second;
    request.requestCode = ZQV_REQ_LOAD;
    request.zqvNumber = 1;
    request.argument = &params;
    EXPECT_EQ(ZqvMain(&request), 2);
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: Fail to open " + ShortName(runner_->SlavePath()));
}

// Descriptors of the process open on /dev/null.
int NullDescriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == "/dev/null") ++n;
    }
    return n;
}

// A load over an open port gives that port up first: on real devices, the
// port of the earlier load is free for any opener, and no descriptor stays
// behind, however often the host loads.
TEST_F(DriverOnPty, LoadOverAnOpenPortGivesItUp) {
    others_.push_back(omcsim::LineRunner::OpenPty(MakeStation(kOtherStation), {}));
    others_.back()->Start();
    const std::string first = runner_->SlavePath();
    const std::string second = others_.back()->SlavePath();
    zqv::DriverContext other{};
    auto loadOther = [&](const std::string& port) {
        const int32_t loaded = LoadOn(&other, port);
        EXPECT_EQ(RequestOn(&other, ZQV_REQ_CLOSE_LINE, nullptr), 0);
        return loaded;
    };

    ASSERT_EQ(Load(first), 0);
    ASSERT_EQ(Load(second), 0);
    EXPECT_EQ(loadOther(first), 0) << "the first port is still held";
    // The close request closes the port the instance holds now.
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_EQ(loadOther(second), 0) << "the second port is still held";
    // Loaded on the first port again, the instance talks to its station.
    ASSERT_EQ(Load(first), 0);
    EXPECT_EQ(Read("V012A1", 12, VK_ACTUAL_VALUE), 0);
    EXPECT_EQ(ValueFloat(), 12.5f);
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);

    // A device that admits many openers: three loads hold one descriptor.
    const int before = NullDescriptors();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Load("NUL"), 0);
    EXPECT_EQ(NullDescriptors(), before + 1);
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_EQ(NullDescriptors(), before);
}

TEST_F(DriverOnPty, SilentStationEndsTheFrameAfterTheReadTimeout) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    (void)zqv::SetReadTimeout(context_->portHandle, 20);  // 0.2 s
    char buffer[zqv::kResponseBufferSize];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(zqv::ReceiveFrame(context_.get(), buffer, 12), zqv::LinkResult::kHardFailure);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: Failed to read character from Slave 1"}));
}

#ifdef ZQV_OMC_SIM_PATH
// The omc-sim program as a person starts it: it prints the pseudo-terminal's
// path, and the driver loads on it and talks to the station behind it.
TEST(OmcSimProgram, DriverLoadsOnThePrintedPtyAndReads) {
    zqvtest::ResetHost();
    zqvtest::TempWorkDir dir;
    dir.Write("zqvOMC01.int", "IFG=50\nCOMM_TIMEOUT=1\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = ZQV_OMC_SIM_PATH;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string path;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') path += c;
    close(out[0]);
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;

    auto context = std::make_unique<zqv::DriverContext>();
    EXPECT_EQ(LoadOn(context.get(), path), 0);
    float value = 0;
    TagIoDescriptor io{};
    io.address = "V012A2";
    io.station = 12;
    io.varKind = VK_ACTUAL_VALUE;
    io.dataType = ZQV_TYPE_REAL;
    io.valueBits = 32;
    io.value = &value;
    EXPECT_EQ(RequestOn(context.get(), ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(value, 47.25f);  // channel A2 of the built-in station
    EXPECT_EQ(RequestOn(context.get(), ZQV_REQ_CLOSE_LINE, nullptr), 0);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}
#endif

// ---- history end to end ----

class HistoryOnPty : public DriverOnPty {
protected:
    void SetUp() override {
        DriverOnPty::SetUp();
        for (const char* gate : {"V012A1", "V012A2", "H012A2MIN", "H012A2MAX", "V013B7"}) {
            QelSim_DefineGate(1, gate, ZQV_TYPE_REAL);
        }
    }

    int32_t Retrieve(int station) {
        char address[16];
        std::snprintf(address, sizeof address, "!H%.3dB1", station);
        context_->sessionOpen[station] = 1;  // the station simulator accepts commands without a login
        return Read(address, station, VK_HISTORY_READ, ZQV_TYPE_COMMAND);
    }

    // The gate's force-log entries: (time, value).
    static std::vector<std::pair<int32_t, double>> Entries(const char* gate) {
        int32_t id = 0;
        std::vector<std::pair<int32_t, double>> entries;
        if (QelSim_FindGate(1, gate, &id) == 0) return entries;
        for (int32_t i = 0; i < QelSim_LogEntryCount(id); ++i) {
            double value = 0;
            int32_t time = 0;
            QelSim_GetLogEntry(id, i, &value, &time);
            entries.emplace_back(time, value);
        }
        return entries;
    }

    // Every record the station logged, as (time, quantity q) pairs.
    static std::vector<std::pair<int32_t, double>> Logged(const omcsim::Station& station, std::size_t q) {
        std::vector<std::pair<int32_t, double>> records;
        const auto buffer = station.Buffer(1);
        for (const auto& r : buffer->records) {
            records.emplace_back(static_cast<int32_t>(r.time), static_cast<double>(static_cast<float>(r.values[q])));
        }
        return records;
    }

    static std::vector<std::string> HistoryCommands(const omcsim::Station& station) {
        std::vector<std::string> out;
        for (const auto& c : station.Commands()) {
            if (c.rfind("*PRHE", 0) == 0 || c.rfind("*GERA", 0) == 0 || c.rfind("*PRDA", 0) == 0) out.push_back(c);
        }
        return out;
    }
};

TEST_F(HistoryOnPty, FirstReadThenIncrementalReadsStoreEveryRecordOnce) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    ASSERT_EQ(Retrieve(12), 0);
    const auto first = HistoryCommands(*station_);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0], "*PRHE 1");
    EXPECT_EQ(first[3], "*PRHE 4");
    EXPECT_EQ(first[4], "*GERA 1");
    EXPECT_EQ(first[5].rfind("*PRDA 1,", 0), 0u);
    EXPECT_EQ(Entries("V012A1"), Logged(*station_, 0));  // value, time stamp, order: all 40
    EXPECT_EQ(Entries("H012A2MAX").size(), 40u);

    // Nothing new: the range only.
    ASSERT_EQ(Retrieve(12), 0);
    EXPECT_EQ(HistoryCommands(*station_).back(), "*GERA 1");

    // The station logs more; the next read fetches only those.
    ASSERT_TRUE(station_->LogRecords(1, 7));
    ASSERT_EQ(Retrieve(12), 0);
    EXPECT_EQ(HistoryCommands(*station_).back().rfind("*PRDA 1,", 0), 0u);
    EXPECT_EQ(Entries("V012A1"), Logged(*station_, 0));  // 47 records, none twice
}

TEST_F(HistoryOnPty, DamagedFrameIsFollowedByACleanResend) {
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    omcsim::Fault fault = omcsim::ParseFault("crc@*PRDA#3");
    station_->QueueFault(fault);
    ASSERT_EQ(Retrieve(12), 0);
    const auto texts = zqvtest::LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Bad frame: ", 0) == 0; }));
    auto commands = HistoryCommands(*station_);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("*PRDA", 0) == 0; }), 2);
    // Every record is there once, in the order logged: the resend stores
    // only what the damaged answer did not.
    EXPECT_EQ(Entries("V012A1"), Logged(*station_, 0));
}

TEST_F(HistoryOnPty, TwoStationsAlternatingOnOneBufferKeepTheirOwnChannels) {
    auto other = MakeStation(kOtherStation);
    others_.push_back(omcsim::LineRunner::OpenPty(other, {}));
    others_.back()->Start();
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    auto moveTo = [&](const std::string& path) {
        ChangeParams params{};
        std::snprintf(params.portName, sizeof params.portName, "%s", ShortName(path).c_str());
        return Request(ZQV_REQ_CHANGE_PARAMS, &params);
    };
    ASSERT_EQ(Retrieve(12), 0);
    ASSERT_EQ(moveTo(others_.back()->SlavePath()), 0);
    ASSERT_EQ(Retrieve(13), 0);
    ASSERT_TRUE(station_->LogRecords(1, 3));
    ASSERT_EQ(moveTo(runner_->SlavePath()), 0);
    ASSERT_EQ(Retrieve(12), 0);

    EXPECT_EQ(Entries("V013B7"), Logged(*other, 0));
    // Station 12 reads on from its own position: nothing missing, nothing twice.
    EXPECT_EQ(Entries("V012A1"), Logged(*station_, 0));
    const auto texts = zqvtest::LogTexts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.find("not found in Database") != std::string::npos; }));
}

// ---- several stations polled in a random order ----

// A station whose four buffers log channels <letter>1 and <letter>2 from
// `start`, `interval` seconds apart. An answer that does not start at the
// buffer's first position carries a date record only where the date changes,
// so records before it take the date that the station's last read met.
std::string PolledStationText(int number, char letter, const char* start, int interval) {
    const std::string one = std::string(1, letter) + "1";
    const std::string two = std::string(1, letter) + "2";
    std::string text = "name \"POLLED\"\naddress " + std::to_string(number) + "\npassword OMC26\n";
    text += "channel " + one + " 12.5 0 NS 0.0 100.0 2 0.0 100.0\n";
    text += "channel " + two + " 47.25 1 AS 0.0 100.0 2 0.0 100.0\n";
    const char* const buffers[] = {"1 RP 0", "2 RQ 0", "3 RR", "4 RS"};
    const std::string columns[] = {one + ":1", two + ":8", one + ":1 " + two + ":1", one + ":1 " + two + ":1"};
    for (int b = 0; b < 4; ++b) {
        text += std::string("buffer ") + buffers[b] + "\n  columns " + columns[b] + "\n  log-interval " +
                std::to_string(interval * (b + 1)) + "\n  date-first off\n  generate 5 " + start + "\n";
    }
    return text;
}

class SeveralStationsPolled : public HistoryOnPty {
protected:
    // The gates a station's buffers fill, with the letter of its channels.
    static std::vector<std::string> GatesOf(int station, char letter) {
        char number[16];
        std::snprintf(number, sizeof number, "%.3d", station);
        const std::string s = number;
        const std::string l(1, letter);
        return {"V" + s + l + "1", "H" + s + l + "2MAX", "E" + s + l + "1", "E" + s + l + "2",
                "X" + s + l + "1", "X" + s + l + "2"};
    }
    static void DefineGates(int station, char letter) {
        for (const std::string& gate : GatesOf(station, letter)) {
            QelSim_DefineGate(1, gate.c_str(), gate[0] == 'E' || gate[0] == 'X' ? ZQV_TYPE_INT0 : ZQV_TYPE_REAL);
        }
    }

    // Every record the station holds, as the host's log of each gate must
    // show it: once, in order, at the record's own time.
    static std::map<std::string, std::vector<std::pair<int32_t, double>>> Expected(const omcsim::Station& model,
                                                                                   int station, char letter) {
        std::map<std::string, std::vector<std::pair<int32_t, double>>> out;
        for (const std::string& gate : GatesOf(station, letter)) out[gate];
        char gate[32];
        for (int b = 1; b <= 4; ++b) {
            const auto buffer = model.Buffer(b);
            for (const auto& r : buffer->records) {
                const auto time = static_cast<int32_t>(r.time);
                if (b == 1) std::snprintf(gate, sizeof gate, "V%.3d%c1", station, letter);
                if (b == 2) std::snprintf(gate, sizeof gate, "H%.3d%c2MAX", station, letter);
                if (b >= 3) std::snprintf(gate, sizeof gate, "%c%.3d%s", b == 3 ? 'E' : 'X', station, r.channel.c_str());
                const double value = buffer->IsValueBuffer() ? static_cast<double>(static_cast<float>(r.values[0]))
                                                             : static_cast<double>(static_cast<int16_t>(r.event));
                out[gate].emplace_back(time, value);
            }
        }
        return out;
    }

    int32_t Retrieve(int station, int buffer, bool modem) {
        char address[32];
        std::snprintf(address, sizeof address, "!H%.3dB%d", station, buffer);
        if (!modem) context_->sessionOpen[station] = 1;  // the station simulator accepts commands without a login
        return Read(address, station, VK_HISTORY_READ, ZQV_TYPE_COMMAND);
    }

    // Polls the stations' buffers in a random order while the stations log
    // new records. After a (station, buffer)'s first read, a retrieval sends
    // no other header block than the buffer's and reads only from where that
    // station's last retrieval of the buffer ended.
    void PollInRandomOrder(const std::vector<int>& stations, const std::function<omcsim::Station&(int)>& model,
                           bool modem, int polls) {
        omcsim::Random rng(2650);
        std::map<std::pair<int, int>, uint64_t> readTo;  // the buffer's end at the station's last retrieval
        int incremental = 0;
        for (int n = 0; n < polls + 4 * static_cast<int>(stations.size()); ++n) {
            // The random polls, then each (station, buffer) once more.
            const bool last = n >= polls;
            const int station = last ? stations[static_cast<std::size_t>(n - polls) / 4]
                                     : stations[rng.Below(stations.size())];
            const int buffer = last ? 1 + (n - polls) % 4 : 1 + static_cast<int>(rng.Below(4));
            omcsim::Station& m = model(station);
            if (!last && rng.Below(2) == 0) ASSERT_TRUE(m.LogRecords(buffer, 1 + rng.Below(3)));
            const std::size_t before = HistoryCommands(m).size();
            ASSERT_EQ(Retrieve(station, buffer, modem), 0) << "poll " << n << ", station " << station << " buffer " << buffer;
            const auto all = HistoryCommands(m);
            const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            const auto known = readTo.find({station, buffer});
            if (known != readTo.end()) {
                ++incremental;
                const std::string b = std::to_string(buffer);
                for (const std::string& c : sent) {
                    SCOPED_TRACE("poll " + std::to_string(n) + ", station " + std::to_string(station) + ": " + c);
                    if (c.rfind("*PRHE", 0) == 0) EXPECT_EQ(c, "*PRHE " + b);
                    if (c.rfind("*PRDA", 0) == 0) {
                        EXPECT_EQ(c.rfind("*PRDA " + b + ",", 0), 0u);
                        EXPECT_EQ(std::strtoull(c.c_str() + 8, nullptr, 16), known->second);
                    }
                }
                EXPECT_LE(sent.size(), 3u);
            }
            readTo[{station, buffer}] = m.Buffer(buffer)->End();
        }
        EXPECT_GT(incremental, polls / 2);
    }
};

// Several station numbers on one line: the station on it answers for each,
// and each station number's gates get every record once.
TEST_F(SeveralStationsPolled, StationNumbersOnOneLineEachReadOnFromTheirOwnPosition) {
    station_ = MakeStation(PolledStationText(12, 'A', "26/01/05 00:00:00", 7200).c_str());
    runner_->Stop();
    runner_ = omcsim::LineRunner::OpenPty(station_, {});
    runner_->Start();
    const std::vector<int> stations = {12, 13, 14};
    for (int s : stations) DefineGates(s, 'A');
    ASSERT_EQ(Load(runner_->SlavePath()), 0);
    PollInRandomOrder(stations, [&](int) -> omcsim::Station& { return *station_; }, false, 30);
    for (int s : stations) {
        for (const auto& [gate, records] : Expected(*station_, s, 'A')) {
            EXPECT_EQ(Entries(gate.c_str()), records) << gate;
        }
    }
}

// Modem mode: a station of its own behind each number, with its own
// channels and its own dates.
TEST_F(SeveralStationsPolled, StationsInModemModeEachReadOnFromTheirOwnPosition) {
    dir_.Write("zqvOMC01.int", "MODEM\nIFG=50\nCOMM_TIMEOUT=1\n012PASSWORD=OMC26\n013PASSWORD=OMC26\n014PASSWORD=OMC26\n");
    ZqvmmSim_Reset();
    const struct {
        int number;
        char letter;
        const char* start;
        int interval;
    } kStations[] = {{12, 'A', "26/01/05 00:00:00", 7200}, {13, 'B', "26/03/10 01:30:00", 5400},
                     {14, 'C', "26/06/20 23:00:00", 10800}};
    std::map<int, std::shared_ptr<omcsim::Station>> models;
    std::vector<int> stations;
    for (const auto& k : kStations) {
        models[k.number] = MakeStation(PolledStationText(k.number, k.letter, k.start, k.interval).c_str());
        ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(k.number), models[k.number].get()), 0);
        DefineGates(k.number, k.letter);
        stations.push_back(k.number);
    }
    LoadParams params{};
    params.lineFlag = 1;
    params.baudRate = 9600;
    params.dataBits = 8;
    ASSERT_EQ(Request(ZQV_REQ_LOAD, &params), 0);
    for (int s : stations) {
        char address[16];
        std::snprintf(address, sizeof address, "!%.3dCON", s);
        std::memset(value_, 0, sizeof value_);
        TagIoDescriptor io = zqvtest::MakeGate(address, 10000 + s, VK_CONNECT, ZQV_TYPE_COMMAND, value_);
        ASSERT_EQ(Request(ZQV_REQ_WRITE, &io), 0) << address;
    }
    PollInRandomOrder(stations, [&](int s) -> omcsim::Station& { return *models[s]; }, true, 60);
    for (const auto& k : kStations) {
        for (const auto& [gate, records] : Expected(*models[k.number], k.number, k.letter)) {
            EXPECT_EQ(Entries(gate.c_str()), records) << gate;
        }
    }
    (void)Request(ZQV_REQ_END, nullptr);
    ZqvmmSim_Reset();
}

}  // namespace
