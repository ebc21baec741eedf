// History retrieval on a scripted station: header blocks, buffer ranges,
// record frames of value and event buffers, and the records' own times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "history/frames.h"
#include "history/history.h"
#include "line_fixture.h"
#include "results.h"

namespace {

using zqvtest::Frame;
using zqvtest::ListEnd;
using zqvtest::LogLine;
namespace fake = zqvtest::fake;

// Local turns a calendar time into seconds with mktime, leaving daylight saving to mktime just as
// MakeRecordTime does.
std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Stored pairs a log entry's value with its time; the defaulted == lets whole vectors be compared
// with EXPECT_EQ.
struct Stored {
    double value;
    int32_t time;
    bool operator==(const Stored&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Stored& s) { return os << s.value << "@" << s.time; }

class History : public zqvtest::LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        // The fixture loads a one-line configuration, and the load must return 0 before any test
        // runs.
        ASSERT_EQ(Load("IFG=50\n"), 0);
        station_.Wire(Port());
        // Sessions 12 and 13 are marked open so that retrievals for those stations go ahead.
        context_->sessionOpen[12] = 1;
        context_->sessionOpen[13] = 1;
        for (const char* gate : {"V012A1", "V012A2", "H012A1MIN", "H012A2MAX", "H012A1SUM", "H012A1DIF", "E012D1",
                                 "X012D1", "V013A1", "V013B7"}) {
            // Gates starting with E or X are integer gates for event records; all others are real
            // gates.
            QelSim_DefineGate(1, gate, gate[0] == 'E' || gate[0] == 'X' ? ZQV_TYPE_INT0 : ZQV_TYPE_REAL);
        }
    }

