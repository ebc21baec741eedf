// Load, warm start, end and line control through ZqvMain on the fake platform.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "line_fixture.h"
#include "zqvomc/host_services.h"

namespace {

using zqvtest::LogLine;
namespace fake = zqvtest::fake;

class Lifecycle : public zqvtest::LineTest {
protected:
    // Writes the init file named from the zqv number (zero-padded to two digits), then sends a
    // load request for kPort at 19200 baud, 7 data bits, 2 stop bits and parity 2. The test
    // returns the request's code: 0 when loaded, 2 when the file is missing or the port fails, and
    // 1 when registration is refused.
    int32_t LoadRaw(const std::string& initFile, uint32_t zqv = 1, uint32_t lineFlag = 1) {
        char name[32];
        std::snprintf(name, sizeof name, "zqvOMC%.2u.int", zqv);
        dir_.Write(name, initFile);
        LoadParams params{};
        // params is value-initialised, so copying at most size-1 bytes leaves the final byte zero
        // and the name always ends in a NUL.
        std::strncpy(params.portName, kPort, sizeof params.portName - 1);
        params.lineFlag = lineFlag;
        params.baudRate = 19200;
        params.dataBits = 7;
        params.stopBits = 2;
        params.parity = 2;
        return Request(ZQV_REQ_LOAD, &params, zqv);
    }

