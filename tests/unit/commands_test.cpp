// Station commands: values and alarms, clock, channel configuration, on a
// scripted station behind the fake port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "commands/clock.h"
#include "commands/config.h"
#include "commands/exchange.h"
#include "commands/values.h"
#include "line_fixture.h"
#include "results.h"

namespace {

using zqvtest::Frame;
using zqvtest::ListEnd;
using zqvtest::LogLine;
namespace fake = zqvtest::fake;

class Commands : public zqvtest::LineTest {
protected:
    // ASSERT_EQ inside SetUp ends the test if the configuration text fails to load, so no test
    // runs against a half-loaded line. Only after that is the scripted station wired to the fake
    // port.
    void SetUp() override {
        LineTest::SetUp();
        ASSERT_EQ(Load("IFG=50\n"), 0);
        station_.Wire(Port());
        // Client 1 is the same client GateValue searches and the Alarms fixture defines its gates
        // under, so values the commands store land where the tests look.
        context_->clientId = 1;
    }

    // Looks up a gate by address in client 1 and returns its value. If the gate is not found, it
    // returns -1, so a missing gate fails a check against 7, 256 or 0 in a way that stands out.
    double GateValue(const char* address) {
        int32_t id = 0;
        double value = -1;
        if (QelSim_FindGate(1, address, &id) == 1) QelSim_GetValue(id, &value, nullptr, nullptr);
        return value;
    }

