// Line transport over the fake serial port and the simulated modem manager.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "fake_platform.h"
#include "host_log.h"
#include "link/transport.h"
#include "platform/platform.h"
#include "results.h"
#include "zqvomc/host_services.h"

using zqvtest::LogLine;
using zqvtest::LogLines;
namespace fake = zqvtest::fake;
using Event = fake::Event;

// FlushBuffer's buffer is the driver's one heap allocation; a test makes it
// fail. Every other allocation takes the ordinary path.
namespace {
// One-shot switch for the replacement operator below: a test sets it, and the first matching
// request clears it again. Only one allocation fails, and later allocations of the same size
// succeed.
bool failFlushAllocation = false;
// Size the replacement operator matches on. FlushBufferReadsAtMost32000Bytes shows the same number
// as FlushBuffer's read limit: 40000 bytes queued leave 8000 unread.
constexpr std::size_t kFlushBufferBytes = 32000;
}  // namespace

// Replaces the global nothrow array new for the whole test binary. A request is chosen by size
// alone, so any nothrow array allocation of exactly 32000 bytes fails while the switch is set. The
// switch is cleared before nullptr is returned, so a second request of that size goes through.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (failFlushAllocation && size == kFlushBufferBytes) {
        failFlushAllocation = false;
        return nullptr;
    }
    // Every other request goes to the throwing operator new[]. Any exception becomes nullptr, as
    // the nothrow form must return instead of throwing.
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

constexpr const char* kPort = "COM1";
constexpr const char* kFrame = "*EXSY 1D18\r";
// The log line a failed receive leaves behind. "Slave 7" matches the zqvNumber that SetUp gives
// the context.
const LogLine kReadFailed{8, "ZQVOMC: Failed to read character from Slave 7"};

// A context as load leaves it on a direct line: port open, read time-out
// commTimeout (4 s), 100 ms gap, ZQV 7.
class SerialTransport : public ::testing::Test {
protected:
    // Each test starts from a reset host and fake platform and a new context, so logs, events and
    // connections from earlier tests never carry over.
    void SetUp() override {
        zqvtest::ResetHost();
        fake::Reset();
        context_ = zqvtest::NewContext();
        context_->zqvNumber = 7;
        // commTimeout is in hundredths of a second. 400 gives the 4000 ms read wait that
        // SilentStationEndsTheFrameAfterOneReadTimeOut measures.
        context_->commTimeout = 400;
        context_->interFrameGap = 100;
        context_->emergencyArmed = 1;
        // Every connection slot starts empty. The modem tests then fill only slots 12 and 13, and
        // ZqvmmSim_OpenConnections counts just those.
        for (uint16_t& c : context_->connections) c = ZQV_CONN_NONE;
        LineParams line{};
        std::strcpy(line.portName, kPort);
        line.baudRate = 9600;
        line.dataBits = 8;
        line.controlFlags = zqv::kControlFlagsAtLoad;
        // The port is opened the way load opens it. A freshly opened port reads with 100 (see
        // OpenLine below), so the next step sets commTimeout explicitly.
        context_->portHandle = zqv::OpenLine(line);
        ASSERT_NE(context_->portHandle, nullptr);
        zqv::SetReadTimeout(context_->portHandle, context_->commTimeout);
        port_ = &fake::PortNamed(kPort);
        // Opening the port and setting its time-out are recorded too. They are cleared here so
        // that Events, TimeoutsSet and Sleeps hold only what the test itself causes, for example
        // {5, 400} in the FlushBuffer test.
        port_->ClearRecords();
        fake::ClearEvents();
        fake::ClearSleeps();
        // The buffer has exactly kResponseBufferSize bytes, with no slack, so a write one byte
        // past the end lands outside the allocation.
        buffer_ = std::make_unique<char[]>(zqv::kResponseBufferSize);  // exact size: ASan sees an overrun
    }

    // Tests that close the port themselves set portHandle to nullptr, so the port is not closed a
    // second time. StaleHandleUses then catches any use of a handle after it was closed.
    void TearDown() override {
        if (context_->portHandle != nullptr) {
            EXPECT_EQ(zqv::ClosePort(context_->portHandle), 0);
        }
        EXPECT_EQ(fake::StaleHandleUses(), 0);
    }

    // Receives into the test buffer for station 12.
    zqv::LinkResult Receive() { return zqv::ReceiveFrame(context_.get(), buffer_.get(), 12); }