    std::string ClientName(int index = 0) {
        // Zero-filled, so the result is an empty string if the simulator writes nothing.
        char name[32] = {};
        QelSim_GetClient(index, name, sizeof name, nullptr, nullptr);
        return name;
    }
};

TEST_F(Lifecycle, LoadOpensTheLineAppliesTheTimeoutAndRegisters) {
    // The file gives 10 seconds, which becomes 1000 in commTimeout and also the port's read
    // timeout.
    ASSERT_EQ(LoadRaw("COMM_TIMEOUT=10\nIFG=200\n"), 0);
    EXPECT_EQ(context_->commTimeout, 1000);
    EXPECT_EQ(context_->interFrameGap, 200);
    ASSERT_EQ(Port().Opens().size(), 1u);
    // The port opens once with the requested settings and control flags 0x0201, and these flags
    // are also kept in the context's line record.
    EXPECT_EQ(Port().Opens()[0], (fake::PortSettings{"COM1", 19200, 7, 2, 2, 0x0201}));
    EXPECT_EQ(Port().ReadTimeout(), 1000);
    EXPECT_STREQ(context_->line.portName, "COM1");
    EXPECT_EQ(context_->line.controlFlags, 0x0201);
    EXPECT_NE(context_->portHandle, nullptr);
    EXPECT_EQ(ClientName(), "OMC_No_01");
    const auto lines = zqvtest::LogLines();
    ASSERT_GE(lines.size(), 2u);
    // rfind with position 0 only matches at the start, so this checks that the first message
    // begins with the version banner.
    EXPECT_EQ(lines.front().text.rfind("ZQVOMC: ver. compiled on ", 0), 0u);
    EXPECT_NE(lines.front().text.find(" at "), std::string::npos);
    EXPECT_EQ(lines.back(), (LogLine{32, "ZQVOMC: ZQV 1 Driver, loaded successfully."}));
}

TEST_F(Lifecycle, LoadGivesEveryFieldItsStartValueWhateverTheMemoryHeld) {
    // Filling the whole context with 0xA5 means any field the load fails to set would show the
    // pattern. Every check below proves the load wrote that field itself.
    std::memset(context_.get(), 0xA5, sizeof(zqv::DriverContext));
    ASSERT_EQ(LoadRaw("MODEM\n"), 0);
    for (int s : {0, 12, 999}) {
        EXPECT_STREQ(context_->passwords[s], "7086");
        // 0xFFFF is the value End and a lost connection leave in a slot, so a fresh load starts
        // with no station connected.
        EXPECT_EQ(context_->connections[s], 0xFFFF);
        EXPECT_EQ(context_->sessionOpen[s], 0u);
    }
    EXPECT_EQ(context_->commTimeout, 400);
    EXPECT_EQ(context_->interFrameGap, 100);
    EXPECT_EQ(context_->timeDiffLimit, 120);
    EXPECT_EQ(context_->timeAlertActive, 0u);
    EXPECT_EQ(context_->dateAlertActive, 0u);
    EXPECT_EQ(context_->stopWord, 0u);
    EXPECT_EQ(context_->zqvNumber, 1);
    // The MODEM line sets modem mode. In that mode no port is opened even though LoadRaw passes
    // lineFlag 1.
    EXPECT_EQ(context_->modemMode, 1);
    // No station's history read yet: no position, no date, no header block.
    const auto* read = reinterpret_cast<const unsigned char*>(context_->historyRead);
    EXPECT_TRUE(std::all_of(read, read + sizeof context_->historyRead, [](unsigned char c) { return c == 0; }));
    for (int b = 0; b < zqv::kHistoryBuffers; ++b) EXPECT_EQ(context_->historyStation[b], zqv::kNoHistoryStation);
    // Fresh memory in modem mode: no port, no port name.
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_STREQ(context_->line.portName, "");
    EXPECT_TRUE(Port().Opens().empty());
    EXPECT_EQ(ClientName(), "OMC_No_01");
    // Close, reopen and change of parameters then act on no port.
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
}

TEST_F(Lifecycle, LoadWithoutLineReadsTheFileOnly) {
    // lineFlag 0 reads the file and applies IFG, but opens no port and registers no client.
    ASSERT_EQ(LoadRaw("IFG=300\n", 1, 0), 0);
    EXPECT_EQ(context_->interFrameGap, 300);
    EXPECT_TRUE(Port().Opens().empty());
    EXPECT_EQ(QelSim_CallCount(QELSIM_MKCLIENT), 0);
}

TEST_F(Lifecycle, LoadOfZqv7ReadsItsOwnFileAndName) {
    // This file belongs to instance 1 and must be ignored: loading number 7 reads zqvOMC07.int and
    // registers OMC_No_07.
    dir_.Write("zqvOMC01.int", "IFG=999\n");
    ASSERT_EQ(LoadRaw("IFG=70\n", 7), 0);
    EXPECT_EQ(context_->interFrameGap, 70);
    EXPECT_EQ(context_->zqvNumber, 7);
    EXPECT_EQ(ClientName(), "OMC_No_07");
}

TEST_F(Lifecycle, LoadFailures) {
    // No file.
    LoadParams params{};
    params.lineFlag = 1;
    // No file was written, so the load returns 2. The three log lines are the banner, the
    // not-found line and the not-loaded line.
    EXPECT_EQ(Request(ZQV_REQ_LOAD, &params), 2);
    auto lines = zqvtest::LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], (LogLine{32, "ZqvOMC: File zqvOMC01.int not found !"}));
    EXPECT_EQ(lines[2], (LogLine{32, "ZQVOMC: Init file not found. Driver not loaded!"}));

    // The port does not open: no registration.
    QelSim_ClearLogLines();
    Port().FailOpen(zqv::PORT_OPEN_FAILED, 1);
    // When the open fails, the load returns 2, registration is never tried, and no handle is kept.
    EXPECT_EQ(LoadRaw("IFG=50\n"), 2);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Fail to open COM1"}));
    EXPECT_EQ(QelSim_CallCount(QELSIM_MKCLIENT), 0);
    EXPECT_EQ(context_->portHandle, nullptr);

    // Registration refused: the port stays open.
    QelSim_ClearLogLines();
    QelSim_FailCall(QELSIM_MKCLIENT, 3, 1);
    // A refused registration returns 1 rather than 2, and the port opened before it is not closed.
    EXPECT_EQ(LoadRaw("IFG=50\n", 4), 1);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Make Client failed. Zqv 4"}));
    EXPECT_TRUE(Port().IsOpen());
}