    // Each Then queues one answer for the next command the station receives, and Commands() lists
    // the commands it has received in order.
    zqvtest::ScriptedStation station_;
};

// ---- the multi-frame reader ----

// Records what ReadFrames hands over; a line "BAD" fails the try, "STOP" ends it.
class RecordingLines final : public zqv::FrameHandler {
public:
    void BeginTry() override { events.push_back("begin"); }
    // The payload is recorded before it is judged, so the "BAD" and "STOP" lines also show up in
    // the expected events.
    zqv::FrameStep Line(char* payload) override {
        events.push_back(payload);
        if (std::strcmp(payload, "BAD") == 0) return zqv::FrameStep::kReadFailed;
        if (std::strcmp(payload, "STOP") == 0) return zqv::FrameStep::kStop;
        return zqv::FrameStep::kRead;
    }
    // Returning kStopFailed ends the try at a damaged frame, which is why that case expects "bad
    // frame" to be followed only by "end: cut".
    zqv::FrameStep BadFrame(const char* /*frame*/, const char* /*errorText*/) override {
        events.push_back("bad frame");
        return zqv::FrameStep::kStopFailed;
    }
    void NotPrompt(char* frame) override { events.push_back(std::string("not prompt ") + frame); }
    // "ended" means the reader got through to the end of the answer, and "cut" means the try
    // stopped before that.
    void EndTry(bool answerEnded) override { events.push_back(answerEnded ? "end: ended" : "end: cut"); }
    std::vector<std::string> events;
};

TEST_F(Commands, MultiFrameReaderTakesItsDifferencesAsParameters) {
    using zqv::CommandResult;
    using Events = std::vector<std::string>;
    // The table varies only the answer, how many receptions may pass before the prompt, and
    // whether a cut-short answer counts as refused. From these it predicts the result, the number
    // of sends and the first try's events.
    struct Case {
        const char* name;
        std::string answer;  // to every try
        int promptReceptions;
        bool framesRefuse;
        CommandResult result;
        std::size_t tries;
        Events firstTry;
    } const cases[] = {
        {"whole answer", Frame("L1") + Frame("L2") + ListEnd(), 1, false, CommandResult::kDone, 1,
         {"begin", "L1", "L2", "end: ended"}},
        {"cut short, frames refuse", Frame("L1"), 1, true, CommandResult::kRefused, 7, {"begin", "L1", "end: cut"}},
        {"cut short", Frame("L1"), 1, false, CommandResult::kNoAnswer, 7, {"begin", "L1", "end: cut"}},
        {"a line fails the try, read to its end", Frame("BAD") + Frame("L2") + ListEnd(), 1, false,
         CommandResult::kRefused, 7, {"begin", "BAD", "L2", "end: ended"}},
        {"a line ends the try", Frame("STOP") + Frame("L2") + ListEnd(), 1, true, CommandResult::kRefused, 7,
         {"begin", "STOP", "end: cut"}},
        {"a damaged frame", Frame("L1") + "L2XXXX\r" + ListEnd(), 1, false, CommandResult::kRefused, 7,
         {"begin", "L1", "bad frame", "end: cut"}},
        {"prompt one reception late", Frame("L1") + Frame("") + "X\r>", 1, false, CommandResult::kNoAnswer, 7,
         {"begin", "L1", "not prompt X\r", "end: cut"}},
        {"prompt one reception late, two allowed", Frame("L1") + Frame("") + "X\r>", 2, false,
         CommandResult::kDone, 1, {"begin", "L1", "not prompt X\r", "end: ended"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One answer is queued per possible try, so a failing case is answered on every retry. A
        // case that succeeds leaves the extra answers queued, and these are dropped at the end of
        // the loop.
        for (std::size_t i = 0; i < zqv::kCommandTries; ++i) station_.Then(c.answer);
        // The count before the call is taken so that only this case's sends are counted, whatever
        // the station recorded earlier.
        const std::size_t sentBefore = station_.Commands().size();
        // The last two members come from the case. For example, "prompt one reception late" reads
        // "X\r" where the prompt should be. With one reception allowed it is cut on each of 7
        // tries, but with two allowed the ">" that follows is found and the answer ends on the
        // first try.
        const zqv::FrameReading reading{{"retry ", false, nullptr}, c.promptReceptions, c.framesRefuse};
        RecordingLines lines;
        // The reader sends "*LIST" to station 12 and hands each line to the recorder.
        EXPECT_EQ(zqv::ReadFrames(context_.get(), 12, "*LIST", reading, nullptr, lines), c.result);
        EXPECT_EQ(station_.Commands().size() - sentBefore, c.tries);
        // This is an ASSERT rather than an EXPECT so that the slice on the next line cannot run
        // past the end of the recorded events.
        ASSERT_GE(lines.events.size(), c.firstTry.size());
        // Only the first try is compared, since a retried read repeats the same events for the
        // same scripted answer.
        EXPECT_EQ(Events(lines.events.begin(), lines.events.begin() + static_cast<std::ptrdiff_t>(c.firstTry.size())),
                  c.firstTry);
        // The answers not asked for are dropped before the next case.
        Port().ClearInput();
        // A fresh station also clears the command log, so the next case's sends and answers start
        // from empty.
        station_ = zqvtest::ScriptedStation();
    }
}

// ---- values and alarms ----

class Alarms : public Commands {
protected:
    // Two INT0 gates, A012A1 and A012D2, give the alarm store somewhere to write. io_ is the
    // "!A012" alarm-scan tag on station 12, and call_ refers to io_, so io_ must outlive it.
    void SetUp() override {
        Commands::SetUp();
        QelSim_DefineGate(1, "A012A1", ZQV_TYPE_INT0);
        QelSim_DefineGate(1, "A012D2", ZQV_TYPE_INT0);
        io_ = Gate("!A012", 12, VK_ALARM_SCAN, ZQV_TYPE_COMMAND, 16);
        call_ = CallFor(&io_);
    }
    TagIoDescriptor io_{};
    zqv::GateCall call_{};
    // GetAlarmStatus fills this table and StoreAlarmStatus reads it, so a test can run the two
    // steps apart.
    zqv::AlarmStatusTable table_{};
};

// A full scan runs in three steps: read the list, read the actual value of the NS line's channel,
// then acknowledge. A1 gets 7, the last field of the "*ACVA A1" answer, while the AS line for D2
// stores 256 without any read.
TEST_F(Alarms, ListIsReadStoredAndAcknowledged) {
    station_.Then(Frame("A1 ,NS") + Frame("\"D2\" ,AS") + ListEnd());
    station_.Then(Frame("A1 ,12.5,7"));
    station_.Then(Frame("A"));
    EXPECT_EQ(zqv::RunAlarmScan(&call_), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands(),
              (std::vector<std::string>{"*ALST 036F\r", Frame("*ACVA A1"), "*ALRM AEF0B\r"}));
    EXPECT_EQ(GateValue("A012A1"), 7);
    EXPECT_EQ(GateValue("A012D2"), 256);
    EXPECT_EQ(zqvtest::LogTexts(),
              std::vector<std::string>{"ZQVOMC: Getting ALL the alarm statuses  Please wait..."});
}

// With only A-state lines in the list, StoreAlarmStatus succeeds but leaves the acknowledge flag
// at 0. In that case A1 stores 256 instead of causing a value read.
TEST_F(Alarms, OnlyAlarmStatesMeanNoAcknowledge) {
    station_.Then(Frame("A1 ,AR") + Frame("D2 ,AS") + ListEnd());
    ASSERT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kDone);
    int ack = 0;
    EXPECT_TRUE(zqv::StoreAlarmStatus(&call_, &table_, &ack));
    EXPECT_EQ(ack, 0);
    // The table is already stored at this point, and this extra scan only shows that an unanswered
    // list request ends in kNoAnswer.
    EXPECT_EQ(zqv::RunAlarmScan(&call_), zqv::CommandResult::kNoAnswer);  // silent now: nothing else was scripted
    EXPECT_EQ(GateValue("A012A1"), 256);
}

TEST_F(Alarms, IllegalLineEndsTheTryAndTheListIsAskedForAgain) {
    // The XS line is illegal on every one of the 7 tries. The list is requested 7 times, each try
    // logs the illegal line once at level 8, and the result is kRefused.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("A1 ,NS") + Frame("D2 ,XS") + ListEnd());
    EXPECT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kRefused);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>(7, "*ALST 036F\r"));
    int illegal = 0;
    for (const auto& line : zqvtest::LogLines()) {
        if (line == LogLine{8, "ZQVOMC: Illegal Alarm Status Line (D2 ,XS)"}) ++illegal;
    }
    EXPECT_EQ(illegal, 7);
    // Retry messages count from 1 and name the tag, the client and the station.
    EXPECT_EQ(zqvtest::LogTexts()[2], "ZQVOMC: Get Alarms Status retry 1. Tag !A012 ZQV 1 Station 12");
}