    std::unique_ptr<zqv::DriverContext> context_;
    fake::Port* port_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

// modemMode values 0, 2 and 255 all have to take the serial path. Each round clears the events and
// queues stale input first, so the expected list covers this round only.
TEST_F(SerialTransport, EverySendWaitsTheGapThenDropsStaleInputThenWritesTheFrameOnce) {
    context_->interFrameGap = 250;
    // modemMode other than 1 means the serial port.
    for (uint8_t mode : {0, 2, 255}) {
        SCOPED_TRACE(static_cast<int>(mode));
        context_->modemMode = mode;
        fake::ClearEvents();
        port_->QueueInput("stale answer\r");
        EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kOk);
        // "late" arrives 10 ms after the first send. That is inside the next send's 250 ms gap, so
        // the purge that follows the sleep drops it and PendingInput ends at 0. A purge before the
        // sleep would leave those 5 bytes unread.
        port_->QueueInput("late\r", 10);
        EXPECT_EQ(zqv::SendFrame(context_.get(), "*INEC 07FF3\r", 12), zqv::LinkResult::kOk);
        const std::vector<Event> expected = {
            {Event::Sleep, "", 250, ""},
            {Event::Purge, kPort, 0, ""},
            {Event::Write, kPort, 0, kFrame},
            {Event::Sleep, "", 250, ""},
            {Event::Purge, kPort, 0, ""},
            {Event::Write, kPort, 0, "*INEC 07FF3\r"},
        };
        EXPECT_EQ(fake::Events(), expected);
        EXPECT_EQ(port_->PendingInput(), 0u);
    }
    EXPECT_TRUE(LogLines().empty());
}

// The responder queues the answer 300 ms after the frame is written. Elapsed time is then 100 ms
// of SetUp's inter-frame gap plus the 300 ms the station takes.
TEST_F(SerialTransport, AnswerToTheFrameIsReceivedAfterTheSend) {
    port_->SetResponder([](fake::Port& port, std::string_view written) {
        if (written == kFrame) port.QueueInput("AB4142\r", 300);
    });
    ASSERT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kOk);
    ASSERT_EQ(Receive(), zqv::LinkResult::kOk);
    EXPECT_STREQ(buffer_.get(), "AB4142\r");
    EXPECT_EQ(fake::ElapsedMs(), 100 + 300);
}

// FailWrite makes the write itself fail, which gives a hard failure. LimitWrite lets fewer bytes
// out than the frame holds, which gives a soft failure even when 0 bytes go out. The cases run in
// order on the same port, and the last one passes -1 and expects the whole frame to be sent.
TEST_F(SerialTransport, WriteFailureAndShortWrite) {
    struct Case {
        const char* name;
        void (*script)(fake::Port&);
        zqv::LinkResult result;
    } const cases[] = {
        {"write fails", [](fake::Port& p) { p.FailWrite(1); }, zqv::LinkResult::kHardFailure},
        {"short write", [](fake::Port& p) { p.LimitWrite(4); }, zqv::LinkResult::kSoftFailure},
        {"nothing written", [](fake::Port& p) { p.LimitWrite(0); }, zqv::LinkResult::kSoftFailure},
        {"whole frame", [](fake::Port& p) { p.LimitWrite(-1); }, zqv::LinkResult::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script(*port_);
        EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), c.result);
    }
    EXPECT_TRUE(LogLines().empty());
}