TEST_F(Lifecycle, ReloadClosesTheOpenPortBeforeItOpensOne) {
    // Loaded on COM1, then on COM2: COM1 is given up, and the close request
    // closes COM2, the one the instance holds.
    ASSERT_EQ(LoadRaw("IFG=50\n"), 0);
    LoadParams params{};
    std::strncpy(params.portName, "COM2", sizeof params.portName - 1);
    params.lineFlag = 1;
    params.baudRate = 9600;
    params.dataBits = 8;
    ASSERT_EQ(Request(ZQV_REQ_LOAD, &params), 0);
    fake::Port& com2 = fake::PortNamed("COM2");
    // The second load released COM1 before opening COM2, and the instance now holds COM2.
    EXPECT_FALSE(Port().IsOpen());
    EXPECT_TRUE(com2.IsOpen());
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_FALSE(com2.IsOpen());
    // A third load on COM1 finds it free.
    EXPECT_EQ(LoadRaw("IFG=50\n"), 0);
    EXPECT_TRUE(Port().IsOpen());
    // The same port again: closed, then opened, never refused as a second opener.
    EXPECT_EQ(LoadRaw("IFG=50\n"), 0);
    EXPECT_TRUE(Port().IsOpen());
    EXPECT_EQ(Port().RefusedSecondOpens(), 0);
    EXPECT_EQ(fake::StaleHandleUses(), 0);
}

TEST_F(Lifecycle, AnOpenPortThatDoesNotCloseIsKeptAndNothingElseOpened) {
    ASSERT_EQ(LoadRaw("IFG=50\n"), 0);
    const zqv::PortHandle held = context_->portHandle;
    fake::Port& com2 = fake::PortNamed("COM2");

    // Load on another port.
    Port().FailClose(1);
    QelSim_ClearLogLines();
    LoadParams load{};
    std::strncpy(load.portName, "COM2", sizeof load.portName - 1);
    load.lineFlag = 1;
    load.baudRate = 9600;
    load.dataBits = 8;
    EXPECT_EQ(Request(ZQV_REQ_LOAD, &load), 2);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Fail to open COM2"}));
    EXPECT_EQ(context_->portHandle, held);
    EXPECT_TRUE(com2.Opens().empty());

    // Change of line parameters.
    Port().FailClose(1);
    ChangeParams change{};
    std::strncpy(change.portName, "COM2", sizeof change.portName - 1);
    // A change of parameters follows the same rule: a failed close returns 2, leaves the held
    // handle in place and opens nothing.
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &change), 2);
    EXPECT_EQ(context_->portHandle, held);
    EXPECT_TRUE(com2.Opens().empty());

    // The held port is the one that closes at last.
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_FALSE(Port().IsOpen());
    EXPECT_EQ(fake::StaleHandleUses(), 0);
}

TEST_F(Lifecycle, WarmStartDrainsTheLineAndEndsOneSession) {
    ASSERT_EQ(Load(), 0);
    // Sessions for stations 12 and 13 are open, and the request names only 12.
    context_->sessionOpen[12] = 1;
    context_->sessionOpen[13] = 1;
    Port().QueueInput("stale bytes\r");
    WarmStartParams params{12};
    EXPECT_EQ(Request(ZQV_REQ_WARM_START, &params), 0);
    EXPECT_EQ(context_->sessionOpen[12], 0u);
    EXPECT_EQ(context_->sessionOpen[13], 1u);
    EXPECT_EQ(Port().PendingInput(), 0u);
    // The read timeout drops to 5 while stale input is drained, then returns to the 400 held in
    // commTimeout.
    EXPECT_EQ(Port().TimeoutsSet(), (std::vector<int32_t>{400, 5, 400}));
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{32, "ZQVOMC: Warm Start. ZQV 1"}}));

    // Station numbers beyond the table end no session and touch nothing.
    WarmStartParams far{1000};
    // Station 1000 is past the last index, 999. This request and one with no parameters both
    // return 0.
    EXPECT_EQ(Request(ZQV_REQ_WARM_START, &far), 0);
    EXPECT_EQ(Request(ZQV_REQ_WARM_START, nullptr), 0);
}