TEST_F(Alarms, ListWithoutPromptIsAskedForAgain) {
    // After the lines, the first answer ends with "Error 4" where the prompt should be. The error
    // is logged and the list is asked for again, and the clean second answer gives kDone after two
    // sends.
    station_.Then(Frame("A1 ,AS") + Frame("") + Frame("Error 4"));
    station_.Then(Frame("A1 ,AS") + ListEnd());
    EXPECT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().size(), 2u);
    const auto texts = zqvtest::LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ZQVOMC: Get Alarm Status:Error 4"), texts.end());
}

TEST_F(Alarms, DamagedLineIsReadPastAndTheListIsAskedForAgain) {
    // A lost line would leave its alarm unseen, and acknowledged with the others.
    station_.Then("A1 ,NSFFFF\r" + Frame("Error 3") + Frame("D2 ,AS") + ListEnd());
    // The second, clean answer fills entries 0 and 1, so the table holds only the lines from the
    // try that succeeded.
    station_.Then(Frame("A1 ,NS") + Frame("D2 ,AS") + ListEnd());
    EXPECT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>(2, "*ALST 036F\r"));
    EXPECT_STREQ(table_.entries[0].name, "A1");
    EXPECT_STREQ(table_.entries[1].name, "D2");
    const auto texts = zqvtest::LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ZQVOMC: Get Alarm Status: Error 3"), texts.end());

    // Once D2's line is damaged on all 7 tries, the retries run out and the read is refused.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("A1 ,NS") + "D2 ,ASFFFF\r" + ListEnd());
    EXPECT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kRefused);
}