// A receive stops at the first '\r' or '>', stores that terminator, and leaves the rest queued.
// Line feeds are dropped wherever they appear. For example, "\nA\nB\n\n4142\r\nnext" stores
// "AB4142\r" and leaves "\nnext". Bytes at or above 0x80 pass through unchanged.
TEST_F(SerialTransport, ReceivedFrameEndsAtCarriageReturnOrPromptAndLosesItsLineFeeds) {
    struct Case {
        std::string input;
        std::string text;
        std::string left;  // what stays unread
    } const cases[] = {
        {"AB4142\r", "AB4142\r", ""},
        {"\nA\nB\n\n4142\r\nnext", "AB4142\r", "\nnext"},
        {">", ">", ""},
        {"AB>4142\r", "AB>", "4142\r"},
        {"\x80\xff\x7f\x01\r", "\x80\xff\x7f\x01\r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        port_->ClearInput();
        port_->QueueInput(c.input);
        EXPECT_EQ(Receive(), zqv::LinkResult::kOk);
        EXPECT_EQ(std::string(buffer_.get()), c.text);
        EXPECT_EQ(port_->PendingText(), c.left);
    }
    EXPECT_TRUE(LogLines().empty());
}

// The limit counts stored characters including the terminator. 2999 characters plus CR or '>' make
// 3000 and succeed. With 3000 'A' the buffer is full before the CR arrives, so the receive fails
// hard, logs at level 32, and leaves "\rX" unread.
TEST_F(SerialTransport, FrameHoldsAtMost3000CharactersWithItsTerminator) {
    std::string withLineFeeds;
    // Line feeds at i = 0, 100, ... 2900: 30 of them among 2999 'A'. They are dropped, so the
    // frame still stores exactly 3000 characters with its CR.
    for (int i = 0; i < 2999; ++i) withLineFeeds += (i % 100 == 0) ? "\nA" : "A";
    struct Case {
        const char* name;
        std::string input;
        zqv::LinkResult result;
        std::size_t stored;
        std::string left;
    } const cases[] = {
        {"2999 and CR", std::string(2999, 'A') + "\r", zqv::LinkResult::kOk, 3000, ""},
        {"2999 and prompt", std::string(2999, 'A') + ">", zqv::LinkResult::kOk, 3000, ""},
        {"line feeds do not count", withLineFeeds + "\r", zqv::LinkResult::kOk, 3000, ""},
        {"3000 and CR", std::string(3000, 'A') + "\rX", zqv::LinkResult::kHardFailure, 3000, "\rX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log for each case, so the comparison below sees only this case's lines.
        zqvtest::ResetHost();
        port_->QueueInput(c.input);
        EXPECT_EQ(Receive(), c.result);
        EXPECT_EQ(std::strlen(buffer_.get()), c.stored);
        EXPECT_EQ(port_->PendingText(), c.left);
        // Drops whatever a failing case left unread, so it cannot become the start of the next
        // case's frame.
        port_->ClearInput();
        const std::vector<LogLine> expected =
            c.result == zqv::LinkResult::kOk ? std::vector<LogLine>{}
                          : std::vector<LogLine>{{32, "ZQVOMC: Response frame too long. Slave 7"}};
        EXPECT_EQ(LogLines(), expected);
    }
}

// Silence ends the frame after one read time-out, whether or not part of a frame already arrived.
// Either way the result is a hard failure and one log line.
TEST_F(SerialTransport, SilentStationEndsTheFrameAfterOneReadTimeOut) {
    struct Case {
        const char* name;
        const char* sent;  // before the station falls silent
    } const cases[] = {{"nothing", ""}, {"part of a frame", "AB41"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zqvtest::ResetHost();
        port_->QueueInput(c.sent);
        // ElapsedMs keeps running across cases, so the wait is measured from this case's start.
        const int64_t start = fake::ElapsedMs();
        EXPECT_EQ(Receive(), zqv::LinkResult::kHardFailure);
        EXPECT_EQ(fake::ElapsedMs() - start, 4000);  // commTimeout 400 hundredths
        EXPECT_EQ(LogLines(), std::vector<LogLine>{kReadFailed});
    }
    // All the time passes in read time-outs. The receive path never sleeps.
    EXPECT_TRUE(fake::Sleeps().empty());
}

// The time-out applies to each character, not to the whole frame. Each byte arrives 3900 ms after
// the last, under the 4000 ms limit, so the frame completes after 3 × 3900 = 11700 ms.
TEST_F(SerialTransport, EachCharacterWaitsTheWholeReadTimeOut) {
    port_->QueueInput("A", 3900);
    port_->QueueInput("B", 3900);
    port_->QueueInput("\r", 3900);
    EXPECT_EQ(Receive(), zqv::LinkResult::kOk);
    EXPECT_STREQ(buffer_.get(), "AB\r");
    EXPECT_EQ(fake::ElapsedMs(), 3 * 3900);
}

TEST_F(SerialTransport, ClosedPortFailsSendAndReceive) {
    ASSERT_EQ(zqv::ClosePort(context_->portHandle), 0);
    // Nulling the handle keeps TearDown from closing it again. Only the receive logs, so the log
    // holds kReadFailed alone.
    context_->portHandle = nullptr;
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(Receive(), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(LogLines(), std::vector<LogLine>{kReadFailed});
}

// FlushBuffer sets a read time-out of 5 and reads until the line stays quiet for 50 ms, then sets
// commTimeout again. "abc" arrives at 0 and "def" at 40, then quiet from 40 to 90 ends the drain.
// "late", due at 100, stays queued.
TEST_F(SerialTransport, FlushBufferDrainsUntilQuietFor50MsThenRestoresTheTimeOut) {
    port_->QueueInput("abc");
    port_->QueueInput("def", 40);
    port_->QueueInput("late", 60);  // 100 ms after the first bytes
    zqv::FlushBuffer(context_.get());
    EXPECT_EQ(port_->PendingText(), "late");
    EXPECT_EQ(fake::ElapsedMs(), 40 + 50);
    EXPECT_EQ(port_->TimeoutsSet(), (std::vector<int32_t>{5, 400}));
    EXPECT_EQ(port_->ReadTimeout(), 400);
    EXPECT_TRUE(LogLines().empty());
}

// With 40000 bytes waiting, FlushBuffer stops once 32000 are read and takes no time waiting for
// quiet. commTimeout is changed to 250 beforehand to show that the restored time-out comes from
// the context field, not from the port's earlier 400.
TEST_F(SerialTransport, FlushBufferReadsAtMost32000Bytes) {
    port_->QueueInput(std::string(40000, 'x'));
    context_->commTimeout = 250;
    zqv::FlushBuffer(context_.get());
    EXPECT_EQ(port_->PendingInput(), 8000u);
    EXPECT_EQ(fake::ElapsedMs(), 0);
    EXPECT_EQ(port_->ReadTimeout(), 250);
}

TEST_F(SerialTransport, FlushBufferWithoutMemoryDrainsNothing) {
    port_->QueueInput("abc");
    failFlushAllocation = true;
    zqv::FlushBuffer(context_.get());
    // The switch clears itself only when a 32000-byte request arrives. It is reset here as well,
    // so it cannot reach a later test.
    failFlushAllocation = false;
    // Without its buffer FlushBuffer logs at level 0, reads nothing and never touches the port's
    // time-out.
    EXPECT_EQ(LogLines(), (std::vector<LogLine>{{0, "ZQVOMC: FlushBuffer() Failed to allocate memory for buffer"}}));
    EXPECT_EQ(port_->PendingText(), "abc");
    EXPECT_TRUE(port_->TimeoutsSet().empty());
}

TEST(OpenLine, PassesTheLineSettingsAndNameAsTheHostLeftThem) {
    fake::Reset();
    LineParams line{};
    // portName holds 12 bytes, so eleven 'X' plus the zero from the value-initialised struct is
    // the longest name accepted.
    std::memset(line.portName, 'X', sizeof line.portName - 1);  // eleven characters, the longest name
    line.baudRate = 19200;
    line.dataBits = 7;
    line.stopBits = 2;
    line.parity = 2;
    line.controlFlags = 0x1000;
    const zqv::PortHandle port = zqv::OpenLine(line);
    ASSERT_NE(port, nullptr);
    fake::Port& opened = fake::PortNamed("XXXXXXXXXXX");
    EXPECT_EQ(opened.Opens(), (std::vector<fake::PortSettings>{{"XXXXXXXXXXX", 19200, 7, 2, 2, 0x1000}}));
    // A port that OpenLine has just opened reads with a time-out of 100 until the caller sets
    // another.
    EXPECT_EQ(opened.ReadTimeout(), 100);
    EXPECT_EQ(zqv::ClosePort(port), 0);

    // No terminator in the host's field, or no name: nothing is opened.
    fake::Reset();
    // Neither a field with no terminator nor an empty name reaches the platform: the event list
    // stays empty.
    std::memset(line.portName, 'X', sizeof line.portName);
    EXPECT_EQ(zqv::OpenLine(line), nullptr);
    std::memset(line.portName, 0, sizeof line.portName);
    EXPECT_EQ(zqv::OpenLine(line), nullptr);
    EXPECT_TRUE(fake::Events().empty());
}

TEST(OpenLine, GivesNullWhenThePortCannotBeOpened) {
    // Failing at open, at getting the state or at setting the state all give nullptr. IsOpen shows
    // that a device opened before a later step fails is not left open.
    for (zqv::PortResult code : {zqv::PORT_OPEN_FAILED, zqv::PORT_GETSTATE_FAILED, zqv::PORT_SETSTATE_FAILED}) {
        SCOPED_TRACE(code);
        fake::Reset();
        LineParams line{};
        std::strcpy(line.portName, "ttyS0");
        fake::PortNamed("ttyS0").FailOpen(code, 1);
        EXPECT_EQ(zqv::OpenLine(line), nullptr);
        EXPECT_FALSE(fake::PortNamed("ttyS0").IsOpen());
    }
    // A device that admits one opener refuses a second open.
    LineParams line{};
    std::strcpy(line.portName, "ttyS0");
    // The last loop round used up its one injected failure, so this open succeeds. The second open
    // of the same name is the one the fake device refuses.
    const zqv::PortHandle first = zqv::OpenLine(line);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zqv::OpenLine(line), nullptr);
    EXPECT_EQ(fake::PortNamed("ttyS0").RefusedSecondOpens(), 1);
    EXPECT_EQ(zqv::ClosePort(first), 0);
}

// Modem mode: station 12 reached through its modem-manager connection.
class ModemTransport : public SerialTransport {
protected:
    // The serial port from the base SetUp is closed and its handle nulled, which also keeps the
    // base TearDown from closing it. Stations 12 and 13 get modem-manager connections stored
    // straight into the context table. The connect events are then cleared.
    void SetUp() override {
        SerialTransport::SetUp();
        ASSERT_EQ(zqv::ClosePort(context_->portHandle), 0);
        context_->portHandle = nullptr;
        context_->modemMode = 1;
        ASSERT_EQ(ZQVMM_Connect(12, 400, &context_->connections[12]), 0);
        ASSERT_EQ(ZQVMM_Connect(13, 400, &context_->connections[13]), 0);
        fake::ClearEvents();
    }
    // A reference into the context's table, so a test sees at once any slot the driver clears or
    // changes.
    uint16_t& Connection(int station) { return context_->connections[station]; }
};

// In modem mode the send still sleeps the gap, but the serial port sees no purge or write. Only
// one flush and one send go to the modem manager.
TEST_F(ModemTransport, SendWaitsTheGapThenFlushesAndSendsOverTheStationsConnection) {
    context_->interFrameGap = 250;
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kOk);
    EXPECT_EQ(fake::Events(), (std::vector<Event>{{Event::Sleep, "", 250, ""}}));
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_FLUSH), 1);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 1);
    EXPECT_TRUE(LogLines().empty());
}

