// History retrieval on a scripted station: header blocks, buffer ranges,
// record frames of value and event buffers, and the records' own times.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "history/frames.h"
#include "history/history.h"
#include "line_fixture.h"

namespace {

using zqvtest::Frame;
using zqvtest::ListEnd;
using zqvtest::LogLine;
namespace fake = zqvtest::fake;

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
        ASSERT_EQ(Load("IFG=50\n"), 0);
        station_.Wire(Port());
        context_->sessionOpen[12] = 1;
        context_->sessionOpen[13] = 1;
        for (const char* gate : {"V012A1", "V012A2", "H012A1MIN", "H012A2MAX", "H012A1SUM", "H012A1DIF", "E012D1",
                                 "X012D1", "V013A1", "V013B7"}) {
            QelSim_DefineGate(1, gate, gate[0] == 'E' || gate[0] == 'X' ? ZQV_TYPE_INT0 : ZQV_TYPE_REAL);
        }
    }

    zqv::GateCall Call(const char* address, int station) {
        io_ = Gate(address, station, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
        return CallFor(&io_);
    }

    void Header(int buffer, const char* text) {
        std::snprintf(context_->historyData[buffer], zqv::kHistoryDataSize, "%s", text);
        context_->historyStation[buffer] = 12;
    }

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
        double value = -1;
        if (QelSim_FindGate(1, gate, &id) == 1) QelSim_GetValue(id, &value, nullptr, nullptr);
        return value;
    }

    // Header blocks for *PRHE 1 to 4.
    void AnswerHeaders(const char* header = "\"RP\",0,\"A1\",1,") {
        for (int i = 0; i < 4; ++i) station_.Then(Frame(header) + ListEnd());
    }

    std::vector<std::string> CommandsSent() const {
        std::vector<std::string> texts;
        for (const auto& c : station_.Commands()) texts.push_back(c.substr(0, c.size() - 5));  // without CRC, CR
        return texts;
    }

    TagIoDescriptor io_{};
    zqvtest::ScriptedStation station_;
};

TEST_F(History, ValueRecordFillsEachAnnouncedQuantityAtTheRecordTime) {
    Header(1, "RP , 0, A1 ,3, A2 ,8,");
    zqv::GateCall call = Call("!H012B1", 12);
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
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:30:00 , 1.5 , \t2.5 ,\r\n3.5 ", time, numbers), 3);
    EXPECT_EQ(numbers[2], 3.5f);
}

TEST(HistoryFrames, ValueFrameScanStopsAtTheFirstNumberThatDoesNotRead) {
    char time[zqv::kTimeTextSize];
    float numbers[zqv::kHistoryNumbers];
    std::fill(std::begin(numbers), std::end(numbers), 9.0f);
    std::fill(std::begin(numbers), std::end(numbers), 0.0f);
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:00:00 ,1.5, -2e1 ,x,4", time, numbers), 2);
    EXPECT_STREQ(time, "12:00:00");
    EXPECT_EQ(numbers[0], 1.5f);
    EXPECT_EQ(numbers[1], -20.0f);
    EXPECT_EQ(numbers[2], 0.0f);

    std::string full = "R , 00:00:01 ";
    for (int i = 0; i < 700; ++i) full += "," + std::to_string(i);
    EXPECT_EQ(zqv::ScanValueFrame(full.c_str(), time, numbers), 600);
    EXPECT_EQ(numbers[599], 599.0f);
    EXPECT_EQ(zqv::ScanValueFrame("R , 12:00:00,1", time, numbers), 0);  // the time runs on to the number
    const std::string longTime = "R , " + std::string(100, '1') + " ,1";
    EXPECT_EQ(zqv::ScanValueFrame(longTime.c_str(), time, numbers), 0);
}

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

TEST_F(History, FirstReadFetchesEveryHeaderTheRangeAndAllData) {
    AnswerHeaders();
    station_.Then(Frame("\"0000\", a , b ,\"0002\", c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1.5") + Frame("R , 12:15:00 ,2.5") + ListEnd());
    zqv::GateCall call = Call("!H012B3", 12);
    ASSERT_EQ(zqv::RetrieveHistory(&call), 0);
    EXPECT_EQ(CommandsSent(), (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 3", "*PRHE 4", "*GERA 3",
                                                        "*PRDA 3,0000,eof"}));
    EXPECT_EQ(context_->historyPositionKnown[3], 1u);
    EXPECT_STREQ(context_->historyPosition[3], "0002");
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