TEST_F(Alarms, ALineLostOnEveryTryLeavesTheOthersStoredAndNothingAcknowledged) {
    // A station that answers one of its lines with an error every time.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("A1 ,NS") + Frame("Error 3") + Frame("D2 ,AS") + ListEnd());
    // The value answer for A1 is queued after the 7 list answers, because the lines read are still
    // stored after the list fails.
    station_.Then(Frame("A1 ,12.5,7"));
    EXPECT_EQ(zqv::RunAlarmScan(&call_), zqv::CommandResult::kRefused);
    std::vector<std::string> sent(7, "*ALST 036F\r");
    // The acknowledge is left out, so that D2's lost neighbour is not acknowledged unseen.
    sent.push_back(Frame("*ACVA A1"));  // no "*ALRM A"
    EXPECT_EQ(station_.Commands(), sent);
    EXPECT_EQ(GateValue("A012A1"), 7);
    EXPECT_EQ(GateValue("A012D2"), 256);
    EXPECT_EQ(zqvtest::LogLines().back(),
              (LogLine{8, "ZQVOMC: Alarm list of station 12 incomplete after 7 tries, 1 lines lost; the lines read "
                          "are stored, the alarms not acknowledged"}));

    // A try that ends without the prompt stores nothing.
    QelSim_ClearLogLines();
    for (int i = 0; i < 6; ++i) station_.Then(Frame("A1 ,AS") + Frame("Error 3") + ListEnd());
    // The last try ends with an empty frame and no prompt. A1 is an AS line here and would have
    // stored 256, so A1 keeping its earlier 7 shows that nothing was stored.
    station_.Then(Frame("A1 ,AS") + Frame("Error 3") + Frame(""));
    EXPECT_EQ(zqv::RunAlarmScan(&call_), zqv::CommandResult::kRefused);
    EXPECT_EQ(GateValue("A012A1"), 7);
}

// The cases give these rules: a name of two to four characters, optionally quoted, then at least
// one space, a comma, optional spaces, and one of the exact upper-case states. No trailing
// characters are allowed. An illegal line leaves entry 0 unnamed.
TEST_F(Alarms, LineRules) {
    struct Case {
        const char* line;
        bool legal;
    } const cases[] = {
        {"A1 ,NS", true},  {"ABCD ,NR", true}, {"ABCD,NR", false}, {"\"A1\" ,AS", true}, {"A,NS", false},
        {"ABCDE,NS", false}, {"A1 ,XS", false}, {"A1 ,ns", false}, {"A1 , NS", true},      {"A1,NSX", false},
        {"A1 NS", false},  {"A1 ,", false},     {"", false},
    };
    for (const Case& c : cases) {
        zqv::AlarmStatusTable table{};
        EXPECT_EQ(zqv::ParseAlarmStatusLine(&table, c.line, 0), c.legal) << c.line;
        if (!c.legal) {
            EXPECT_STREQ(table.entries[0].name, "") << c.line;
        }
    }
    zqv::AlarmStatusTable table{};
    // "A1 ," is 4 characters, so 94 spaces plus "NS" make 100. With 93 spaces the line is 99
    // characters, the longest that is accepted.
    const std::string longest = "A1 ," + std::string(94, ' ') + "NS";  // 100 characters
    EXPECT_EQ(zqv::ParseAlarmStatusLine(&table, ("A1 ," + std::string(93, ' ') + "NS").c_str(), 0), true);  // 99
    EXPECT_EQ(zqv::ParseAlarmStatusLine(&table, longest.c_str(), 0), false);  // over 99: illegal
}

TEST_F(Alarms, LinesBeyondTheTableAreReadAndDropped) {
    std::string answer;
    // There are 405 lines named A0 to A99 in turn. Line index 399 is named A99, because 399 % 100
    // = 99, and it is the last line the 400-entry table takes.
    for (int i = 0; i < 405; ++i) answer += Frame("A" + std::to_string(i % 100) + " ,AS");
    station_.Then(answer + ListEnd());
    ASSERT_EQ(zqv::GetAlarmStatus(&call_, &table_), zqv::CommandResult::kDone);
    EXPECT_STREQ(table_.entries[399].name, "A99");
    // The 5 extra lines are still read off the port, so no input is left over to confuse the next
    // command.
    EXPECT_EQ(Port().PendingInput(), 0u);
    const auto lines = zqvtest::LogLines();
    EXPECT_EQ(lines.back(), (LogLine{8, "ZQVOMC: Alarm list of station 12 exceeds 400 lines, 5 lines dropped"}));
}

