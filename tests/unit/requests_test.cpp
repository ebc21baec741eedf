// Read and write requests through ZqvMain: logins, kinds, clock alerts,
// modem connections, and the refusals that keep the tables safe.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "line_fixture.h"
#include "zqvomc/host_services.h"

namespace {

using zqvtest::Frame;
using zqvtest::ListEnd;
using zqvtest::LogLine;
namespace fake = zqvtest::fake;

bool Logged(const std::string& text) {
    // Matches one exact log text at any position, for tests where other lines may come before or
    // after it.
    const auto texts = zqvtest::LogTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class SerialRequests : public zqvtest::LineTest {
protected:
    // Every serial test starts loaded with IFG=50 and a scripted station wired to the port.
    // Answers queued with Then are given in order, one per command.
    void SetUp() override {
        LineTest::SetUp();
        ASSERT_EQ(Load("IFG=50\n"), 0);
        station_.Wire(Port());
    }

    // Marking the session open makes requests skip the login exchange, so a test's first command
    // is the request's own.
    void LoggedIn(int station) { context_->sessionOpen[station] = 1; }

    // Only hour, minute, second and day vary, and the fake clock is set from the struct read as
    // UTC.
    static void PcAt(int hour, int minute, int second, int day = 7) {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        fake::SetTime(fake::UtcSeconds(t));
    }

    zqvtest::ScriptedStation station_;
};

TEST_F(SerialRequests, FirstReadLogsInLaterReadsDoNot) {
    station_.Then("00030\r");
    station_.Then("");
    station_.Then(Frame("\"NORTH 1\",12"));
    station_.Then(Frame("3"));
    station_.Then(Frame("A3 ,12.5,0"));
    station_.Then(Frame("A3 ,13.5,0"));
    TagIoDescriptor io = Gate("V012A3", 12, VK_ACTUAL_VALUE);
    ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueFloat(), 12.5f);
    ASSERT_EQ(Request(ZQV_REQ_READ_2, &io), 0);
    EXPECT_EQ(ValueFloat(), 13.5f);
    // The first read runs the login: a Ctrl-C line, two setup commands, then a frame with the
    // default password 7086. Only then does it send the value command. The second read sends just
    // that command again.
    EXPECT_EQ(station_.Commands(), (std::vector<std::string>{"\x03\r", "*INEC 07FF3\r", "*SYTE B30D\r",
                                                             Frame("*ENSY 7086"), "*ACVA A34AB1\r",
                                                             "*ACVA A34AB1\r"}));
}

TEST_F(SerialRequests, FailedLoginFailsTheReadAndTheWrite) {
    TagIoDescriptor io = Gate("V012A3", 12, VK_ACTUAL_VALUE);
    // No answer is queued, so the login fails. Both the read and the write return 2 and log the
    // tag.
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 2);
    EXPECT_EQ(zqvtest::LogLines().back(),
              (LogLine{32, "ZQVOMC: Failed to connect to Station. Read Failed. Tag V012A3"}));
    TagIoDescriptor time = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    SetValueText("12:00:00");
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &time), 2);
    EXPECT_EQ(zqvtest::LogLines().back(),
              (LogLine{32, "ZQVOMC: Failed to connect to Station. Write Failed. Tag T012"}));
}

TEST_F(SerialRequests, NoAnswerMarksTheConnectionGone) {
    LoggedIn(12);
    // 77 marks station 12 as holding a connection. With no answer, the read returns 2 and the slot
    // is reset to 0xFFFF.
    context_->connections[12] = 77;
    TagIoDescriptor io = Gate("V012A3", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 2);
    EXPECT_EQ(context_->connections[12], 0xFFFF);
}

TEST_F(SerialRequests, TimeAlertRisesOnceAndClearsWhenTheClocksAgree) {
    LoggedIn(12);
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    struct Step {
        const char* station;
        int alerts;
        uint32_t active;
    } const steps[] = {
        {"12:02:00", 0, 0},  // 120 s: within the limit
        {"12:02:01", 1, 1},  // 121 s: raised
        {"12:08:20", 1, 1},  // 500 s: already standing
        {"12:01:00", 1, 0},  // 60 s: cleared
        {"11:50:00", 2, 1},  // raised again
        {"23:59:59", 2, 0},  // PC at 00:00:30 below: 31 s the short way round
    };
    // The limit is the default timeDiffLimit of 120. The alert rises only when the difference
    // first exceeds it, and clears once the difference is back within it.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.station);
        if (std::string(s.station) == "23:59:59") {
            // Only the last step moves the PC to the next day, which checks that the difference is
            // taken across midnight.
            PcAt(0, 0, 30, 8);
        } else {
            PcAt(12, 0, 0);
        }
        station_.Then(Frame(s.station));
        ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
        EXPECT_STREQ(ValueText(), s.station);
        EXPECT_EQ(QelSim_AlertCount(), s.alerts);
        EXPECT_EQ(context_->timeAlertActive, s.active);
    }
    char text[80];
    QelSim_GetAlert(0, nullptr, 0, text, sizeof text, nullptr, nullptr);
    EXPECT_STREQ(text, "ZQVOMC: Time difference greater than 120 secs.");
}

