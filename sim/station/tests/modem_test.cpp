// The simulated modem manager with simulated stations behind its numbers.
#include <thread>

#include "sim_test_support.h"
#include "zqvmmsim.h"
#include "zqvomc/host_services.h"

namespace {

// Each test starts from a reset simulator with the fixture's station attached at number 12, its
// host clock fixed at TestNow.
class Modem : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset clears any handles, faults and stations left by an earlier test before this
        // one attaches its own.
        ZqvmmSim_Reset();
        station_ = std::make_unique<omcsim::Station>(
            omcsim::ParseStationConfig(simtest::kStationText, simtest::TestNow()));
        station_->SetHostClock([] { return simtest::TestNow(); });
        ASSERT_EQ(ZqvmmSim_AttachStation(12, station_.get()), 0);
    }
    void TearDown() override { ZqvmmSim_Reset(); }

    // One frame read a character at a time, as the driver reads it; the
    // first failing code ends it.
    static int32_t ReadFrame(uint16_t handle, std::string& frame) {
        frame.clear();
        for (;;) {
            char c = 0;
            int32_t got = -1;
            // A non-zero code ends the read at once; frame keeps the characters received so far.
            const int32_t rc = ZQVMM_Receive(handle, &c, 1, &got);
            if (rc != 0) return rc;
            EXPECT_EQ(got, 1);
            frame += c;
            // The same terminators as SplitFrames, so a ">" prompt is a frame of its own.
            if (c == '\r' || c == '>') return 0;
        }
    }
    static int32_t Send(uint16_t handle, const std::string& command) {
        const std::string frame = omcsim::Request(command);
        return ZQVMM_Send(handle, frame.data(), static_cast<int32_t>(frame.size()));
    }

    // TearDown's reset runs before the fixture, and so station_, is destroyed.
    std::unique_ptr<omcsim::Station> station_;
};

TEST_F(Modem, ConnectSendReceive) {
    uint16_t handle = 0;
    // 400 is the connection's time-out in the simulator's units; ReceiveTimesOutInVirtualTime
    // shows it as 4000 ms.
    ASSERT_EQ(ZQVMM_Connect(12, 400, &handle), 0);
    EXPECT_EQ(ZqvmmSim_HandleOf(12), handle);
    EXPECT_EQ(ZqvmmSim_ConnectionTimeout(handle), 400);
    ASSERT_EQ(Send(handle, "*ACVA A1"), 0);
    std::string frame;
    ASSERT_EQ(ReadFrame(handle, frame), 0);
    // The payload repeats the first two values of the configured channel A1 line.
    EXPECT_EQ(frame, omcsim::Frame("\"A1\",12.5,0"));
    // Several bytes in one call.
    ASSERT_EQ(Send(handle, "*TIME "), 0);
    char buffer[13] = {};
    int32_t got = 0;
    // Frame("12:00:00") is 13 bytes: eight payload characters, the four CRC digits and the
    // carriage return.
    EXPECT_EQ(ZQVMM_Receive(handle, buffer, 13, &got), 0);
    EXPECT_EQ(got, 13);
    EXPECT_EQ(std::string(buffer, 13), omcsim::Frame("12:00:00"));
    EXPECT_EQ(station_->Commands(), (std::vector<std::string>{"*ACVA A1", "*TIME "}));
    EXPECT_EQ(ZqvmmSim_TimeoutCount(), 0);
    EXPECT_EQ(ZQVMM_Disconnect(handle), 0);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 0);
    // After a disconnect the handle is no longer known, even though it was valid before.
    EXPECT_EQ(ZQVMM_Send(handle, "x", 1), ZQVMMSIM_ILLEGAL_REFERENCE);
}

TEST_F(Modem, ReceiveTimesOutInVirtualTime) {
    uint16_t handle = 0;
    ASSERT_EQ(ZQVMM_Connect(12, 400, &handle), 0);
    char c = 0;
    int32_t got = -1;
    // Nothing has been sent, so the receive waits out the full time-out, 400 units counted as 4000
    // ms, and reports no bytes.
    EXPECT_EQ(ZQVMM_Receive(handle, &c, 1, &got), ZQVMM_COMM_ERROR);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ZqvmmSim_LastTimeout(), 400);
    EXPECT_EQ(ZqvmmSim_WaitedMs(), 4000);
    EXPECT_EQ(ZQVMM_Timeout(handle, 2000), 0);
    EXPECT_EQ(ZqvmmSim_ConnectionTimeout(handle), 2000);
    // A frame cut short: the bytes that came, then the time-out.
    station_->QueueFault(omcsim::ParseFault("cut"));
    ASSERT_EQ(Send(handle, "*TIME "), 0);
    char buffer[20];
    // The "cut" fault delivers six bytes of the 13-byte frame, then the 2000-unit time-out adds
    // 20000 ms to the waited total.
    EXPECT_EQ(ZQVMM_Receive(handle, buffer, 13, &got), ZQVMM_COMM_ERROR);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(ZqvmmSim_LastTimeout(), 2000);
    EXPECT_EQ(ZqvmmSim_TimeoutCount(), 2);
    EXPECT_EQ(ZqvmmSim_WaitedMs(), 4000 + 20000);
}