TEST_F(Lifecycle, WarmStartInModemModeDoesNotTouchThePort) {
    ASSERT_EQ(Load("MODEM\n"), 0);
    context_->sessionOpen[5] = 1;
    WarmStartParams params{5};
    EXPECT_EQ(Request(ZQV_REQ_WARM_START, &params), 0);
    EXPECT_EQ(context_->sessionOpen[5], 0u);
    // In modem mode the warm start only clears the session flag, and the fake port records no
    // event.
    EXPECT_TRUE(fake::Events().empty());
}

TEST_F(Lifecycle, EndDisconnectsEveryLiveConnection) {
    ASSERT_EQ(Load("MODEM\n"), 0);
    uint16_t a = 0, b = 0;
    ASSERT_EQ(ZQVMM_Connect(3, 400, &a), 0);
    ASSERT_EQ(ZQVMM_Connect(4, 400, &b), 0);
    // Slot 1 holds 0xFFFE, which is not a live handle: only slots 3 and 4 are disconnected, yet
    // all three end as 0xFFFF.
    context_->connections[1] = 0xFFFE;
    context_->connections[3] = a;
    context_->connections[4] = b;
    ZqvmmSim_FailCall(ZQVMMSIM_DISCONNECT, 0, 0);
    EXPECT_EQ(Request(ZQV_REQ_END, nullptr), 0);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 2);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 0);
    for (int s : {1, 3, 4}) EXPECT_EQ(context_->connections[s], 0xFFFF);

    // A refused disconnect is logged, and the slot is forgotten all the same.
    ASSERT_EQ(ZQVMM_Connect(3, 400, &a), 0);
    context_->connections[3] = a;
    // The disconnect fails with code 8. The slot is still reset, and the failure is logged with
    // the handle's number after the opening line.
    ZqvmmSim_FailCall(ZQVMMSIM_DISCONNECT, 8, 1);
    QelSim_ClearLogLines();
    EXPECT_EQ(Request(ZQV_REQ_END, nullptr), 0);
    EXPECT_EQ(context_->connections[3], 0xFFFF);
    EXPECT_EQ(zqvtest::LogTexts(), (std::vector<std::string>{"ZQVOMC: EndZqv() disconnecting all MM connections",
                                                             "ZQVOMC: EndZqv() ZQVMM_Disconnect(" +
                                                                 std::to_string(a) + ") error"}));
}

TEST_F(Lifecycle, CloseAndReopen) {
    ASSERT_EQ(Load(), 0);
    Port().FailClose(1);
    // A failed close returns 2 and keeps the handle, so the next close can try again.
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 2);
    EXPECT_NE(context_->portHandle, nullptr);
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_FALSE(Port().IsOpen());
    EXPECT_EQ(Request(ZQV_REQ_CLOSE_LINE, nullptr), 0);  // nothing open

    fake::ClearEvents();
    EXPECT_EQ(Request(ZQV_REQ_REOPEN_LINE, nullptr), 0);
    EXPECT_TRUE(Port().IsOpen());
    // The reopen uses the settings stored by the last load (here the fixture's 9600 baud, 8 data
    // bits).
    EXPECT_EQ(Port().Opens().back(), (fake::PortSettings{"COM1", 9600, 8, 0, 0, 0x0201}));
    for (const fake::Event& e : fake::Events()) EXPECT_NE(e.kind, fake::Event::SetTimeout);  // keeps the open's 1 s

    Request(ZQV_REQ_CLOSE_LINE, nullptr);
    Port().FailOpen(zqv::PORT_SETSTATE_FAILED, 1);
    // If the reopen cannot set the port state, it returns 2 and leaves no handle.
    EXPECT_EQ(Request(ZQV_REQ_REOPEN_LINE, nullptr), 2);
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