TEST_F(Alarms, FailedValueReadStopsTheStore) {
    station_.Then(Frame("A1 ,NS") + Frame("D2 ,AS") + ListEnd());
    // The answer lacks the comma that the scan format needs, so sscanf fails.
    station_.Then(Frame("A1 12.5"));  // does not scan
    EXPECT_EQ(zqv::RunAlarmScan(&call_), zqv::CommandResult::kRefused);
    // The store stops at A1's failed read. D2 comes after it in the list and keeps its initial 0.
    EXPECT_EQ(GateValue("A012D2"), 0);  // never reached
    const auto texts = zqvtest::LogTexts();
    // The sscanf failure and the failed-read message are the last two log texts, in that order.
    EXPECT_EQ(texts[texts.size() - 2], "ZQVOMC: GetActualValues(), sscanf() failed");
    EXPECT_EQ(texts.back(), "ZQVOMC: Get Actual values Failed . Tag !A012");
}

TEST_F(Alarms, Acknowledge) {
    // The "A" answer counts as acknowledged, and "N" counts as not acknowledged.
    station_.Then(Frame("A"));
    EXPECT_TRUE(zqv::AckAlarms(&call_));
    station_.Then(Frame("N"));
    EXPECT_FALSE(zqv::AckAlarms(&call_));
    // A negative acknowledge is not retried, so the two calls make exactly two sends.
    EXPECT_EQ(station_.Commands().size(), 2u);  // no further try
}

