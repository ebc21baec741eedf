// The command exchange and the station session on a scripted station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/clock.h"
#include "commands/exchange.h"
#include "commands/session.h"
#include "line_fixture.h"
#include "results.h"

namespace {

using zqvtest::Frame;
using zqvtest::LogLine;
namespace fake = zqvtest::fake;

// Fixture for single command exchanges: it loads IFG=50, which matches the 50 ms pauses the tests
// expect, and wires the scripted station to the fixture's port so each command written is answered
// by the next text queued with Then.
class Exchange : public zqvtest::LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        // ASSERT_EQ ends SetUp before Wire if the configuration fails to load, so no test runs on
        // an unconfigured line.
        ASSERT_EQ(Load("IFG=50\n"), 0);
        station_.Wire(Port());
    }

    // Holds the queued answers, records every command written (Commands), and reports how many
    // queued answers were never handed out (Left).
    zqvtest::ScriptedStation station_;
};

// With nothing queued, every try times out. The expected elapsed time is 7 × 50 pause + 6 × 100
// retry pause + 7 × 4000 read time-out = 350 + 600 + 28000 = 28950 ms.
TEST_F(Exchange, SilentStationCostsSevenTriesSixRetryLinesAndTheirPauses) {
    context_->zqvNumber = 3;
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    char time[zqv::kClockTextSize] = {};
    EXPECT_EQ(zqv::GetTime(&call, time), zqv::CommandResult::kNoAnswer);
    // Each try resends the same command text, check field included.
    EXPECT_EQ(station_.Commands(), std::vector<std::string>(7, "*TIME B6F6\r"));
    std::vector<uint32_t> sleeps{50};
    // The pauses are one 50 before the first try, then a 100, 50 pair for each of the six retries:
    // 13 sleeps in all.
    for (int i = 0; i < 6; ++i) sleeps.insert(sleeps.end(), {100, 50});
    EXPECT_EQ(fake::Sleeps(), sleeps);
    std::vector<std::string> retries;
    for (const auto& line : zqvtest::LogTexts()) {
        if (line.find("retry") != std::string::npos) retries.push_back(line);
    }
    ASSERT_EQ(retries.size(), 6u);
    EXPECT_EQ(retries[0], "ZQVOMC: Get Time retry 1. Tag T012 ZQV 3 Station 12");
    EXPECT_EQ(retries[5], "ZQVOMC: Get Time retry 6. Tag T012 ZQV 3 Station 12");
    // Each try waited one read time-out for the first character.
    EXPECT_EQ(fake::ElapsedMs(), 50 * 7 + 100 * 6 + 4000 * 7);
}

TEST_F(Exchange, ErrorAnswersAreLoggedEachTryAndRefuseTheCommand) {
    // The check digits from CrcDigits make each answer pass the check, so it counts as an error
    // answer, not a damaged one. All seven are logged at level 32 and the result is kRefused, not
    // kNoAnswer.
    for (int i = 0; i < 7; ++i) station_.Then("Error 5" + zqvtest::CrcDigits("Error 5") + "\r");
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    char time[zqv::kClockTextSize] = {};
    EXPECT_EQ(zqv::GetTime(&call, time), zqv::CommandResult::kRefused);
    int errors = 0;
    for (const auto& line : zqvtest::LogLines()) {
        if (line.text == "ZQVOMC: Get Time: Error 5") {
            ++errors;
            EXPECT_EQ(line.level, 32);
        }
    }
    EXPECT_EQ(errors, 7);
}

TEST_F(Exchange, EmptyPayloadReadsOneMoreFrameThenTriesAgain) {
    // Every try: an empty frame, then something else; never accepted.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("") + Frame("Error 9"));
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    char time[zqv::kClockTextSize] = {};
    EXPECT_EQ(zqv::GetTime(&call, time), zqv::CommandResult::kRefused);
    // Seven commands show that an empty payload fails the try just as an error answer does.
    EXPECT_EQ(station_.Commands().size(), 7u);
    EXPECT_EQ(Port().PendingInput(), 0u);  // the second frame of every try was read
}

// The payload "3" plus its check digits and carriage return is accepted as a complete answer.
// EnterSystem gives 1 for it and sends the command as one checked frame.
TEST_F(Exchange, FiveCharacterCheckedTextIsAPayload) {
    station_.Then(Frame("3"));
    EXPECT_EQ(zqv::EnterSystem(context_.get(), 12), 1);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>{Frame("*ENSY 7086")});
}