    zqv::GateCall Call(const char* address, int station) {
        // A history read is a command-type descriptor for a VK_HISTORY_READ gate; CallFor wraps it
        // into the GateCall that the history functions take.
        io_ = Gate(address, station, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
        return CallFor(&io_);
    }

    zqv::HistoryReadState& ReadState(int station, int buffer) { return context_->historyRead[station][buffer]; }

    void Header(int buffer, const char* text) {
        // Header puts a header block straight into slot buffer and marks station 12 as its owner,
        // so no *PRHE is needed.
        std::snprintf(context_->historyData[buffer], zqv::kHistoryDataSize, "%s", text);
        context_->historyStation[buffer] = 12;
    }

    // Log returns every forced log entry of a gate in order, or an empty list when the gate is not
    // defined.
    std::vector<Stored> Log(const char* gate) {
        int32_t id = 0;
        std::vector<Stored> entries;
        if (QelSim_FindGate(1, gate, &id) == 0) return entries;
        for (int i = 0; i < QelSim_LogEntryCount(id); ++i) {
            Stored s{};
            QelSim_GetLogEntry(id, i, &s.value, &s.time);
            entries.push_back(s);
        }
        return entries;
    }

    double Value(const char* gate) {
        int32_t id = 0;
        // Value returns -1 for an undefined gate, which no test stores.
        double value = -1;
        if (QelSim_FindGate(1, gate, &id) == 1) QelSim_GetValue(id, &value, nullptr, nullptr);
        return value;
    }

    // Header blocks for *PRHE 1 to 4.
    void AnswerHeaders(const char* header = "\"RP\",0,\"A1\",1,") {
        // A first read fetches all four headers, so four answers are queued, one for each of *PRHE
        // 1 to 4.
        for (int i = 0; i < 4; ++i) station_.Then(Frame(header) + ListEnd());
    }

    std::vector<std::string> CommandsSent() const {
        std::vector<std::string> texts;
        // Each command ends with four CRC digits and a CR, and those five characters are dropped.
        for (const auto& c : station_.Commands()) texts.push_back(c.substr(0, c.size() - 5));  // without CRC, CR
        return texts;
    }

    TagIoDescriptor io_{};
    zqvtest::ScriptedStation station_;
};

TEST_F(History, ValueRecordFillsEachAnnouncedQuantityAtTheRecordTime) {
    // The flag of a channel selects its quantities: A1 with 3 = 1 + 2 takes two numbers (V012A1,
    // then H012A1MIN) and A2 with 8 takes one (H012A2MAX). Each is both put and force-logged,
    // hence three calls of each kind.
    Header(1, "RP , 0, A1 ,3, A2 ,8,");
    zqv::GateCall call = Call("!H012B1", 12);
    // The date "99/03/08" is read as 1999, so the record time is 8 March 1999 at 12:30.
    ASSERT_EQ(zqv::StoreHistoryData(&call, "R , 12:30:00 ,1.5,2.5,3.5", 1, "99/03/08"), 1);
    const auto at = static_cast<int32_t>(Local(1999, 3, 8, 12, 30, 0));
    EXPECT_EQ(Log("V012A1"), (std::vector<Stored>{{1.5, at}}));
    EXPECT_EQ(Log("H012A1MIN"), (std::vector<Stored>{{2.5, at}}));
    EXPECT_EQ(Log("H012A2MAX"), (std::vector<Stored>{{3.5, at}}));
    EXPECT_EQ(Value("H012A2MAX"), 3.5);
    EXPECT_EQ(QelSim_CallCount(QELSIM_PUT_GATE_VAL), 3);
    EXPECT_EQ(QelSim_CallCount(QELSIM_FORCE_LOG), 3);
}

TEST_F(History, FlagWordsDecideHowManyNumbersAChannelTakes) {
    zqv::GateCall call = Call("!H012B1", 12);
    // A1: bits 1 and 4, both to V012A1. A2: 64, nothing. B7 of station 12 is unknown to the host.
    Header(1, "RQ , 9, A1 ,5, A2 ,64, A1 ,50,");
    // The header announces 2 + 0 + 3 = 5 numbers, but the record has 4, so the last quantity,
    // H012A1DIF, gets 0. "26/12/07" is read as 2026.
    ASSERT_EQ(zqv::StoreHistoryData(&call, "R , 01:02:03 ,1,2,3,4", 1, "26/12/07"), 1);
    const auto at = static_cast<int32_t>(Local(2026, 12, 7, 1, 2, 3));
    EXPECT_EQ(Log("V012A1"), (std::vector<Stored>{{1, at}, {2, at}}));
    EXPECT_EQ(Log("H012A1MIN"), (std::vector<Stored>{{3, at}}));  // 50 = 2 + 16 + 32
    EXPECT_EQ(Log("H012A1SUM"), (std::vector<Stored>{{4, at}}));
    EXPECT_EQ(Log("H012A1DIF"), (std::vector<Stored>{{0, at}}));  // fewer numbers than announced
    EXPECT_TRUE(Log("V012A2").empty());
}

TEST_F(History, EventRecordsGoToTheirEventGates) {
    zqv::GateCall call = Call("!H012B3", 12);
    // The same event record lands in E012D1 under an RR header and in X012D1 under an RS header.
    for (const auto& [header, gate] : {std::pair{"RR , D1 ,1, D2 ,1,", "E012D1"}, std::pair{"RS , D1 ,1, D2 ,1,", "X012D1"}}) {
        Header(3, header);
        ASSERT_EQ(zqv::StoreHistoryData(&call, "E , 06:00:00 , D1 ,5", 3, "70/01/02"), 1) << header;
        EXPECT_EQ(Value(gate), 5) << header;
        EXPECT_EQ(Log(gate).back().time, static_cast<int32_t>(Local(1970, 1, 2, 6, 0, 0)));
    }
}

TEST_F(History, RefusedHeadersAndFrames) {
    zqv::GateCall call = Call("!H012B1", 12);
    struct Case {
        const char* header;
        const char* frame;
        LogLine log;
    } const cases[] = {
        {"RR , D1 ,1,", "E , 06:00:00 , D1 ,5", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RR , D1 ,1, D2 ,1,", "E , 06:00:00 , D1", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RR , D1 ,1, D2 ,1,", "E , 06:00:00 , D12 ,5", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RP , 0, A1X ,1,", "R , 06:00:00 ,1", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RPX , 0, A1 ,1,", "R , 06:00:00 ,1", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RP , 0,", "R , 06:00:00 ,1", {8, "ZQVOMC: Store History Data, sscanf() failed"}},
        {"RP , 0, A1 ,1,", "R , 12:30:00 ,", {8, "ZQVOMC: No values found in Historical data frame (R , 12:30:00 ,)"}},
        {"XX , 0, A1 ,1,", "R , 06:00:00 ,1", {32, "ZQVOMC: Store History Data() Illegal Channel Type (XX)"}},
        {"", "R , 06:00:00 ,1", {32, "ZQVOMC: Store History Data() Illegal Channel Type ()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        QelSim_ClearLogLines();
        Header(1, c.header);
        EXPECT_EQ(zqv::StoreHistoryData(&call, c.frame, 1, "26/12/07"), 0);
        EXPECT_EQ(zqvtest::LogLines(), std::vector<LogLine>{c.log});
    }
    EXPECT_EQ(QelSim_CallCount(QELSIM_PUT_GATE_VAL), 0);
}

// Names of 100 or 150 characters, in the header or in the frame, fail the same way as shorter
// overlong names, and nothing is stored.
TEST_F(History, NamesOfAHundredCharactersOrMoreAreRefusedLikeShorterOverlongOnes) {
    zqv::GateCall call = Call("!H012B1", 12);
    const std::string z100(100, 'Z');
    const std::string z150(150, 'Z');
    struct Case {
        std::string header;
        std::string frame;
    } const cases[] = {
        {"RP , 0, A1 ,1, " + z100 + " ,1, A2 ,1,", "R , 06:00:00 ,1,2"},
        {"RP , 0, A1 ,1, " + z150 + " ,1,", "R , 06:00:00 ,1,2"},
        {z100 + " , 0, A1 ,1,", "R , 06:00:00 ,1"},
        {"RR , D1 ,1, " + z100 + " ,1,", "E , 06:00:00 , D1 ,5"},
        {"RR , D1 ,1, D2 ,1,", "E , 06:00:00 , " + z100 + " ,5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.substr(0, 20) + " / " + c.frame.substr(0, 20));
        QelSim_ClearLogLines();
        Header(1, c.header.c_str());
        EXPECT_EQ(zqv::StoreHistoryData(&call, c.frame.c_str(), 1, "26/12/07"), 0);
        EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Store History Data, sscanf() failed"}}));
    }
    EXPECT_EQ(QelSim_CallCount(QELSIM_PUT_GATE_VAL), 0);
}

// The numbers of a value frame may stand with blanks before their commas (a
// station that quotes them: the quotes have become blanks). They are read,
// where a literal "%f,%f" would stop at the first such blank and leave the
// rest at 0.
TEST(HistoryFrames, BlanksBeforeTheCommasOfAValueFrameAreRead) {
    char time[zqv::kTimeTextSize];
    float numbers[zqv::kHistoryNumbers] = {};
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:30:00 ,1.5 ,2.5,3.5", time, numbers), 3);
    EXPECT_EQ(numbers[0], 1.5f);
    EXPECT_EQ(numbers[1], 2.5f);
    EXPECT_EQ(numbers[2], 3.5f);
    // Tabs and a CR LF count as blanks around the numbers too.
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:30:00 , 1.5 , \t2.5 ,\r\n3.5 ", time, numbers), 3);
    EXPECT_EQ(numbers[2], 3.5f);
}

TEST(HistoryFrames, ValueFrameScanStopsAtTheFirstNumberThatDoesNotRead) {
    char time[zqv::kTimeTextSize];
    float numbers[zqv::kHistoryNumbers];
    // The second fill overwrites the first, so numbers[2] being 0 shows the scan wrote nothing
    // past the two numbers it read.
    std::fill(std::begin(numbers), std::end(numbers), 9.0f);
    std::fill(std::begin(numbers), std::end(numbers), 0.0f);
    // The scan stops at "x" after 1.5 and -20 (" -2e1 " reads despite its blanks), so the count is
    // 2 and the 4 after it is never reached.
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:00:00 ,1.5, -2e1 ,x,4", time, numbers), 2);
    EXPECT_STREQ(time, "12:00:00");
    EXPECT_EQ(numbers[0], 1.5f);
    EXPECT_EQ(numbers[1], -20.0f);
    EXPECT_EQ(numbers[2], 0.0f);

    std::string full = "R , 00:00:01 ";
    for (int i = 0; i < 700; ++i) full += "," + std::to_string(i);
    // Of the 700 numbers only the first 600 are taken; the last of them is 599.
    EXPECT_EQ(zqv::ScanValueFrame(full.c_str(), time, numbers), 600);
    EXPECT_EQ(numbers[599], 599.0f);
    // Without a blank before the comma the time field takes ",1" as well, so no number is read.
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:00:00,1", time, numbers), 0);  // the time runs on to the number
    const std::string longTime = "R , " + std::string(100, '1') + " ,1";
    // A time of 100 characters does not fit its field, so the scan reads no numbers.
    EXPECT_EQ(zqv::ScanValueFrame(longTime.c_str(), time, numbers), 0);
}

// Two-digit years below 70 fall in the 2000s (26 gives tm_year 126, 69 gives 169) and 70 and above
// in the 1900s. Each field reads its leading digits; an unread field counts as 0, so a missing
// month gives tm_mon -1 and a missing day 0.
TEST(HistoryFrames, RecordTimeCentury) {
    struct Case {
        const char* date;
        const char* time;
        int year, month, day, hour, minute, second;
    } const cases[] = {
        {"26/12/07", "23:59:58", 126, 11, 7, 23, 59, 58}, {"69/01/01", "00:00:00", 169, 0, 1, 0, 0, 0},
        {"70/01/01", "00:00:00", 70, 0, 1, 0, 0, 0},      {"99/03/08", "12:30:00", 99, 2, 8, 12, 30, 0},
        {"0x/1y/2z", "a1:b2:c3", 100, 0, 2, 0, 0, 0},    {"26", "12", 126, -1, 0, 12, 0, 0},
    };
    for (const Case& c : cases) {
        std::tm t{};
        zqv::MakeRecordTime(c.date, c.time, &t);
        EXPECT_EQ(t.tm_year, c.year) << c.date;
        EXPECT_EQ(t.tm_mon, c.month) << c.date;
        EXPECT_EQ(t.tm_mday, c.day) << c.date;
        EXPECT_EQ(t.tm_hour, c.hour) << c.time;
        EXPECT_EQ(t.tm_min, c.minute) << c.time;
        EXPECT_EQ(t.tm_sec, c.second) << c.time;
        EXPECT_EQ(t.tm_isdst, -1);
    }
}

// A first read sends *PRHE 1 to 4, then *GERA 3, then *PRDA from the range's first position to
// eof. The range's last position "0002" becomes the saved position, and only buffer 3 is marked
// known.
TEST_F(History, FirstReadFetchesEveryHeaderTheRangeAndAllData) {
    AnswerHeaders();
    station_.Then(Frame("\"0000\", a , b ,\"0002\", c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1.5") + Frame("R , 12:15:00 ,2.5") + ListEnd());
    zqv::GateCall call = Call("!H012B3", 12);
    ASSERT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent(), (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 3", "*PRHE 4", "*GERA 3",
                                                        "*PRDA 3,0000,eof"}));
    EXPECT_EQ(ReadState(12, 3).known, 1u);
    EXPECT_STREQ(ReadState(12, 3).position, "0002");
    EXPECT_STREQ(ReadState(12, 3).date, "26/12/07");
    EXPECT_EQ(ReadState(12, 1).known, 0u);
    // In the stored header the quotes of "\"RP\",0,\"A1\",1," have become blanks.
    EXPECT_STREQ(context_->historyData[2], " RP ,0, A1 ,1,");
    EXPECT_EQ(Log("V012A1"), (std::vector<Stored>{{1.5, static_cast<int32_t>(Local(2026, 12, 7, 12, 0, 0))},
                                                  {2.5, static_cast<int32_t>(Local(2026, 12, 7, 12, 15, 0))}}));
    // The read ran under its alert, which was ended.
    ASSERT_EQ(QelSim_AlertCount(), 1);
    char text[96];
    int32_t stamped = 0;
    QelSim_GetAlert(0, nullptr, 0, text, sizeof text, nullptr, &stamped);
    EXPECT_STREQ(text, "ZQVOMC: ZQVOMC Station 12, Reading History Data. Please wait.");
    EXPECT_EQ(stamped, 1);
}

// *PRHE 2 is sent once and then retried six times, seven tries in all, and the read gives up with
// kNoAnswer before *GERA.
TEST_F(History, UnansweredHeaderStopsTheFirstRead) {
    station_.Then(Frame("RP ,0, A1 ,1,") + ListEnd());  // *PRHE 1, then silence
    zqv::GateCall call = Call("!H012B3", 12);
    std::snprintf(context_->historyData[2], zqv::kHistoryDataSize, "old");
    ReadState(12, 2).known = 1;  // buffer 2 was read before, with the old header
    std::snprintf(ReadState(12, 2).position, zqv::kHistoryTextSize, "0010");
    context_->historyStation[2] = 12;
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kNoAnswer);
    EXPECT_EQ(CommandsSent(), (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 2", "*PRHE 2", "*PRHE 2",
                                                        "*PRHE 2", "*PRHE 2", "*PRHE 2"}));
    EXPECT_STREQ(context_->historyData[2], "");
    EXPECT_EQ(ReadState(12, 3).known, 0u);
    // Its header block is gone and belongs to no station: buffer 2's next
    // retrieval fetches it again and reads on from the position kept.
    EXPECT_EQ(context_->historyStation[2], zqv::kNoHistoryStation);
    EXPECT_EQ(context_->historyStation[1], 12u);
    EXPECT_EQ(ReadState(12, 2).known, 1u);
    EXPECT_STREQ(ReadState(12, 2).position, "0010");
    const auto texts = zqvtest::LogTexts();
    // The last retry is logged as "retry 6" with the table and station numbers.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ZQVOMC: Get Header Block retry 6. ZQV 1 Station 12"), texts.end());
}

// When the range's last position 00FF equals the saved one, only *GERA is sent. Once it reaches
// 0100, *PRDA starts at the old 00FF and the new end is saved.
TEST_F(History, IncrementalReadComparesPositionsAsHexNumbers) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    ReadState(12, 1).known = 1;
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "00FF");

    station_.Then(Frame("0000 , a , b , 00FF , c ,d"));
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent(), std::vector<std::string>{"*GERA 1"});

    station_.Then(Frame("0000 , a , b , 0100 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,7") + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent().back(), "*PRDA 1,00FF,eof");
    EXPECT_STREQ(ReadState(12, 1).position, "0100");
    EXPECT_EQ(Value("V012A1"), 7);
}