// Station 14 is attached and connected just for this test. The answer "00030\r" is 6 characters
// including the CR, which matches the 6 receive calls.
TEST_F(ModemTransport, FrameExchangeWithAStationOnItsConnection) {
    ASSERT_EQ(ZqvmmSim_AttachStationText(14, nullptr), 0);
    ASSERT_EQ(ZQVMM_Connect(14, 400, &Connection(14)), 0);
    ASSERT_EQ(zqv::SendFrame(context_.get(), "*INEC 07FF3\r", 14), zqv::LinkResult::kOk);
    ASSERT_EQ(zqv::ReceiveFrame(context_.get(), buffer_.get(), 14), zqv::LinkResult::kOk);
    EXPECT_STREQ(buffer_.get(), "00030\r");
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_RECEIVE), 6);  // one character per call
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(ModemTransport, FailedFlushIsLoggedAndTheSendGoesOn) {
    // A flush failure code of 5 is only logged at level 0. The send still goes out and the result
    // stays kOk.
    ZqvmmSim_FailCall(ZQVMMSIM_FLUSH, 5, 1);
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kOk);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 1);
    EXPECT_EQ(LogLines(), (std::vector<LogLine>{{0, "ZQVOMC: MM_FLUSH() Failed. rc = 5"}}));
}