// Three tries: the first answer has a bad check field, the second lacks its carriage return so the
// read times out, and the third is a clean frame whose text is copied out.
TEST_F(Exchange, DamagedAnswerIsRetriedAndACleanOneAccepted) {
    station_.Then("12:30:00XXXX\r");
    station_.Then("12:30:00");  // no carriage return: the next try's read times out
    station_.Then(Frame("12:30:00"));
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    char time[zqv::kClockTextSize] = {};
    EXPECT_EQ(zqv::GetTime(&call, time), zqv::CommandResult::kDone);
    EXPECT_STREQ(time, "12:30:00");
    EXPECT_EQ(station_.Commands().size(), 3u);
}

// Session tests reuse the Exchange setup unchanged.
class Session : public Exchange {};

// The login order is: a break answered by a bare carriage return, then *INEC 0 answered with "0",
// then *SYTE answered with the name and address, then *ENSY carrying passwords[12], answered with
// "3". Success sets sessionOpen[12] and logs nothing.
TEST_F(Session, LoginSendsBreakEchoOffIdentityAndPassword) {
    context_->zqvNumber = 1;
    std::snprintf(context_->passwords[12], sizeof context_->passwords[12], "ab12");
    station_.Then("\r");
    station_.Then(Frame("0"));
    station_.Then(Frame("\"NORTH 1\",12"));
    station_.Then(Frame("3"));
    EXPECT_EQ(zqv::StationLogin(context_.get(), 12), 1);
    EXPECT_EQ(station_.Commands(), (std::vector<std::string>{"\x03\r", "*INEC 07FF3\r", "*SYTE B30D\r",
                                                             Frame("*ENSY ab12")}));
    EXPECT_EQ(context_->sessionOpen[12], 1u);
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

// Only one answer is queued, and it comes after the break. It is taken as the confirmation, so
// *INEC is sent but no answer to it is read.
TEST_F(Session, AnswerToTheBreakThatConfirmsEndsEchoOffAtOnce) {
    station_.Then("00030\r");
    EXPECT_EQ(zqv::SetEchoOff(context_.get(), 4), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands(), (std::vector<std::string>{"\x03\r", "*INEC 07FF3\r"}));
}

// When the break gets no answer, *INEC is never sent. Seven unanswered breaks give kNoAnswer.
TEST_F(Session, EchoOffWithoutAnyAnswerGivesTwoAfterSevenBreaks) {
    EXPECT_EQ(zqv::SetEchoOff(context_.get(), 4), zqv::CommandResult::kNoAnswer);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>(7, "\x03\r"));
}

TEST_F(Session, EchoOffGivesUpOnAStationThatNeverConfirms) {
    // Every try: the break answered, then chatter that never confirms; each
    // try reads a bounded number of frames.
    for (int i = 0; i < 7; ++i) {
        station_.Then("\r");
        std::string chatter;
        for (int f = 0; f < 60; ++f) chatter += Frame("noise");
        station_.Then(chatter);
    }
    EXPECT_EQ(zqv::SetEchoOff(context_.get(), 4), zqv::CommandResult::kRefused);
    // 14 commands are a break and an *INEC for each of the seven tries. Left() being 0 shows every
    // queued answer was used. Answers that never confirm give kRefused rather than kNoAnswer.
    EXPECT_EQ(station_.Commands().size(), 14u);
    EXPECT_EQ(station_.Left(), 0u);
}

// A damaged, missing or wrong answer to "*INEC 0" is one failed try of
// seven, as a missing answer to the break is: one glitch on the line does
// not fail the login.
TEST_F(Session, AGlitchInTheEchoOffAnswerGoesToTheNextTry) {
    struct Case {
        const char* name;
        std::string answer;  // to the first "*INEC 0"
    } const cases[] = {
        {"damaged", "00031\r"},
        {"missing", ""},
        {"error", Frame("Error 1")},
        {"cut", "000"},
    };
    // Each case gets a fresh station, and the port's input is cleared, so leftover text from the
    // previous case is not read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        station_ = zqvtest::ScriptedStation();
        station_.Wire(Port());
        Port().ClearInput();
        station_.Then("\r");
        station_.Then(c.answer);
        // The second try is answered cleanly, so each case costs exactly two breaks and two *INEC
        // commands.
        station_.Then("\r");
        station_.Then("00030\r");
        EXPECT_EQ(zqv::SetEchoOff(context_.get(), 4), zqv::CommandResult::kDone);
        EXPECT_EQ(station_.Commands(),
                  (std::vector<std::string>{"\x03\r", "*INEC 07FF3\r", "\x03\r", "*INEC 07FF3\r"}));
    }
    // And the whole login goes on to the station's name and password.
    station_ = zqvtest::ScriptedStation();
    // The same glitch, a missing answer to the first *INEC, inside a full login.
    station_.Wire(Port());
    station_.Then("\r");
    station_.Then("");
    station_.Then("\r");
    station_.Then(Frame("0"));
    station_.Then(Frame("\"OMC\",12"));
    station_.Then(Frame("3"));
    EXPECT_EQ(zqv::StationLogin(context_.get(), 12), 1);
    EXPECT_EQ(context_->sessionOpen[12], 1u);
}