// Positions are compared as unsigned 64-bit numbers: one of nine or more
// hex digits is larger than any of eight, and positions beyond 64 bits all
// saturate to the largest and compare equal.
TEST_F(History, PositionsCompareInSixtyFourBitsAndSaturateBeyond) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    ReadState(12, 1).known = 1;
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "FFFFFFFF");
    station_.Then(Frame("0000 , a , b , 100000000 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,7") + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent().back(), "*PRDA 1,FFFFFFFF,eof");

    // Both 17-digit positions saturate to the same value and compare equal, so no data is
    // requested, yet the new text is still saved as the position.
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "1FFFFFFFFFFFFFFFF");
    station_.Then(Frame("0000 , a , b , 2FFFFFFFFFFFFFFFF , c ,d"));
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent().back(), "*GERA 1");  // equal: nothing new to read
    EXPECT_STREQ(ReadState(12, 1).position, "2FFFFFFFFFFFFFFFF");
}

// A range of only five fields, or one whose position has 20 characters, is refused and leaves the
// saved position at 00FF.
TEST_F(History, BufferRangeRefusals) {
    zqv::GateCall call = Call("!H012B1", 12);
    ReadState(12, 1).known = 1;
    context_->historyStation[1] = 12;
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "00FF");
    for (const std::string& range : {std::string("0000 , a , b , 0100 , c"),
                                     "0000 , a , b , " + std::string(20, '1') + " , c ,d"}) {
        SCOPED_TRACE(range);
        QelSim_ClearLogLines();
        station_.Then(Frame(range));
        EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kRefused);
        EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Get Buffer Range, sscanf() failed"}}));
        EXPECT_STREQ(ReadState(12, 1).position, "00FF");
    }
    // A 19-character position is accepted, so 19 is the longest that fits.
    station_.Then(Frame("0000 , a , b , " + std::string(19, '0') + " , c ,d"));  // 19 characters fit
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
}