// Only send error 6 leads to a disconnect. It clears the station's slot and disarms
// emergencyArmed. Error 3 is a soft failure, and 9 and 12 are hard failures that keep the
// connection.
TEST_F(ModemTransport, SendErrorCodes) {
    struct Case {
        int32_t code;
        zqv::LinkResult result;
        const char* text;
        bool disconnects;
    } const cases[] = {
        {3, zqv::LinkResult::kSoftFailure, "writing error", false},
        {6, zqv::LinkResult::kHardFailure, "conn. broken", true},
        {9, zqv::LinkResult::kHardFailure, "comm. error", false},
        {12, zqv::LinkResult::kHardFailure, "connection timeout", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        zqvtest::ResetHost();
        // Re-armed and reconnected in each case, because case 6 disarms and drops station 12.
        context_->emergencyArmed = 1;
        ASSERT_EQ(ZQVMM_Connect(12, 400, &Connection(12)), 0);
        ZqvmmSim_FailCall(ZQVMMSIM_SEND, c.code, 1);
        EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), c.result);
        EXPECT_EQ(LogLines(), (std::vector<LogLine>{
                                  {32, std::string("ZQVOMC: Send() error sent: *EXSY 1D18\r ZQVMM_Send() ") + c.text}}));
        EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), c.disconnects ? 1 : 0);
        EXPECT_EQ(Connection(12) == ZQV_CONN_NONE, c.disconnects);
        EXPECT_EQ(context_->emergencyArmed, c.disconnects ? 0u : 1u);
    }
}