TEST_F(Commands, GetValueSendsTheChannelAndScansTheAnswer) {
    // The channel sent, "A3", is the part of the address "V012A3" after the station number 12.
    TagIoDescriptor io = Gate("V012A3", 12, VK_ACTUAL_VALUE);
    zqv::GateCall call = CallFor(&io);
    station_.Then("A3 ,12.5,0182C\r");
    float value = 0;
    EXPECT_EQ(zqv::GetValue(&call, &value), zqv::CommandResult::kDone);
    // The value is the second field of the answer.
    EXPECT_EQ(value, 12.5f);
    EXPECT_EQ(station_.Commands(), std::vector<std::string>{"*ACVA A34AB1\r"});

    // Without the comma after "A3" the answer does not scan. The result is a refusal with one send
    // and no retry.
    station_.Then(Frame("A3 12.5,0"));
    EXPECT_EQ(zqv::GetValue(&call, &value), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: Get Value(), sscanf() failed"}));
    EXPECT_EQ(station_.Commands().size(), 2u);
}

// ---- clock ----

TEST(ClockStrings, TimeAndDateShapes) {
    // A time must be exactly two-digit hours 00 to 23, minutes and seconds 00 to 59, separated by
    // colons. Wrong separators, missing or extra digits, and the empty string are rejected.
    for (const char* t : {"23:59:59", "00:00:00", "12:30:00"}) EXPECT_EQ(zqv::CheckTimeString(t), 1) << t;
    for (const char* t : {"24:00:00", "12:60:00", "12:30:60", "12.30.00", "12:30:0", "12:30:000", "1a:30:00", ""})
        EXPECT_EQ(zqv::CheckTimeString(t), 0) << t;
    // A date must be a two-digit year followed by a month from 01 to 12 and a day from 01 to 31.
    // The day is not checked against the month, so "99/02/31" passes. Four-digit years and dashes
    // are rejected.
    for (const char* d : {"99/12/31", "00/01/01", "99/02/31"}) EXPECT_EQ(zqv::CheckDateString(d), 1) << d;
    for (const char* d : {"99/13/01", "99/00/10", "99/01/00", "99/01/32", "2026/12/07", "99-01-01"})
        EXPECT_EQ(zqv::CheckDateString(d), 0) << d;
}

// PcAt sets the fake clock as UTC seconds, so with a zero offset the PC's local time is exactly
// the day and time given.
class Clock : public Commands {
protected:
    // Puts the PC's local clock at the given day and time (UTC offset 0).
    static void PcAt(int year, int month, int day, int hour, int minute, int second) {
        // Value-initialisation zeroes every other field, including tm_isdst, before the date and
        // time are set.
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        fake::SetTime(fake::UtcSeconds(t));
    }
};

// The difference is never more than 12 hours. For example, at PC 23:59:50 and station 00:00:10 it
// is 20 seconds rather than 86380. At 18:00:00 against 06:00:01 it is 43199, because the other way
// round is 43201.
TEST_F(Clock, TimeDifferenceGoesTheShortWayRoundMidnight) {
    struct Case {
        int pcHour, pcMinute, pcSecond;
        const char* station;
        int32_t seconds;
    } const cases[] = {
        {23, 59, 50, "00:00:10", 20},   {0, 0, 5, "23:59:50", 15},    {0, 59, 59, "01:00:01", 2},
        {1, 0, 0, "00:30:00", 1800},    {12, 0, 0, "12:02:01", 121},  {12, 0, 0, "00:00:00", 43200},
        {0, 0, 0, "00:00:00", 0},       {18, 0, 0, "06:00:01", 43199},
    };
    for (const Case& c : cases) {
        PcAt(2026, 12, 7, c.pcHour, c.pcMinute, c.pcSecond);
        EXPECT_EQ(zqv::TimeDifference(c.station), c.seconds) << c.station;
    }
}

// 2026 is compared as "26", so only the last two digits of the year count.
TEST_F(Clock, SameDateUsesTheYearOfTheCentury) {
    PcAt(2026, 12, 7, 10, 0, 0);
    EXPECT_EQ(zqv::SameDate("26/12/07"), 1);
    EXPECT_EQ(zqv::SameDate("26/12/06"), 0);
    EXPECT_EQ(zqv::SameDate("25/12/07"), 0);
    // An offset of 14 hours turns 10:00 UTC on the 7th into 00:00 local on the 8th, so the
    // comparison uses the local date.
    fake::SetUtcOffset(14 * 3600);  // the local date is already the 8th
    EXPECT_EQ(zqv::SameDate("26/12/08"), 1);
}

TEST_F(Clock, SetTimeSendsTheTextAndChecksTheEcho) {
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    // The station echoes the time text back, and only an equal echo counts as done.
    station_.Then(Frame("12:30:00"));
    EXPECT_EQ(zqv::SetTime(&call, "12:30:00"), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), "*TIME 12:30:00ED61\r");
    station_.Then(Frame("12:30:01"));
    EXPECT_EQ(zqv::SetTime(&call, "12:30:00"), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(),
              (LogLine{32, "ZQVOMC: Station 12, Write time failed. Station time not equal written time"}));
    // The text is checked before anything is sent, so an illegal time is refused with no command
    // at all.
    EXPECT_EQ(zqv::SetTime(&call, "25:00:00"), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Tag T012, Illegal time string (25:00:00)"}));
    EXPECT_EQ(station_.Commands().size(), 2u);  // nothing sent for the illegal text
}

TEST_F(Clock, SetDateSendsTheTextAndChecksTheEcho) {
    TagIoDescriptor io = Gate("D012", 12, VK_STATION_DATE, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    // Dates follow the same path as times: send the text, then compare the echo. A mismatch or an
    // illegal text is logged at level 32.
    station_.Then(Frame("99/04/06"));
    EXPECT_EQ(zqv::SetDate(&call, "99/04/06"), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), "*DATE 99/04/06F26C\r");
    station_.Then(Frame("99/04/07"));
    EXPECT_EQ(zqv::SetDate(&call, "99/04/06"), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(),
              (LogLine{32, "ZQVOMC: Station 12, Write date failed. Station date not equal written date"}));
    // Single-digit month and day fail the two-digit date check.
    EXPECT_EQ(zqv::SetDate(&call, "99/4/6"), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{32, "ZQVOMC: Tag D012, Illegal date string (99/4/6)"}));
}

TEST_F(Clock, ReadsAcceptOnlyTheBareText) {
    TagIoDescriptor io = Gate("T012", 12, VK_STATION_TIME, ZQV_TYPE_TEXT);
    zqv::GateCall call = CallFor(&io);
    char text[zqv::kClockTextSize] = {};
    // Any trailing character makes the answer refused on the one send, with no retry.
    station_.Then(Frame("12:30:00 "));
    EXPECT_EQ(zqv::GetTime(&call, text), zqv::CommandResult::kRefused);
    EXPECT_EQ(station_.Commands().size(), 1u);
    station_.Then(Frame("12:30:00"));
    EXPECT_EQ(zqv::GetTime(&call, text), zqv::CommandResult::kDone);
    EXPECT_STREQ(text, "12:30:00");
    // The same time gate is used to read the date, so the command sent comes from the function
    // called, not from the gate's kind.
    station_.Then(Frame("26/12/07"));
    EXPECT_EQ(zqv::GetDate(&call, text), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), "*DATE FF24\r");
    EXPECT_STREQ(text, "26/12/07");
}