TEST_F(History, DamagedRecordIsReadAgainFromTheSameStart) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    // The third frame ends in "XXXX" where the CRC digits belong, so it fails its check and the
    // whole answer is requested again from the same start.
    const std::string damaged = Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + "R , 12:15:00 ,2XXXX\r" +
                                Frame("R , 12:30:00 ,3") + ListEnd();
    station_.Then(damaged);
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + Frame("R , 12:15:00 ,2") +
                  Frame("R , 12:30:00 ,3") + ListEnd());
    char date[zqv::kHistoryTextSize] = {};
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0010", date), zqv::CommandResult::kDone);
    EXPECT_EQ(CommandsSent(), std::vector<std::string>(2, "*PRDA 1,0010,eof"));
    const auto texts = zqvtest::LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Bad frame: R , 12:15:00 ,2XXXX"), texts.end());
    // 1 from the first try, which stores nothing from its damaged frame on;
    // 2 and 3 from the second, which reads past 1 without storing it again.
    const std::vector<Stored> log = Log("V012A1");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(std::vector<double>({log[0].value, log[1].value, log[2].value}), std::vector<double>({1, 2, 3}));
    EXPECT_EQ(Value("V012A1"), 3);
}

TEST_F(History, RetrievalThatNeverGetsACleanAnswerKeepsItsPosition) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    ReadState(12, 1).known = 1;
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "0010");
    station_.Then(Frame("0000 , a , b , 0020 , c ,d"));
    // One *GERA and then seven *PRDA tries, each damaged, give eight commands and kRefused, and
    // the position stays at 0010.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ,26/12/07") + "R , 12:15:00 ,2XXXX\r" + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kRefused);
    EXPECT_EQ(CommandsSent().size(), 8u);
    EXPECT_STREQ(ReadState(12, 1).position, "0010");
}