TEST_F(Modem, SlowStationWithinAndBeyondTheTimeOut) {
    uint16_t handle = 0;
    // At 30 ms per character, each byte comes before the 50 ms time-out, so the 13 characters take
    // 390 ms in all.
    ASSERT_EQ(ZQVMM_Connect(12, 5, &handle), 0);  // 50 ms
    station_->QueueFault(omcsim::ParseFault("slow:30"));
    ASSERT_EQ(Send(handle, "*TIME "), 0);
    std::string frame;
    EXPECT_EQ(ReadFrame(handle, frame), 0);
    EXPECT_EQ(frame, omcsim::Frame("12:00:00"));
    EXPECT_EQ(ZqvmmSim_WaitedMs(), 13 * 30);
    // 80 ms per character: each one comes after one time-out has passed.
    station_->QueueFault(omcsim::ParseFault("slow:80"));
    ASSERT_EQ(Send(handle, "*TIME "), 0);
    char c = 0;
    int32_t got = 0;
    // At 80 ms per character, the first receive gives up after 50 ms; the next gets the delayed
    // '1', the first character of "12:00:00".
    EXPECT_EQ(ZQVMM_Receive(handle, &c, 1, &got), ZQVMM_COMM_ERROR);
    EXPECT_EQ(ZQVMM_Receive(handle, &c, 1, &got), 0);
    EXPECT_EQ(c, '1');
}

TEST_F(Modem, FlushDiscardsWhatTheStationSent) {
    uint16_t handle = 0;
    ASSERT_EQ(ZQVMM_Connect(12, 100, &handle), 0);
    ASSERT_EQ(Send(handle, "*ALST "), 0);
    // The flush drops the *ALST answer, so the next frame read belongs to *TIME.
    EXPECT_EQ(ZQVMM_Flush(handle), 0);
    ASSERT_EQ(Send(handle, "*TIME "), 0);
    std::string frame;
    ASSERT_EQ(ReadFrame(handle, frame), 0);
    EXPECT_EQ(frame, omcsim::Frame("12:00:00"));
}

TEST_F(Modem, ChosenCodesForEveryCall) {
    uint16_t handle = 0;
    ASSERT_EQ(ZQVMM_Connect(12, 100, &handle), 0);
    char c = 0;
    int32_t got = 0;
    struct Case {
        ZqvmmSimCall call;
        int32_t code;
        std::function<int32_t()> run;
    } const cases[] = {
        {ZQVMMSIM_CONNECT, 11, [&] { uint16_t h = 0; return ZQVMM_Connect(12, 100, &h); }},
        {ZQVMMSIM_SEND, 3, [&] { return Send(handle, "*TIME "); }},
        {ZQVMMSIM_SEND, 6, [&] { return Send(handle, "*TIME "); }},
        {ZQVMMSIM_RECEIVE, 9, [&] { return ZQVMM_Receive(handle, &c, 1, &got); }},
        {ZQVMMSIM_RECEIVE, 6, [&] { return ZQVMM_Receive(handle, &c, 1, &got); }},
        {ZQVMMSIM_FLUSH, 5, [&] { return ZQVMM_Flush(handle); }},
        {ZQVMMSIM_TIMEOUT, 4, [&] { return ZQVMM_Timeout(handle, 7); }},
        {ZQVMMSIM_DISCONNECT, 8, [&] { return ZQVMM_Disconnect(handle); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        // A count of 1 makes only the next call of that kind return the code; the second SEND and
        // RECEIVE cases rely on the first having been used up.
        ZqvmmSim_FailCall(k.call, k.code, 1);
        EXPECT_EQ(k.run(), k.code);
    }
    // A failed call has no effect: nothing reached the station, the
    // connection and its time-out are as they were.
    EXPECT_TRUE(station_->Commands().empty());
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 1);
    EXPECT_EQ(ZqvmmSim_ConnectionTimeout(handle), 100);
    // Every call from now on.
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 6, -1);
    EXPECT_EQ(Send(handle, "*TIME "), 6);
    EXPECT_EQ(Send(handle, "*TIME "), 6);
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 0, 0);
    EXPECT_EQ(Send(handle, "*TIME "), 0);
    // Failed sends are counted too: two from the cases and three here.
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 5);
}