TEST_F(SerialRequests, DateAlertAndAFailedAlertStillCountsAsRaised) {
    LoggedIn(12);
    PcAt(9, 0, 0);
    TagIoDescriptor io = Gate("D012", 12, VK_STATION_DATE, ZQV_TYPE_TEXT);
    station_.Then(Frame("26/12/07"));
    ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(QelSim_AlertCount(), 0);
    // The next StartAlert fails with code 3. The flag is still set, and the failure is logged.
    QelSim_FailCall(QELSIM_START_ALERT, 3, 1);
    station_.Then(Frame("26/12/06"));
    ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(context_->dateAlertActive, 1u);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Start Alert failed. ZQV 1. Station 12"}));
    station_.Then(Frame("26/12/06"));
    ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
    // The third read brings the same differing date while the flag stands, so StartAlert is not
    // called again. The single call counted is the failed one.
    EXPECT_EQ(QelSim_CallCount(QELSIM_START_ALERT), 1);
}

TEST_F(SerialRequests, ScalingGateTakesTheLimitItsLetterNames) {
    LoggedIn(12);
    // H takes the high limit, the last field (100.0), and L the low limit before it (-5.0).
    for (const auto& [address, expected] : {std::pair{"C012A3H", 100.0f}, std::pair{"C012A3L", -5.0f}}) {
        TagIoDescriptor io = Gate(address, 12, VK_CHANNEL_SCALING);
        station_.Then(Frame("A3 ,0.0,1.0,2,-5.0,100.0"));
        ASSERT_EQ(Request(ZQV_REQ_READ, &io), 0);
        EXPECT_EQ(ValueFloat(), expected) << address;
    }
}

TEST_F(SerialRequests, KindsThatOnlyReceiveValuesAreRefused) {
    LoggedIn(12);
    struct Case {
        const char* address;
        int32_t kind;
    } const cases[] = {{"X012A8", VK_HISTORY_RS}, {"A012D7", VK_ALARM_CHANNEL}, {"H012A3MIN", VK_HISTORY_AGGREGATE},
                       {"E012D5", VK_HISTORY_RR}, {"?", 55}};
    // Each kind, including the unknown kind 55, is refused with 1 for both read and write. Every
    // write refusal adds the Write Failed line with rc = 1.
    for (const Case& c : cases) {
        TagIoDescriptor io = Gate(c.address, 12, c.kind);
        EXPECT_EQ(Request(ZQV_REQ_READ, &io), 1);
        EXPECT_EQ(zqvtest::LogLines().back(),
                  (LogLine{32, std::string("ZQVOMC: Tag ") + c.address + ", read not allowed for this type"}));
        EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 1);
        EXPECT_EQ(zqvtest::LogTexts().back(),
                  std::string("ZQVOMC: Write Failed. Gate ") + c.address + " ZQV 1 PLC 12 rc = 1");
    }
    TagIoDescriptor value = Gate("V012A3", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_WRITE_2, &value), 1);
    EXPECT_TRUE(Logged("ZQVOMC: Tag V012A3, write not allowed for this type"));
    // Every refusal happens before anything is sent, so the station saw no command at all.
    EXPECT_TRUE(station_.Commands().empty());
}

TEST_F(SerialRequests, WritesRunTheirSetCommands) {
    LoggedIn(12);
    TagIoDescriptor time = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    SetValueText("12:30:00");
    station_.Then(Frame("12:30:00"));
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &time), 0);
    // The command carries the written time followed by its check characters, and the station
    // echoes the time.
    EXPECT_EQ(station_.Commands().back(), "*TIME 12:30:00ED61\r");

    TagIoDescriptor status = Gate("P012V5", 12, VK_ACTUAL_STATUS, ZQV_TYPE_INT0, 16);
    SetValueWord(7);
    station_.Then(Frame("8"));
    // The station answers 8 to a write of 7, and the request returns 1.
    EXPECT_EQ(Request(ZQV_REQ_WRITE_2, &status), 1);
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: Write Failed. Gate P012V5 ZQV 1 PLC 12 rc = 1");
}