TEST_F(History, UnansweredHeaderStopsTheFirstRead) {
    station_.Then(Frame("RP ,0, A1 ,1,") + ListEnd());  // *PRHE 1, then silence
    zqv::GateCall call = Call("!H012B3", 12);
    std::snprintf(context_->historyData[2], zqv::kHistoryDataSize, "old");
    context_->historyPositionKnown[2] = 1;  // buffer 2 was read before, with the old header
    context_->historyStation[2] = 12;
    EXPECT_EQ(zqv::RetrieveHistory(&call), 2);
    EXPECT_EQ(CommandsSent(), (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 2", "*PRHE 2", "*PRHE 2",
                                                        "*PRHE 2", "*PRHE 2", "*PRHE 2"}));
    EXPECT_STREQ(context_->historyData[2], "");
    EXPECT_EQ(context_->historyPositionKnown[3], 0u);
    // Its header block is gone, so buffer 2's next retrieval reads afresh.
    EXPECT_EQ(context_->historyPositionKnown[2], 0u);
    const auto texts = zqvtest::LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ZQVOMC: Get Header Block retry 6. ZQV 1 Station 12"), texts.end());
}

TEST_F(History, IncrementalReadComparesPositionsAsHexNumbers) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    context_->historyPositionKnown[1] = 1;
    std::snprintf(context_->historyPosition[1], sizeof context_->historyPosition[1], "00FF");

    station_.Then(Frame("0000 , a , b , 00FF , c ,d"));
    EXPECT_EQ(zqv::RetrieveHistory(&call), 0);
    EXPECT_EQ(CommandsSent(), std::vector<std::string>{"*GERA 1"});

    station_.Then(Frame("0000 , a , b , 0100 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,7") + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), 0);
    EXPECT_EQ(CommandsSent().back(), "*PRDA 1,00FF,eof");
    EXPECT_STREQ(context_->historyPosition[1], "0100");
    EXPECT_EQ(Value("V012A1"), 7);
}

// Positions are compared as unsigned 64-bit numbers: one of nine or more
// hex digits is larger than any of eight, and positions beyond 64 bits all
// saturate to the largest and compare equal.
TEST_F(History, PositionsCompareInSixtyFourBitsAndSaturateBeyond) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    context_->historyPositionKnown[1] = 1;
    std::snprintf(context_->historyPosition[1], sizeof context_->historyPosition[1], "FFFFFFFF");
    station_.Then(Frame("0000 , a , b , 100000000 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,7") + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), 0);
    EXPECT_EQ(CommandsSent().back(), "*PRDA 1,FFFFFFFF,eof");

    std::snprintf(context_->historyPosition[1], sizeof context_->historyPosition[1], "1FFFFFFFFFFFFFFFF");
    station_.Then(Frame("0000 , a , b , 2FFFFFFFFFFFFFFFF , c ,d"));
    EXPECT_EQ(zqv::RetrieveHistory(&call), 0);
    EXPECT_EQ(CommandsSent().back(), "*GERA 1");  // equal: nothing new to read
    EXPECT_STREQ(context_->historyPosition[1], "2FFFFFFFFFFFFFFFF");
}

TEST_F(History, BufferRangeRefusals) {
    zqv::GateCall call = Call("!H012B1", 12);
    context_->historyPositionKnown[1] = 1;
    context_->historyStation[1] = 12;
    std::snprintf(context_->historyPosition[1], sizeof context_->historyPosition[1], "00FF");
    for (const std::string& range : {std::string("0000 , a , b , 0100 , c"),
                                     "0000 , a , b , " + std::string(20, '1') + " , c ,d"}) {
        SCOPED_TRACE(range);
        QelSim_ClearLogLines();
        station_.Then(Frame(range));
        EXPECT_EQ(zqv::RetrieveHistory(&call), 1);
        EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Get Buffer Range, sscanf() failed"}}));
        EXPECT_STREQ(context_->historyPosition[1], "00FF");
    }
    station_.Then(Frame("0000 , a , b , " + std::string(19, '0') + " , c ,d"));  // 19 characters fit
    EXPECT_EQ(zqv::RetrieveHistory(&call), 0);
}