// A retrieval that fails on every try has stored the records before the
// damage; the next one reads from the same position (incremental) or the
// same first position (a first read) and stores only the rest, each record
// once. A read from another start stores all it gets.
TEST_F(History, RecordsOfAFailedRetrievalAreNotStoredAgainByTheNext) {
    const std::string good = Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + Frame("R , 12:00:00 ,2");
    const std::string broken = good + "R , 12:15:00 ,3XXXX\r" + ListEnd();
    const std::string whole = good + Frame("R , 12:15:00 ,3") + Frame("R , 12:30:00 ,4") + ListEnd();
    struct Case {
        const char* name;
        bool known;
    };
    for (const Case c : {Case{"incremental", true}, Case{"first read", false}}) {
        SCOPED_TRACE(c.name);
        QelSim_ResetValues();
        zqv::GateCall call = Call("!H012B1", 12);
        Header(1, "RP , 0, A1 ,1,");
        ReadState(12, 1) = {};
        ReadState(12, 1).known = c.known ? 1 : 0;
        std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "0010");
        // Each retrieval queues the headers only for a first read, then the range, then the same
        // answer tries times.
        const auto retrieval = [&](const std::string& range, const std::string& answer, int tries) {
            if (!c.known) AnswerHeaders("\"RP\",0,\"A1\",1,");
            station_.Then(Frame(range));
            for (int i = 0; i < tries; ++i) station_.Then(answer);
            return zqv::RetrieveHistory(&call);
        };
        // Seven broken answers use up every try; records 1 and 2 are stored, and the buffer's
        // known flag is not changed by the failure.
        EXPECT_EQ(retrieval("0008 , a , b , 0020 , c ,d", broken, 7), zqv::CommandResult::kRefused);
        EXPECT_EQ(ReadState(12, 1).known, c.known ? 1 : 0);
        // The complete answer repeats 1 and 2, which are not stored again, so the log holds each
        // value once; resumeFrames is back at 0 afterwards.
        EXPECT_EQ(retrieval("0008 , a , b , 0022 , c ,d", whole, 1), zqv::CommandResult::kDone);
        std::vector<double> values;
        for (const Stored& s : Log("V012A1")) values.push_back(s.value);
        EXPECT_EQ(values, std::vector<double>({1, 2, 3, 4}));
        EXPECT_STREQ(ReadState(12, 1).position, "0022");
        EXPECT_EQ(ReadState(12, 1).resumeFrames, 0u);
    }
    // The buffer's first position moved on (it wrapped) between a failed
    // first read and the next: that answer is a new one, stored whole.
    QelSim_ResetValues();
    zqv::GateCall call = Call("!H012B1", 12);
    ReadState(12, 1) = {};
    AnswerHeaders();
    // The failed first read starts at 0008 and stores 1 and 2; the next range starts at 0009, so
    // that answer is stored whole, giving 1, 2, 2, 3.
    station_.Then(Frame("0008 , a , b , 0020 , c ,d"));
    for (int i = 0; i < 7; ++i) station_.Then(broken);
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kRefused);
    AnswerHeaders();
    station_.Then(Frame("0009 , a , b , 0022 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,2") + Frame("R , 12:15:00 ,3") + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    std::vector<double> values;
    for (const Stored& s : Log("V012A1")) values.push_back(s.value);
    EXPECT_EQ(values, std::vector<double>({1, 2, 2, 3}));
}

TEST_F(History, AnswerWithoutItsEndIsRequestedAgainAndNotStoredTwice) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    // Each try breaks off one record further on.
    std::string answer = Frame("D ,26/12/07");
    // answer += grows the text by one record for each try, so try i carries records 0 to i and
    // never the list end.
    for (int i = 0; i < 7; ++i) station_.Then(answer += Frame("R , 12:00:0" + std::to_string(i) + " ," + std::to_string(i)));
    char date[zqv::kHistoryTextSize] = {};
    // No try ends properly, so the result is kNoAnswer after seven commands, yet each record 0 to
    // 6 is stored exactly once.
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000", date), zqv::CommandResult::kNoAnswer);
    EXPECT_EQ(CommandsSent().size(), 7u);
    std::vector<double> values;
    for (const Stored& s : Log("V012A1")) values.push_back(s.value);
    EXPECT_EQ(values, std::vector<double>({0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: ZQVOMC Station 12, Reading History Data completed");
}

TEST_F(History, EveryAttemptStartsWithTheDateInEffectAtItsStart) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    ReadState(12, 1).known = 1;
    std::snprintf(ReadState(12, 1).position, zqv::kHistoryTextSize, "0010");
    std::snprintf(ReadState(12, 1).date, zqv::kHistoryTextSize, "26/12/07");
    // The answer runs over midnight; the first one is damaged in its first
    // record and reads on past the new date, so the second stores the first
    // record, which must take the date in effect at the start.
    const std::string records = Frame("R , 23:00:00 ,1") + Frame("D ,26/12/08") + Frame("R , 01:00:00 ,2");
    station_.Then(Frame("0000 , a , b , 0012 , c ,d"));
    // The damaged first record makes the whole answer fail; the next try starts again with the
    // date 26/12/07, so record 1 is stamped on the 7th even though the failed try had read on to
    // the 26/12/08 record.
    station_.Then("R , 23:00:00 ,1XXXX\r" + Frame("D ,26/12/08") + Frame("R , 01:00:00 ,2"));
    station_.Then(records + ListEnd());
    ASSERT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kDone);
    const auto before = static_cast<int32_t>(Local(2026, 12, 7, 23, 0, 0));
    const auto after = static_cast<int32_t>(Local(2026, 12, 8, 1, 0, 0));
    EXPECT_EQ(Log("V012A1"), (std::vector<Stored>{{1, before}, {2, after}}));
    EXPECT_STREQ(ReadState(12, 1).date, "26/12/08");
    EXPECT_STREQ(ReadState(12, 1).position, "0012");

    // A retrieval that fails keeps the date with the position.
    station_.Then(Frame("0000 , a , b , 0014 , c ,d"));
    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ,26/12/09") + Frame("R , 01:00:00 ,3"));
    EXPECT_EQ(zqv::RetrieveHistory(&call), zqv::CommandResult::kNoAnswer);
    EXPECT_STREQ(ReadState(12, 1).date, "26/12/08");
    EXPECT_STREQ(ReadState(12, 1).position, "0012");
}