TEST_F(SerialRequests, FailedAlarmScanWriteReturnsItsCodeAndSendsNothingElse) {
    LoggedIn(12);
    TagIoDescriptor io = Gate("!A012", 12, VK_ALARM_SCAN, ZQV_TYPE_COMMAND, 16);
    for (int i = 0; i < 7; ++i) station_.Then(Frame("A1 ,QQ") + ListEnd());
    // The station answers seven times with the same list status. The request sends the list
    // command seven times, then stops and returns 1.
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 1);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>(7, "*ALST 036F\r"));
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: Write Failed. Gate !A012 ZQV 1 PLC 12 rc = 1");
}

TEST_F(SerialRequests, AlarmScanReadSetsTheIntegerToOne) {
    LoggedIn(12);
    TagIoDescriptor io = Gate("!A012", 12, VK_ALARM_SCAN, ZQV_TYPE_COMMAND, 16);
    station_.Then(Frame("A1 ,AS") + ListEnd());
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueWord(), 1);
}

TEST_F(SerialRequests, HistoryWriteRestoresTheReadTimeoutWhateverTheOutcome) {
    LoggedIn(12);
    TagIoDescriptor io = Gate("!H012B1", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
    // Only the timeouts set by this request are examined, starting at index before.
    const auto before = Port().TimeoutsSet().size();
    Request(ZQV_REQ_WRITE, &io);
    const auto& set = Port().TimeoutsSet();
    ASSERT_GE(set.size(), before + 2);
    // The history write raises the read timeout to 2000 first, and its last setting restores 400.
    // No answer is queued, so this holds even when the request fails.
    EXPECT_EQ(set[before], 2000);
    EXPECT_EQ(set.back(), 400);
    EXPECT_EQ(Port().ReadTimeout(), 400);
}

TEST_F(SerialRequests, HostileDescriptorsAreRefusedBeforeAnyTableIsIndexed) {
    // Station 1000 is one past the table, and 0x7FFFFFFF is far past it. Both are refused with 1
    // before any table is read.
    TagIoDescriptor far = Gate("V999A1", 1000, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &far), 1);
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &far), 1);
    TagIoDescriptor huge = Gate("V999A1", 0x7FFFFFFF, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &huge), 1);
    TagIoDescriptor noValue = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    noValue.value = nullptr;
    // A descriptor with no value pointer, or no descriptor at all, is refused with 1.
    EXPECT_EQ(Request(ZQV_REQ_READ, &noValue), 1);
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &noValue), 1);
    EXPECT_EQ(Request(ZQV_REQ_READ, nullptr), 1);
    TagIoDescriptor noAddress = Gate("", 12, VK_ACTUAL_VALUE);
    noAddress.address = nullptr;
    // The session is marked open only now, so the address-less read runs without a login. Its null
    // address acts as empty: the command goes out with an empty channel field.
    LoggedIn(12);
    station_.Then(Frame("x ,1.0,0"));
    EXPECT_EQ(Request(ZQV_REQ_READ, &noAddress), 0);  // the channel field is empty, nothing read past
    EXPECT_EQ(station_.Commands(), std::vector<std::string>{Frame("*ACVA ")});
    EXPECT_TRUE(Logged("ZQVOMC: Tag V999A1, station 1000 out of range"));
}

// ---- modem mode: the simulated modem manager with in-process stations ----

class ModemRequests : public zqvtest::LineTest {
protected:
    // Every modem test loads in modem mode. Only station 12 is attached to the simulated modem
    // manager, so station 13 stays silent.
    void SetUp() override {
        LineTest::SetUp();
        ASSERT_EQ(Load("MODEM\nIFG=50\n"), 0);
        ASSERT_EQ(ZqvmmSim_AttachStationText(12, nullptr), 0);
    }

    // The address is zero-padded to three digits, so 12 gives !012CON. The connect gate carries
    // the station plus 10000, which the later read of this gate also uses. address_ holds the text
    // so its c_str stays valid during the request.
    int32_t Connect(int station) {
        char address[16];
        std::snprintf(address, sizeof address, "!%.3dCON", station);
        address_ = address;
        TagIoDescriptor io = Gate(address_.c_str(), 10000 + station, VK_CONNECT, ZQV_TYPE_COMMAND, 16);
        return Request(ZQV_REQ_WRITE, &io);
    }
    int32_t Disconnect(int station) {
        char address[16];
        std::snprintf(address, sizeof address, "!%.3dDIS", station);
        address_ = address;
        // The disconnect gate takes the plain station number.
        TagIoDescriptor io = Gate(address_.c_str(), station, VK_DISCONNECT, ZQV_TYPE_COMMAND, 16);
        return Request(ZQV_REQ_WRITE, &io);
    }