TEST_F(Lifecycle, ChangeOfParameters) {
    ASSERT_EQ(Load(), 0);
    // Keep time-out and settings, move to another port: the old one is closed.
    ChangeParams move{};
    std::strncpy(move.portName, "COM2", sizeof move.portName - 1);
    // 0xFFFFFFFF keeps the current timeout. With baud and the other fields left zero, COM2 opens
    // with the old settings and the 400 timeout.
    move.timeout = 0xFFFFFFFF;
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &move), 0);
    EXPECT_FALSE(Port().IsOpen());
    fake::Port& com2 = fake::PortNamed("COM2");
    EXPECT_TRUE(com2.IsOpen());
    EXPECT_EQ(com2.Opens().back(), (fake::PortSettings{"COM2", 9600, 8, 0, 0, 0x0201}));
    EXPECT_EQ(com2.ReadTimeout(), 400);
    EXPECT_EQ(context_->commTimeout, 400);

    // Same name while open: closed and opened again with the new settings.
    ChangeParams same{};
    std::strncpy(same.portName, "COM2", sizeof same.portName - 1);
    // A timeout given here is stored as given: 250 stays 250, with no times-100 as in the init
    // file.
    same.timeout = 250;
    same.baudRate = 4800;
    same.dataBits = 7;
    same.stopBits = 2;
    same.parity = 1;
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &same), 0);
    EXPECT_EQ(com2.RefusedSecondOpens(), 0);
    EXPECT_EQ(com2.Opens().back(), (fake::PortSettings{"COM2", 4800, 7, 2, 1, 0x0201}));
    EXPECT_EQ(com2.ReadTimeout(), 250);
    EXPECT_EQ(context_->commTimeout, 250);

    // A port that does not open.
    ChangeParams broken{};
    std::strncpy(broken.portName, "COM9", sizeof broken.portName - 1);
    fake::PortNamed("COM9").FailOpen(zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &broken), 2);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: ChangeZqvParams() open new COM port failed"}));
    // The failed open leaves no handle, but the new name COM9 is already stored in the line
    // record.
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_STREQ(context_->line.portName, "COM9");
}

TEST_F(Lifecycle, APortNameThatDoesNotFitIsRefusedNotCut) {
    // Twelve characters and no NUL within the field: no other device is opened.
    dir_.Write("zqvOMC01.int", "IFG=50\n");
    LoadParams load{};
    // memcpy fills all twelve bytes with no NUL. The load refuses the name whole and logs it in
    // full, rather than opening an 11-character prefix.
    std::memcpy(load.portName, "COM123456789", 12);
    load.lineFlag = 1;
    load.baudRate = 9600;
    load.dataBits = 8;
    EXPECT_EQ(Request(ZQV_REQ_LOAD, &load), 2);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Fail to open COM123456789"}));
    EXPECT_EQ(context_->portHandle, nullptr);
    EXPECT_EQ(QelSim_CallCount(QELSIM_MKCLIENT), 0);

    ASSERT_EQ(Load(), 0);
    ChangeParams change{};
    std::memcpy(change.portName, "ABCDEFGHIJKL", 12);
    EXPECT_EQ(Request(ZQV_REQ_CHANGE_PARAMS, &change), 2);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: ChangeZqvParams() open new COM port failed"}));
    EXPECT_EQ(context_->portHandle, nullptr);
    // After a refused change, the stored name is empty, so the following reopen has no device to
    // open and returns 2.
    EXPECT_STREQ(context_->line.portName, "");
    // Nor does a reopen open one under a cut name.
    EXPECT_EQ(Request(ZQV_REQ_REOPEN_LINE, nullptr), 2);
    for (const fake::Event& e : fake::Events()) EXPECT_NE(e.kind, fake::Event::Open) << e;
    EXPECT_TRUE(fake::PortNamed("COM12345678").Opens().empty());
    EXPECT_TRUE(fake::PortNamed("ABCDEFGHIJK").Opens().empty());
}

}  // namespace