TEST_F(History, RecordsBeforeAnyDateAreSkippedAndLongDatesRefused) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    // A record that comes before any date record is skipped and the read still counts as done.
    station_.Then(Frame("R , 12:00:00 ,1") + ListEnd());
    QelSim_ClearLogLines();
    char date[zqv::kHistoryTextSize] = {};
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000", date), zqv::CommandResult::kDone);
    EXPECT_TRUE(Log("V012A1").empty());

    // A 20-character date is refused on every try, so the read ends with kRefused and the date is
    // left empty.
    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ," + std::string(20, '9')) + ListEnd());
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000", date), zqv::CommandResult::kRefused);
    EXPECT_STREQ(date, "");
}

TEST_F(History, AnotherStationOnTheSameBufferReadsAfresh) {
    // Station 12 reads buffer 1 first.
    AnswerHeaders("RP ,0, A1 ,1,");
    station_.Then(Frame("0000 , a , b , 0005 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,12") + ListEnd());
    zqv::GateCall twelve = Call("!H012B1", 12);
    ASSERT_EQ(zqv::RetrieveHistory(&twelve), zqv::CommandResult::kDone);

    // Station 13 logs other channels: its own headers, its own first position.
    AnswerHeaders("RP ,0, B7 ,1,");
    station_.Then(Frame("0100 , a , b , 0105 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,13") + ListEnd());
    zqv::GateCall thirteen = Call("!H013B1", 13);
    ASSERT_EQ(zqv::RetrieveHistory(&thirteen), zqv::CommandResult::kDone);
    const auto sent = CommandsSent();
    // The first six commands belong to station 12; station 13 then fetches all four headers again
    // and reads from its own first position, 0100.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 6, sent.end()),
              (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 3", "*PRHE 4", "*GERA 1", "*PRDA 1,0100,eof"}));
    EXPECT_EQ(Value("V013B7"), 13);
    EXPECT_EQ(Value("V012A1"), 12);
    // Station 13's header names B7, so its record goes to V013B7, V013A1 stays empty, and slot 1
    // now belongs to station 13.
    EXPECT_EQ(Log("V013A1").size(), 0u);
    EXPECT_EQ(context_->historyStation[1], 13u);
}

// ---- several stations polled on one instance ----

// Stations on one line, each with four value buffers of its own: station S
// logs channel <letter><b> in buffer b (12: A, 13: B, 14: C), its own first
// position and its own dates. Records come 6 hours apart, so a buffer's dates
// change every fourth record; an answer carries a date record at its start
// only when it starts at the buffer's first position, and one wherever the
// date changes. The test says which station the line reaches.
class StationModels {
public:
    struct Record {
        std::time_t time;
        double value;
    };

    // Letter maps stations 12, 13 and 14 to A, B and C.
    static char Letter(int station) { return static_cast<char>('A' + station - 12); }
    static std::string Channel(int station, int buffer) { return std::string(1, Letter(station)) + char('0' + buffer); }
    // For example station 13 with buffer 2 gives the channel "B2" and the gate "V013B2".
    static std::string Gate(int station, int buffer) {
        char gate[16];
        std::snprintf(gate, sizeof gate, "V%.3d%s", station, Channel(station, buffer).c_str());
        return gate;
    }

    // Each new record is six hours after the one before; mktime carries hours past 23 into later
    // days. The value encodes station, buffer and index, for example 12 * 1000 + 1 * 100 + 2 =
    // 12102.
    void Log(int station, int buffer, int count) {
        auto& records = records_[{station, buffer}];
        for (int i = 0; i < count; ++i) {
            const int n = static_cast<int>(records.size());
            // Station 12 logs from 5 January 2026, 13 from the 12th, 14 from the 19th; buffer b b days later.
            const std::time_t time = Local(2026, 1, 5 + 7 * (station - 12) + buffer, 6 * n, 0, 0);
            records.push_back({time, station * 1000.0 + buffer * 100.0 + n});
        }
    }
    const std::vector<Record>& Records(int station, int buffer) { return records_[{station, buffer}]; }
    // The first position is 0x100 * station + 16 * buffer: station 12 with buffer 1 gives 0xC10,
    // and with three records the buffer ends at 0xC13.
    static uint64_t First(int station, int buffer) { return 0x100u * static_cast<uint64_t>(station) + 16u * buffer; }

    void Wire(zqvtest::fake::Port& port) {
        port.SetResponder([this](zqvtest::fake::Port& p, std::string_view written) {
            // The last five characters are the CRC digits and the CR, dropped here as in
            // CommandsSent.
            const std::string command(written.substr(0, written.size() - 5));  // without CRC and CR
            commands_.push_back(command);
            // While silent_ is above zero the command is recorded and dropped, which stands for a
            // station that does not answer.
            if (silent_ > 0) {
                --silent_;
                return;
            }
            p.QueueInput(Answer(command));
            // Only *PRDA and *PRHE answers are followed by a separate ">" prompt, queued after the
            // given delay.
            if (command.rfind("*PRDA", 0) == 0 || command.rfind("*PRHE", 0) == 0) p.QueueInput(">", promptDelayMs_);
        });
    }
    void Reach(int station) { station_ = station; }
    void StaySilent(int answers) { silent_ = answers; }
    void DelayPrompts(uint32_t ms) { promptDelayMs_ = ms; }
    std::vector<std::string> TakeCommands() { return std::exchange(commands_, {}); }

private:
    static std::string DateOf(std::time_t t) {
        std::tm tm{};
        fake::SystemLocalTime(t, &tm);
        char text[40];
        // Dates are written as yy/mm/dd with the year taken modulo 100, matching the two-digit
        // dates the driver reads.
        std::snprintf(text, sizeof text, "%.2d/%.2d/%.2d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
        return text;
    }
    static std::string TimeOf(std::time_t t) {
        std::tm tm{};
        fake::SystemLocalTime(t, &tm);
        char text[40];
        std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        return text;
    }
    static std::string Hex(uint64_t n) {
        char text[24];
        // "%.4llX" gives at least four upper-case hex digits, the same form the driver sends back
        // in *PRDA.
        std::snprintf(text, sizeof text, "%.4llX", static_cast<unsigned long long>(n));
        return text;
    }

    // The frames of an answer; multi-frame answers end with the empty frame
    // (the prompt follows on its own).
    std::string Answer(const std::string& command) {
        int buffer = 0;
        char start[32] = {};
        if (std::sscanf(command.c_str(), "*PRHE %d", &buffer) == 1) {
            // A header answer is one quoted header frame for the reached station's channel,
            // followed by the empty frame.
            return Frame("\"RP\",0,\"" + Channel(station_, buffer) + "\",1,") + Frame("");
        }
        if (std::sscanf(command.c_str(), "*GERA %d", &buffer) == 1) {
            const auto first = First(station_, buffer);
            // The range holds the buffer's first position and first + record count as its end;
            // "a", "b", "c" and "d" fill the other fields.
            return Frame("\"" + Hex(first) + "\", a , b ,\"" + Hex(first + Records(station_, buffer).size()) +
                         "\", c ,d");
        }
        if (std::sscanf(command.c_str(), "*PRDA %d,%31[^,],eof", &buffer, start) == 2) {
            const auto& records = Records(station_, buffer);
            std::string frames;
            // The start position minus the buffer's first position is the index of the first
            // record sent; a start at or past the end sends only the empty frame.
            for (auto n = std::strtoull(start, nullptr, 16) - First(station_, buffer); n < records.size(); ++n) {
                const std::string date = DateOf(records[n].time);
                // A date frame goes first only when the answer starts at record 0, and otherwise
                // only where the date differs from the record before.
                if (n == 0 || DateOf(records[n - 1].time) != date) frames += Frame("D ,\"" + date + "\"");
                char value[32];
                std::snprintf(value, sizeof value, "%.0f", records[n].value);
                frames += Frame("R ,\"" + TimeOf(records[n].time) + "\"," + value);
            }
            return frames + Frame("");
        }
        // Any other command is answered with an error frame.
        return Frame("Error 1");
    }

    std::map<std::pair<int, int>, std::vector<Record>> records_;
    std::vector<std::string> commands_;
    int station_ = 12;
    int silent_ = 0;
    uint32_t promptDelayMs_ = 0;
};

class SeveralStations : public History {
protected:
    void SetUp() override {
        History::SetUp();
        // The models are reset for each SetUp, so a scenario run after TearDown starts with no
        // records and no commands.
        models_ = StationModels{};
        models_.Wire(Port());
        for (int station = 12; station <= 14; ++station) {
            context_->sessionOpen[station] = 1;
            for (int buffer = 1; buffer <= 4; ++buffer) {
                QelSim_DefineGate(1, StationModels::Gate(station, buffer).c_str(), ZQV_TYPE_REAL);
                // Every station logs three records in each of its buffers before any test step.
                models_.Log(station, buffer, 3);
            }
        }
    }

    int Retrieve(int station, int buffer) {
        char address[16];
        // For example station 12 with buffer 3 gives "!H012B3".
        std::snprintf(address, sizeof address, "!H%.3dB%d", station, buffer);
        models_.Reach(station);
        TagIoDescriptor io = Gate(address, station, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
        // The retrieval runs through the request dispatch as a read request, so the return value
        // is the dispatch result.
        return Request(ZQV_REQ_READ, &io);
    }

    // The gate's force-log entries hold every record of its station's buffer
    // once, in order, at the record's own time.
    void ExpectStoredOnce(int station, int buffer) {
        // The expected entries are built from the model, one for each record, with the record's
        // own time as the log time.
        std::vector<Stored> expected;
        for (const auto& r : models_.Records(station, buffer)) {
            expected.push_back({r.value, static_cast<int32_t>(r.time)});
        }
        EXPECT_EQ(Log(StationModels::Gate(station, buffer).c_str()), expected)
            << "station " << station << " buffer " << buffer;
    }

    StationModels models_;
};

// What a retrieval sends: a first read; an incremental read after fetching
// the buffer's header block, which another station's read left in the slot;
// an incremental read with the station's own header block.
enum class Read { First, OthersHeader, Own };

TEST_F(SeveralStations, EachStationAndBufferReadsOnFromItsOwnPosition) {
    struct Step {
        int station, buffer, logged;  // records the station logs in the buffer before the step
        Read read;
    };
    const struct Scenario {
        const char* name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"two stations on one buffer number",
         {{12, 1, 0, Read::First}, {13, 1, 0, Read::First}, {12, 1, 2, Read::OthersHeader},
          {13, 1, 0, Read::OthersHeader}, {13, 1, 1, Read::Own}, {12, 1, 5, Read::OthersHeader},
          {12, 1, 1, Read::Own}}},
        {"two stations on different buffers",
         {{12, 1, 0, Read::First}, {13, 2, 0, Read::First}, {12, 1, 2, Read::OthersHeader}, {13, 2, 1, Read::Own},
          {12, 1, 1, Read::Own}, {13, 2, 0, Read::Own}, {12, 2, 0, Read::First}, {13, 2, 4, Read::OthersHeader}}},
        {"three stations round robin over all four buffers",
         {{12, 1, 0, Read::First}, {13, 2, 0, Read::First}, {14, 3, 0, Read::First}, {12, 4, 0, Read::First},
          {13, 1, 0, Read::First}, {14, 2, 0, Read::First}, {12, 3, 0, Read::First}, {13, 4, 0, Read::First},
          {14, 1, 0, Read::First}, {12, 2, 0, Read::First}, {13, 3, 0, Read::First}, {14, 4, 0, Read::First},
          // Every slot holds station 14's header block now.
          {12, 1, 1, Read::OthersHeader}, {13, 2, 1, Read::OthersHeader}, {14, 3, 1, Read::Own},
          {12, 4, 0, Read::OthersHeader}, {13, 1, 2, Read::OthersHeader}, {14, 2, 1, Read::OthersHeader},
          {12, 1, 1, Read::OthersHeader}, {14, 3, 4, Read::Own}, {13, 4, 1, Read::OthersHeader},
          {12, 4, 1, Read::OthersHeader}, {13, 3, 1, Read::OthersHeader}, {13, 3, 2, Read::Own}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Each scenario starts from a fresh fixture, so state left by one scenario cannot reach
        // the next.
        TearDown();
        SetUp();
        std::map<std::pair<int, int>, std::string> saved;  // the position each (station, buffer) read up to
        int n = 0;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            models_.Log(step.station, step.buffer, step.logged);
            // Commands left over from before the step are discarded, so only those of this
            // retrieval are compared.
            models_.TakeCommands();
            ASSERT_EQ(Retrieve(step.station, step.buffer), 0);
            const std::string b = std::to_string(step.buffer);
            std::vector<std::string> expected;
            if (step.read == Read::First) {
                expected = {"*PRHE 1", "*PRHE 2", "*PRHE 3", "*PRHE 4", "*GERA " + b};
                char first[16];
                std::snprintf(first, sizeof first, "%.4llX",
                              static_cast<unsigned long long>(StationModels::First(step.station, step.buffer)));
                expected.push_back("*PRDA " + b + "," + first + ",eof");
            } else {
                // After another station's read only this buffer's header is fetched again, not all
                // four.
                if (step.read == Read::OthersHeader) expected.push_back("*PRHE " + b);
                expected.push_back("*GERA " + b);
                // *PRDA is sent only when new records were logged before the step, and it starts
                // at the position saved by that station's last read of the buffer.
                if (step.logged > 0) expected.push_back("*PRDA " + b + "," + saved[{step.station, step.buffer}] + ",eof");
            }
            EXPECT_EQ(models_.TakeCommands(), expected);
            // The expected saved position is first + count, for example 0xC10 + 3 = 0C13.
            char end[16];
            std::snprintf(end, sizeof end, "%.4llX",
                          static_cast<unsigned long long>(StationModels::First(step.station, step.buffer) +
                                                          models_.Records(step.station, step.buffer).size()));
            saved[{step.station, step.buffer}] = end;
            // Every pair read so far is checked at every step, so a later read that stores into
            // another station's gate, or twice, fails at once.
            for (int station = 12; station <= 14; ++station) {
                for (int buffer = 1; buffer <= 4; ++buffer) {
                    if (saved.count({station, buffer}) != 0) ExpectStoredOnce(station, buffer);
                }
            }
            const auto texts = zqvtest::LogTexts();
            // No "not found" line may appear, so every record was stored under a gate that exists.
            ASSERT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& t) {
                return t.find("not found") != std::string::npos;
            }));
        }
    }
}