// Each try receives one frame that is not a confirmation and then silence. This gives kNoAnswer,
// unlike the endless-chatter case, which gives kRefused.
TEST_F(Session, EchoOffFailsWhenEveryTryLosesItsAnswer) {
    for (int i = 0; i < 7; ++i) {
        station_.Then("\r");
        station_.Then(Frame("nothing yet"));  // then silence
    }
    EXPECT_EQ(zqv::SetEchoOff(context_.get(), 4), zqv::CommandResult::kNoAnswer);
    EXPECT_EQ(station_.Commands().size(), 14u);
}

TEST_F(Session, NameAndAddressScan) {
    struct Case {
        std::string payload;
        zqv::CommandResult result;
    } const cases[] = {
        {"\"NORTH 1\",12", zqv::CommandResult::kDone},
        {"\"NORTH 1\", 12", zqv::CommandResult::kRefused},  // the blank became an underscore
        {"NORTH ,7", zqv::CommandResult::kRefused},  // the blank became an underscore too
        {"NORTH,7", zqv::CommandResult::kRefused},  // the name runs on to the next blank
        {"\"" + std::string(99, 'N') + "\",1", zqv::CommandResult::kDone},
        {"\"" + std::string(100, 'N') + "\",1", zqv::CommandResult::kRefused},  // longer than the name buffer
        {"NORTH", zqv::CommandResult::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Log lines are cleared for each case, so the level-8 check sees only the current case's
        // lines.
        QelSim_ClearLogLines();
        station_.Then(Frame(c.payload));
        EXPECT_EQ(zqv::GetStationNameAddress(context_.get(), 12), c.result);
        if (c.result == zqv::CommandResult::kRefused) {
            EXPECT_EQ(zqvtest::LogLines(),
                      (std::vector<LogLine>{{8, "ZQVOMC: Get Station name & address(), sscanf() failed"}}));
        }
    }
}

// "1" in answer to *ENSY means the password was refused. The session still opens, and one level-32
// line reports read-only mode.
TEST_F(Session, RefusedPasswordStillOpensAReadOnlySession) {
    station_.Then("00030\r");
    station_.Then("");  // *INEC 0 needs no second answer
    station_.Then(Frame("\"OMC\",12"));
    station_.Then(Frame("1"));
    EXPECT_EQ(zqv::StationLogin(context_.get(), 12), 1);
    EXPECT_EQ(context_->sessionOpen[12], 1u);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{32, "ZQVOMC: Incorrect Password. ZQV 1 in Read-only mode"}}));
}

TEST_F(Session, LoginFailures) {
    // With nothing queued, the login stops at the echo-off step and returns 0.
    EXPECT_EQ(zqv::StationLogin(context_.get(), 12), 0);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Failed to Set Echo OFF. ZQV 1"}));

    QelSim_ClearLogLines();
    station_.Then("00030\r");
    station_.Then("");
    // Seven error answers use up every try of the name and address read. Each is logged, then a
    // final failure line is logged, and sessionOpen stays 0.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("Error 2"));
    EXPECT_EQ(zqv::StationLogin(context_.get(), 12), 0);
    const auto lines = zqvtest::LogLines();
    EXPECT_EQ(lines.front(), (LogLine{32, "ZQVOMC: Get station name & Address: Error 2"}));
    EXPECT_EQ(lines.back(), (LogLine{32, "ZQVOMC: Failed to read Station name and address ZQV 1"}));
    EXPECT_EQ(context_->sessionOpen[12], 0u);
}

TEST_F(Session, ExitSystemSendsOneFrameAndReadsNothing) {
    station_.Then(Frame("anything"));
    EXPECT_EQ(zqv::ExitSystem(context_.get(), 0), 1);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>{"*EXSY 1D18\r"});
    // The queued answer stays in the port's input in full, which shows ExitSystem reads nothing
    // back.
    EXPECT_EQ(Port().PendingInput(), Frame("anything").size());
}

// With stopWord set, a read request sends only *EXSY and calls RMCLIENT once.
TEST_F(Session, StopWordEndsTheSessionWithExitSystem) {
    context_->stopWord = 1;
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>{"*EXSY 1D18\r"});
    EXPECT_EQ(QelSim_CallCount(QELSIM_RMCLIENT), 1);
}

}  // namespace