// Send error 6 is injected for every call. The first failure drops station 12 and disarms, so the
// second failure, on station 13, keeps its connection. The one open connection left is station
// 13's.
TEST_F(ModemTransport, OneEmergencyDisconnectPerRequest) {
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 6, -1);
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(Connection(12), ZQV_CONN_NONE);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 1);
    // The same request meets a broken connection again: nothing is dropped.
    const uint16_t live = Connection(13);
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 13), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(Connection(13), live);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 1);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 1);
}

TEST_F(ModemTransport, NoEmergencyDisconnectWhileDisarmed) {
    context_->emergencyArmed = 0;  // as during the connect and disconnect writes
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 6, 1);
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 0);
    EXPECT_NE(Connection(12), ZQV_CONN_NONE);
}

TEST_F(ModemTransport, FailedEmergencyDisconnectForgetsTheHandleAnyway) {
    // The disconnect fails with code 7. The slot is still set to ZQV_CONN_NONE and the context
    // disarmed, and the failure is logged second, at level 8.
    ZqvmmSim_FailCall(ZQVMMSIM_SEND, 6, 1);
    ZqvmmSim_FailCall(ZQVMMSIM_DISCONNECT, 7, 1);
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 12), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(Connection(12), ZQV_CONN_NONE);
    EXPECT_EQ(context_->emergencyArmed, 0u);
    ASSERT_EQ(LogLines().size(), 2u);
    EXPECT_EQ(LogLines()[1],
              (LogLine{8, "ZQVOMC: EmergencyDisconnect() error ZQVMM_Disconnect() ill. conn. reference"}));
}

// Each receive error is logged together with kReadFailed, and the modem manager is asked only
// once: there is no retry. Errors 0 and 9 are soft failures, 6 and 3 hard ones.
TEST_F(ModemTransport, ReceiveErrorCodes) {
    struct Case {
        int32_t code;  // 0: the connection's own answer (no station: comm. error)
        zqv::LinkResult result;
        const char* text;
    } const cases[] = {
        {0, zqv::LinkResult::kSoftFailure, "comm. error"},
        {9, zqv::LinkResult::kSoftFailure, "comm. error"},
        {6, zqv::LinkResult::kHardFailure, "conn. broken"},
        {3, zqv::LinkResult::kHardFailure, "writing error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        zqvtest::ResetHost();
        ASSERT_EQ(ZQVMM_Connect(12, 400, &Connection(12)), 0);
        // With code 0 nothing is injected. Station 12 has no attached station, so the connection
        // answers with its own comm. error.
        if (c.code != 0) ZqvmmSim_FailCall(ZQVMMSIM_RECEIVE, c.code, 1);
        EXPECT_EQ(Receive(), c.result);
        EXPECT_EQ(LogLines(), (std::vector<LogLine>{{8, std::string("ZQVOMC: Receive() error, ") + c.text}, kReadFailed}));
        EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 0);  // only a send disconnects
        EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_RECEIVE), 1);
    }
}

// Station numbers 1000 and 0xFFFF lie outside the connection table. Send and receive fail hard
// without calling the modem manager, EmergencyDisconnect does nothing, and both connections from
// SetUp stay open.
TEST_F(ModemTransport, StationNumberOutsideTheTableReachesNoConnection) {
    EXPECT_EQ(zqv::SendFrame(context_.get(), kFrame, 1000), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(zqv::ReceiveFrame(context_.get(), buffer_.get(), 0xFFFF), zqv::LinkResult::kHardFailure);
    zqv::EmergencyDisconnect(context_.get(), 1000);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_SEND), 0);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_RECEIVE), 0);
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_DISCONNECT), 0);
    EXPECT_EQ(ZqvmmSim_OpenConnections(), 2);
}

}  // namespace