TEST_F(History, DamagedRecordIsReadAgainFromTheSameStart) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    const std::string damaged = Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + "R , 12:15:00 ,2XXXX\r" +
                                Frame("R , 12:30:00 ,3") + ListEnd();
    station_.Then(damaged);
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + Frame("R , 12:15:00 ,2") +
                  Frame("R , 12:30:00 ,3") + ListEnd());
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0010"), 0);
    EXPECT_EQ(CommandsSent(), std::vector<std::string>(2, "*PRDA 1,0010,eof"));
    const auto texts = zqvtest::LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Bad frame: R , 12:15:00 ,2XXXX"), texts.end());
    EXPECT_EQ(Log("V012A1").size(), 5u);  // 1 and 3 twice, 2 once
    EXPECT_EQ(Value("V012A1"), 3);
}

TEST_F(History, RetrievalThatNeverGetsACleanAnswerKeepsItsPosition) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    context_->historyPositionKnown[1] = 1;
    std::snprintf(context_->historyPosition[1], sizeof context_->historyPosition[1], "0010");
    station_.Then(Frame("0000 , a , b , 0020 , c ,d"));
    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ,26/12/07") + "R , 12:15:00 ,2XXXX\r" + ListEnd());
    EXPECT_EQ(zqv::RetrieveHistory(&call), 1);
    EXPECT_EQ(CommandsSent().size(), 8u);
    EXPECT_STREQ(context_->historyPosition[1], "0010");
}

TEST_F(History, AnswerWithoutItsEndIsRequestedAgainAndStoredAgain) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1"));
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000"), 2);
    EXPECT_EQ(CommandsSent().size(), 7u);
    EXPECT_EQ(Log("V012A1").size(), 7u);
    EXPECT_EQ(zqvtest::LogTexts().back(), "ZQVOMC: ZQVOMC Station 12, Reading History Data completed");
}

TEST_F(History, RecordsBeforeAnyDateAreSkippedAndLongDatesRefused) {
    zqv::GateCall call = Call("!H012B1", 12);
    Header(1, "RP , 0, A1 ,1,");
    station_.Then(Frame("R , 12:00:00 ,1") + ListEnd());
    QelSim_ClearLogLines();
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000"), 0);
    EXPECT_TRUE(Log("V012A1").empty());

    for (int i = 0; i < 7; ++i) station_.Then(Frame("D ," + std::string(20, '9')) + ListEnd());
    EXPECT_EQ(zqv::ReadDataBuffer(&call, 1, "0000"), 1);
    EXPECT_STREQ(context_->historyDate, "");
}

TEST_F(History, AnotherStationOnTheSameBufferReadsAfresh) {
    // Station 12 reads buffer 1 first.
    AnswerHeaders("RP ,0, A1 ,1,");
    station_.Then(Frame("0000 , a , b , 0005 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,12") + ListEnd());
    zqv::GateCall twelve = Call("!H012B1", 12);
    ASSERT_EQ(zqv::RetrieveHistory(&twelve), 0);

    // Station 13 logs other channels: its own headers, its own first position.
    AnswerHeaders("RP ,0, B7 ,1,");
    station_.Then(Frame("0100 , a , b , 0105 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,13") + ListEnd());
    zqv::GateCall thirteen = Call("!H013B1", 13);
    ASSERT_EQ(zqv::RetrieveHistory(&thirteen), 0);
    const auto sent = CommandsSent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 6, sent.end()),
              (std::vector<std::string>{"*PRHE 1", "*PRHE 2", "*PRHE 3", "*PRHE 4", "*GERA 1", "*PRDA 1,0100,eof"}));
    EXPECT_EQ(Value("V013B7"), 13);
    EXPECT_EQ(Value("V012A1"), 12);
    EXPECT_EQ(Log("V013A1").size(), 0u);
    EXPECT_EQ(context_->historyStation[1], 13u);
}

TEST_F(History, ReadAndWriteRequestsRunTheRetrieval) {
    AnswerHeaders();
    station_.Then(Frame("0000 , a , b , 0001 , c ,d"));
    station_.Then(Frame("D ,26/12/07") + Frame("R , 12:00:00 ,1") + ListEnd());
    TagIoDescriptor io = Gate("!H012B1", 12, VK_HISTORY_READ, ZQV_TYPE_COMMAND, 16);
    EXPECT_EQ(Request(ZQV_REQ_READ, &io), 0);
    EXPECT_EQ(ValueWord(), 1);
    station_.Then(Frame("0000 , a , b , 0001 , c ,d"));
    EXPECT_EQ(Request(ZQV_REQ_WRITE, &io), 0);
    EXPECT_EQ(Port().ReadTimeout(), 400);
}

}  // namespace