    std::string address_;
};

TEST_F(ModemRequests, ConnectLogsInAndASecondConnectIsRefused) {
    // A slot holding 0xFFFE can still be connected.
    context_->connections[12] = 0xFFFE;
    ZqvmmSim_SetNextHandle(0x0042);
    ASSERT_EQ(Connect(12), 0);
    EXPECT_EQ(context_->connections[12], 0x0042);
    // The new connection gets commTimeout, 400, as its timeout, and the login after it marks the
    // session open.
    EXPECT_EQ(ZqvmmSim_ConnectionTimeout(0x0042), 400);
    EXPECT_EQ(context_->sessionOpen[12], 1u);
    EXPECT_TRUE(Logged("ZQVOMC: Incorrect Password. ZQV 1 in Read-only mode"));  // the station's is OMC26

    QelSim_ClearLogLines();
    // A second connect on a live slot returns 1. It logs at level 8, then the Write Failed line at
    // level 32.
    EXPECT_EQ(Connect(12), 1);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: plc 12 already connected!!"},
                                                         {32, "ZQVOMC: Write Failed. Gate !012CON ZQV 1 PLC 12 rc = 1"}}));

    // The connect gate reads back the handle.
    TagIoDescriptor io = Gate("!012CON", 10012, VK_CONNECT, ZQV_TYPE_COMMAND, 16);
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueWord(), 0x0042);
}

TEST_F(ModemRequests, ReadsOfALiveStationGoOverItsConnection) {
    ASSERT_EQ(Connect(12), 0);
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueFloat(), 12.5f);
    TagIoDescriptor interval = Gate("I012Q", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, 16);
    EXPECT_EQ(Request(ZQV_REQ_READ, &interval), 0);
    // Both answers come from the station attached in SetUp, over the live connection.
    EXPECT_EQ(ValueWord(), 20);
}

TEST_F(ModemRequests, DisconnectedStationsAnswerFromTheDatabase) {
    ASSERT_EQ(Connect(12), 0);
    ASSERT_EQ(Disconnect(12), 0);
    // A disconnect leaves 0xFFFE rather than 0xFFFF, and a second disconnect is refused with 1.
    EXPECT_EQ(context_->connections[12], 0xFFFE);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 0);

    QelSim_ClearLogLines();
    EXPECT_EQ(Disconnect(12), 1);
    EXPECT_EQ(zqvtest::LogTexts(), (std::vector<std::string>{"ZQVOMC: plc 12 already disconnected!!",
                                                             "ZQVOMC: Write Failed. Gate !012DIS ZQV 1 PLC 12 rc = 1"}));

    const int32_t gate = QelSim_DefineGate(1, "V012A1", ZQV_TYPE_REAL);
    QelSim_SetValue(gate, 33.5);
    const int32_t sends = ZqvmmSim_CallCount(ZQVMMSIM_SEND);
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    // With no connection, the read returns the value stored in the database gate and sends
    // nothing. A tag with no such gate still returns 0, but logs the failure.
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueFloat(), 33.5f);
    TagIoDescriptor missing = Gate("V012A2", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &missing), 0);
    EXPECT_TRUE(Logged("ZQVOMC: GetGateValFromDatabase() failed. Tag V012A2"));
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), sends);
}

TEST_F(ModemRequests, NeverConnectedStationsAreRefusedSilently) {
    QelSim_ClearLogLines();
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    // Slot 12 holds 0xFFFF from the load. The read is refused with 1 and logs nothing, while the
    // write logs only its Write Failed line.
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 1);
    EXPECT_TRUE(zqvtest::LogLines().empty());
    // A write has no connection to carry it either: refused, nothing sent.
    TagIoDescriptor time = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    SetValueText("12:00:00");
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &time), 1);
    EXPECT_EQ(zqvtest::LogTexts(), std::vector<std::string>{"ZQVOMC: Write Failed. Gate T012 ZQV 1 PLC 12 rc = 1"});
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 0);
}

// A kind that cannot be written says so, whatever the line or the
// connection: the kind is judged before anything else.
TEST_F(ModemRequests, AKindThatCannotBeWrittenIsNamedWithoutAConnection) {
    // The write is refused the same way whether the slot is unused or left by a disconnect, and
    // nothing is sent.
    for (uint16_t slot : {0xFFFF, 0xFFFE}) {
        context_->connections[12] = slot;
        QelSim_ClearLogLines();
        TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
        EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 1);
        EXPECT_EQ(zqvtest::LogLines(),
                  (std::vector<LogLine>{{32, "ZQVOMC: Tag V012A1, write not allowed for this type"},
                                        {32, "ZQVOMC: Write Failed. Gate V012A1 ZQV 1 PLC 12 rc = 1"}}));
    }
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 0);
}