TEST_F(Modem, NumbersWithoutAStation) {
    uint16_t handle = 0;
    // By default a silent line: sends vanish, receives run out of time.
    ASSERT_EQ(ZQVMM_Connect(13, 300, &handle), 0);
    EXPECT_EQ(Send(handle, "*TIME "), 0);
    char c = 0;
    int32_t got = 0;
    EXPECT_EQ(ZQVMM_Receive(handle, &c, 1, &got), ZQVMM_COMM_ERROR);
    // From now on, connecting to a number with no station returns the given code, while attached
    // number 12 still connects.
    ZqvmmSim_SetUnattachedConnect(ZQVMMSIM_CONNECT_TIMEOUT);
    uint16_t other = 0;
    EXPECT_EQ(ZQVMM_Connect(14, 300, &other), ZQVMMSIM_CONNECT_TIMEOUT);
    EXPECT_EQ(ZQVMM_Connect(12, 300, &other), 0);
    // A station taken away breaks its connections.
    ZqvmmSim_DetachStation(12);
    // Detaching breaks the open connection, and the number then behaves as unattached, so a new
    // connect times out.
    EXPECT_EQ(Send(other, "*TIME "), ZQVMMSIM_CONN_BROKEN);
    EXPECT_EQ(ZQVMM_Connect(12, 300, &other), ZQVMMSIM_CONNECT_TIMEOUT);
}

TEST_F(Modem, StationsFromStationFileText) {
    EXPECT_EQ(ZqvmmSim_AttachStationText(20, "name \"SOUTH\"\naddress 20\n"), 0);
    EXPECT_EQ(ZqvmmSim_AttachStationText(21, nullptr), 0);  // the built-in station
    // Text that does not parse returns -1 and leaves the number without a station.
    EXPECT_EQ(ZqvmmSim_AttachStationText(22, "bogus\n"), -1);
    ASSERT_NE(ZqvmmSim_Station(20), nullptr);
    EXPECT_EQ(ZqvmmSim_Station(22), nullptr);
    for (auto [number, payload] : {std::pair<uint16_t, const char*>{20, "\"SOUTH\",20"}, {21, "\"NORTH 1\",12"}}) {
        uint16_t handle = 0;
        ASSERT_EQ(ZQVMM_Connect(number, 100, &handle), 0);
        ASSERT_EQ(Send(handle, "*SYTE "), 0);
        std::string frame;
        ASSERT_EQ(ReadFrame(handle, frame), 0);
        // *SYTE answers the station's name and address, and the built-in station at 21 answers
        // with the same name and address as kStationText.
        EXPECT_EQ(frame, omcsim::Frame(payload));
    }
}

TEST_F(Modem, HandlesSkipTheDriversMarkers) {
    ZqvmmSim_SetNextHandle(0xFFFD);
    std::vector<uint16_t> handles(3);
    for (auto& h : handles) ASSERT_EQ(ZQVMM_Connect(12, 100, &h), 0);
    // After 0xFFFD, neither 0xFFFE, 0xFFFF nor 0 is handed out; the next handles are 1 and 2.
    EXPECT_EQ(handles, (std::vector<uint16_t>{0xFFFD, 1, 2}));
    ZqvmmSim_SetNextHandle(0xFFFF);
    uint16_t h = 0;
    ASSERT_EQ(ZQVMM_Connect(12, 100, &h), 0);
    // Starting at 0xFFFF, numbers already in use are also skipped, which leaves 3.
    EXPECT_EQ(h, 3);  // 1 and 2 are in use
}

// Each thread talks to its own station at 100 + i and writes only its own slot of good, so the
// counts are read only after every join.
TEST_F(Modem, StationsInParallelThreads) {
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<omcsim::Station>> stations;
    for (int i = 0; i < kThreads; ++i) {
        stations.push_back(std::make_unique<omcsim::Station>(omcsim::ParseStationConfig(
            "name \"S" + std::to_string(i) + "\"\naddress " + std::to_string(100 + i) + "\n", 0)));
        ASSERT_EQ(ZqvmmSim_AttachStation(static_cast<uint16_t>(100 + i), stations.back().get()), 0);
    }
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &good] {
            uint16_t handle = 0;
            // A failed connect leaves good[i] at 0, so the final check fails for that thread.
            if (ZQVMM_Connect(static_cast<uint16_t>(100 + i), 100, &handle) != 0) return;
            const std::string expected = omcsim::Frame("\"S" + std::to_string(i) + "\"," + std::to_string(100 + i));
            for (int k = 0; k < 200; ++k) {
                std::string frame;
                if (Send(handle, "*SYTE ") == 0 && ReadFrame(handle, frame) == 0 && frame == expected) ++good[i];
            }
            ZQVMM_Disconnect(handle);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(good[i], 200) << i;
}

}  // namespace