TEST_F(SeveralStations, FailedHeaderFetchKeepsThePositionAndIsFetchedAgain) {
    ASSERT_EQ(Retrieve(12, 1), 0);
    ASSERT_EQ(Retrieve(13, 1), 0);  // slot 1 holds station 13's header block
    models_.Log(12, 1, 2);
    models_.TakeCommands();
    models_.StaySilent(7);
    // With seven answers dropped, the seven header fetches all go unanswered and the dispatch
    // returns 2.
    EXPECT_EQ(Retrieve(12, 1), 2);
    EXPECT_EQ(models_.TakeCommands(), std::vector<std::string>(7, "*PRHE 1"));
    // The slot holds no usable header block: both stations fetch it again
    // and read on from their own positions.
    ASSERT_EQ(Retrieve(12, 1), 0);
    // Station 12 reads on from 0C13, 0xC10 + 3, the end of its first read.
    EXPECT_EQ(models_.TakeCommands(), (std::vector<std::string>{"*PRHE 1", "*GERA 1", "*PRDA 1,0C13,eof"}));
    ASSERT_EQ(Retrieve(13, 1), 0);
    // Station 13 has no new records, so it fetches the header again and sends no *PRDA.
    EXPECT_EQ(models_.TakeCommands(), (std::vector<std::string>{"*PRHE 1", "*GERA 1"}));
    ExpectStoredOnce(12, 1);
    ExpectStoredOnce(13, 1);
}