TEST_F(SerialRequests, AKindThatCannotBeWrittenIsRefusedBeforeAnyLogin) {
    // Not logged in, and the station silent: no login is tried for a write
    // that is refused anyway.
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 1);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{32, "ZQVOMC: Tag V012A1, write not allowed for this type"},
                                                         {32, "ZQVOMC: Write Failed. Gate V012A1 ZQV 1 PLC 12 rc = 1"}}));
    EXPECT_TRUE(station_.Commands().empty());
}

TEST_F(ModemRequests, FailedLoginAfterADialLeavesTheSlotEmpty) {
    // Station 13 has nothing attached: the line stays silent.
    EXPECT_EQ(Connect(13), 2);
    EXPECT_EQ(context_->connections[13], 0xFFFF);
    EXPECT_TRUE(Logged("ZQVOMC: Write Failed. Gate !013CON ZQV 1 PLC 13 rc = 2"));

    ZqvmmSim_FailCall(ZQVMMSIM_CONNECT, 11, 1);
    QelSim_ClearLogLines();
    // A manager failure code of 11 is logged as no free modem, and the request returns 1.
    EXPECT_EQ(Connect(13), 1);
    EXPECT_EQ(zqvtest::LogTexts().front(), "ZQVOMC: ZQVMM_Connect() Failed. no free modem");
}

TEST_F(ModemRequests, RefusedDisconnectPassesTheModemManagersCode) {
    ASSERT_EQ(Connect(12), 0);
    const uint16_t handle = context_->connections[12];
    ZqvmmSim_FailCall(ZQVMMSIM_DISCONNECT, 4, 1);
    QelSim_ClearLogLines();
    // Code 4 is returned as it is, and the handle is kept in the slot.
    EXPECT_EQ(Disconnect(12), 4);
    EXPECT_EQ(context_->connections[12], handle);
    EXPECT_EQ(zqvtest::LogTexts(),
              (std::vector<std::string>{"ZQVOMC: ZQVMM_Disconnect() Failed. modem not responding",
                                        "ZQVOMC: Write Failed. Gate !012DIS ZQV 1 PLC 12 rc = 4"}));
    ZqvmmSim_FailCall(ZQVMMSIM_DISCONNECT, 2, 1);
    // Code 2 is also returned, but this time the slot is reset to 0xFFFF.
    EXPECT_EQ(Disconnect(12), 2);
    EXPECT_EQ(context_->connections[12], 0xFFFF);
}

TEST_F(ModemRequests, IncomingCallTakesTheHandleFromTheWrittenInteger) {
    // The modem manager accepted a call from station 12 on handle 5.
    ZqvmmSim_SetNextHandle(5);
    uint16_t accepted = 0;
    ASSERT_EQ(ZQVMM_Connect(12, 100, &accepted), 0);
    ASSERT_EQ(accepted, 5);
    const int32_t gate = QelSim_DefineGate(1, "$x01x012", ZQV_TYPE_INT0);
    TagIoDescriptor io = Gate("$x01x012", 12, VK_AUTO_ANSWER, ZQV_TYPE_INT0, 16);
    SetValueWord(0x0105);
    // Writing the gate records handle 5 for station 12 and gives it the 400 timeout. The written
    // value stays in the gate unchanged.
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 0);
    EXPECT_EQ(context_->connections[12], 5);
    EXPECT_EQ(ZqvmmSim_ConnectionTimeout(5), 400);
    double value = 0;
    QelSim_GetValue(gate, &value, nullptr, nullptr);
    EXPECT_EQ(value, 0x0105);
    EXPECT_EQ(context_->emergencyArmed, 0u);

    QelSim_ClearLogLines();
    // A second incoming call while station 12 is live returns 1, and reading this gate is refused
    // with 1.
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 1);
    EXPECT_EQ(zqvtest::LogTexts().front(), "ZQVOMC: INCALL but plc 12 already connected!!");
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 1);
    EXPECT_TRUE(Logged("ZQVOMC: AUTO ANSWER Tag should not be read/written"));
}

TEST_F(ModemRequests, ConnectionBrokenInARequestDropsTheStationOnce) {
    ASSERT_EQ(Connect(12), 0);
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 6, -1);
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    // Every send fails with code 6. The read returns 2, the slot is reset, and the manager is
    // asked to disconnect exactly once.
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 2);
    EXPECT_EQ(context_->connections[12], 0xFFFF);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 1);
}

}  // namespace