// ---- channel configuration ----

TEST_F(Commands, ScalingWriteReplacesTheLimitItsGateNames) {
    struct Case {
        const char* address;
        std::string command;
    } const cases[] = {
        {"C012A3H", "*CHSC A3H,0.000000,100.000000,2,0.000000,50.0000009AEA\r"},
        {"C012A3L", Frame("*CHSC A3L,0.000000,100.000000,2,50.000000,100.000000")},
    };
    for (const Case& c : cases) {
        TagIoDescriptor io = Gate(c.address, 12, VK_CHANNEL_SCALING);
        SetValueFloat(50.0f);
        zqv::GateCall call = CallFor(&io);
        // The first answer serves the read that the write starts with, and the second answers the
        // write itself.
        station_.Then(Frame("A3 ,0.0,100.0,2,0.0,100.0"));
        station_.Then(Frame("A3 ,0.0,100.0,2,0.0,50.0"));
        EXPECT_EQ(zqv::SetChannelScaling(&call), zqv::CommandResult::kDone) << c.address;
        EXPECT_EQ(station_.Commands().back(), c.command);
    }
}

TEST_F(Commands, ScalingReadScansQuotedAndRefusesShortAnswers) {
    TagIoDescriptor io = Gate("C012A3L", 12, VK_CHANNEL_SCALING);
    zqv::GateCall call = CallFor(&io);
    zqv::ChannelScaling s{};
    // A quoted channel name scans, and the integer field is kept to 16 bits. 70000 & 0xFFFF =
    // 4464.
    station_.Then(Frame("\"A3\" ,1.5,2.5,70000,-3.25,99"));
    ASSERT_EQ(zqv::GetChannelScaling(&call, &s), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), Frame("*CHSC A3L"));
    EXPECT_EQ(s.first, 1.5f);
    EXPECT_EQ(s.second, 2.5f);
    EXPECT_EQ(s.integer, 70000 & 0xFFFF);
    EXPECT_EQ(s.lowLimit, -3.25f);
    EXPECT_EQ(s.highLimit, 99.0f);

    // An answer with only four fields fails the scan and is refused after one send.
    station_.Then(Frame("A3 ,0.0,100.0,2,0.0"));
    EXPECT_EQ(zqv::GetChannelScaling(&call, &s), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: Get Channel Scaling, sscanf() failed"}));
    EXPECT_EQ(station_.Commands().size(), 2u);

    // A failed read stops the write before anything is written.
    SetValueFloat(1.0f);
    // The write's first step is the read. This answer fails it, so only the read is sent and no
    // write command follows.
    station_.Then(Frame("A3 ,0.0"));
    EXPECT_EQ(zqv::SetChannelScaling(&call), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: Set channel scaling, GetChannelScaling() failed."}));
    EXPECT_EQ(station_.Commands().size(), 3u);
}

TEST_F(Commands, ScalingFactor) {
    TagIoDescriptor io = Gate("S012S3", 12, VK_SCALING_FACTOR);
    zqv::GateCall call = CallFor(&io);
    float factor = 0;
    // The factor is the field after the channel and comma, and the read sends just the channel.
    station_.Then(Frame("S3 ,0.25"));
    EXPECT_EQ(zqv::GetScalingFactor(&call, &factor), zqv::CommandResult::kDone);
    EXPECT_EQ(factor, 0.25f);
    EXPECT_EQ(station_.Commands().back(), Frame("*SCFA S3"));
    SetValueFloat(1.5f);
    // A write sends the value as %f with six decimals. Its echo must scan, so a bare "S3" echo is
    // refused.
    station_.Then(Frame("S3 ,1.5"));
    EXPECT_EQ(zqv::SetScalingFactor(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), Frame("*SCFA S3,1.500000"));
    station_.Then(Frame("S3"));
    EXPECT_EQ(zqv::SetScalingFactor(&call), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: Set Scaling factor, sscanf() failed"}));
}

TEST_F(Commands, ActualStatusWritesCompareTheEcho) {
    // The channel number 5 comes from the address after "V", and a word value is sent as a plain
    // integer.
    TagIoDescriptor word = Gate("P012V5", 12, VK_ACTUAL_STATUS, ZQV_TYPE_INT1, 16);
    SetValueWord(7);
    zqv::GateCall call = CallFor(&word);
    station_.Then(Frame("7"));
    EXPECT_EQ(zqv::SetActualValue(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), "*ACST 5,76D7C\r");
    // An echo that scans to a different value is refused as a mismatch.
    station_.Then(Frame("8"));
    EXPECT_EQ(zqv::SetActualValue(&call), zqv::CommandResult::kRefused);
    EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, "ZQVOMC: SetActualValue(),values mismatch"}));

    // A REAL gate writes with six decimals. Here the channel is 105.
    TagIoDescriptor real = Gate("P012V105", 12, VK_ACTUAL_STATUS, ZQV_TYPE_REAL);
    SetValueFloat(1.5f);
    call = CallFor(&real);
    station_.Then(Frame("1.5"));
    EXPECT_EQ(zqv::SetActualValue(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), Frame("*ACST 105,1.500000"));
}