TEST_F(SeveralStations, LatePromptIsWaitedForOnce) {
    // The prompt comes only after a whole read time-out: the second reception
    // after the data's empty frame takes it, the answer is not requested again.
    ASSERT_EQ(Retrieve(12, 2), 0);
    models_.Log(12, 2, 1);
    models_.TakeCommands();
    models_.DelayPrompts(static_cast<uint32_t>(context_->commTimeout) * 10 + 500);
    EXPECT_EQ(Retrieve(12, 2), 0);
    // The late prompt costs no second *PRDA; 0C23 is 0xC20 + 3, the end of the earlier read.
    EXPECT_EQ(models_.TakeCommands(), (std::vector<std::string>{"*GERA 2", "*PRDA 2,0C23,eof"}));
    ExpectStoredOnce(12, 2);
}

TEST_F(History, ReadAndWriteRequestsRunTheRetrieval) {
    AnswerHeaders();
    station_.Then(Frame("0000 , a , b , 0001 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + ListEnd());
    TagIoDescriptor io = Gate("!H012B1", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
    // The read request returns 0, and the value word then holds 1.
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueWord(), 1);
    station_.Then(Frame("0000 , a , b , 0001 , c ,d"));
    // The write request also runs a retrieval; the range ends at 0001, which was already read, so
    // no data is requested, and the port's read time-out is 400 afterwards.
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 0);
    EXPECT_EQ(Port().ReadTimeout(), 400);
}

}  // namespace