TEST_F(Commands, ActualStatusReadsANumberWhateverItsShape) {
    struct Case {
        int32_t dataType;
        const char* payload;
        float real;
        int16_t word;
    } const cases[] = {
        {ZQV_TYPE_REAL, "2.75", 2.75f, 0},   {ZQV_TYPE_REAL, " -1e2x", -100.0f, 0}, {ZQV_TYPE_REAL, "abc", 0.0f, 0},
        {ZQV_TYPE_INT0, "42", 0, 42},        {ZQV_TYPE_INT0, "70000", 0, 4464},     {ZQV_TYPE_INT0, "x", 0, 0},
        {ZQV_TYPE_INT1, "99999999999999", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        TagIoDescriptor io = Gate("P012V5", 12, VK_ACTUAL_STATUS, c.dataType, c.dataType == 3 ? 32 : 16);
        zqv::GateCall call = CallFor(&io);
        station_.Then(Frame(c.payload));
        ASSERT_EQ(zqv::GetActualStatus(&call), zqv::CommandResult::kDone);
        if (c.dataType == ZQV_TYPE_REAL) {
            EXPECT_EQ(ValueFloat(), c.real);
        } else {
            EXPECT_EQ(ValueWord(), c.word);
        }
    }
}

TEST_F(Commands, SystemIntervals) {
    struct Case {
        const char* payload;
        zqv::CommandResult result;
        int16_t value;
        const char* log;
    } const cases[] = {
        {"P,10,Q,20,L,30", zqv::CommandResult::kDone, 20, nullptr},
        {"\"P\",10,\"Q\",20,\"L\",30", zqv::CommandResult::kDone, 20, nullptr},
        {" P ,10, Q ,20, L ,30", zqv::CommandResult::kDone, 20, nullptr},
        {"Q,20,P,10,L,30", zqv::CommandResult::kRefused, 0, "ZQVOMC: Get System Interval, Illegal response data"},
        {"P,10,Q,20", zqv::CommandResult::kRefused, 0, "ZQVOMC: Get System Interval, sscanf() failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        TagIoDescriptor io = Gate("I012Q", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, 16);
        zqv::GateCall call = CallFor(&io);
        station_.Then(Frame(c.payload));
        EXPECT_EQ(zqv::GetSystemInterval(&call), c.result);
        // The read command is the same for every letter, and the gate's letter only picks which
        // field is kept.
        EXPECT_EQ(station_.Commands().back(), "*SYIN9879\r");
        EXPECT_EQ(ValueWord(), c.value);
        if (c.log != nullptr) {
            EXPECT_EQ(zqvtest::LogLines().back(), (LogLine{8, c.log}));
        }
    }
    TagIoDescriptor io = Gate("I012L", 12, VK_SYSTEM_INTERVAL, ZQV_TYPE_INT0, 16);
    SetValueWord(15);
    zqv::GateCall call = CallFor(&io);
    // A write sends the gate's letter and its value, "L,15", and the station echoes the same text.
    station_.Then(Frame("L,15"));
    EXPECT_EQ(zqv::SetSystemInterval(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(station_.Commands().back(), "*SYIN L,158F19\r");
}

}  // namespace
