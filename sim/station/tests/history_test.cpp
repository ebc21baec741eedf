// History buffers: header blocks, buffer ranges and record frames, generated
// and growing history.
#include <set>

#include "sim_test_support.h"

namespace {

using simtest::CheckFrame;
using simtest::StationTest;
using simtest::Unquote;

// The channel list of a header block, read entry by entry as " %s ,%d,".
std::vector<std::pair<std::string, int>> HeaderEntries(const std::string& payload, std::string& type, bool value) {
    // Quotes become blanks so that %s stops at each field's end; "\"A1\",3," becomes " A1 ,3,",
    // where %s reads A1, " ," skips the blank and matches the comma, and %d reads 3.
    const std::string text = Unquote(payload);
    const char* p = text.c_str();
    char word[3001];
    int number = 0, used = 0;
    std::vector<std::pair<std::string, int>> entries;
    // With value set, the first field is the type followed by a number, which must scan but is
    // then ignored; without it the type stands alone, as in "\"RR\",\"D1\",1,".
    if (value) {
        // %n is not counted in sscanf's result, so 2 means both the word and the number were read;
        // used is the count of characters consumed, which p is advanced by.
        if (std::sscanf(p, " %s ,%d,%n", word, &number, &used) != 2) return entries;
    } else if (std::sscanf(p, " %s ,%n", word, &used) != 1) {
        // A first field that fails to scan leaves type untouched and gives an empty list.
        return entries;
    }
    type = word;
    p += used;
    // The loop ends at the first entry that does not scan as a name and a number, including at the
    // end of the text, where sscanf returns EOF.
    while (std::sscanf(p, " %s ,%d,%n", word, &number, &used) == 2) {
        entries.emplace_back(word, number);
        p += used;
    }
    return entries;
}

// Payloads of a multi-frame answer that ends with the empty frame and ">".
std::vector<std::string> Records(const std::vector<std::string>& frames) {
    std::vector<std::string> payloads;
    // A well-formed answer has at least the empty frame and ">", so fewer than two frames fails
    // here and gives no payloads.
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2) return payloads;
    // The empty frame is a zero-length payload followed by its CRC; BitwiseCrc never changes its
    // register when there are no bytes, so that CRC is "0000".
    EXPECT_EQ(frames[frames.size() - 2], "0000\r");
    EXPECT_EQ(frames.back(), ">");
    // The two terminating frames are left out; the size check above keeps i + 2 from being
    // compared against too small a size.
    for (std::size_t i = 0; i + 2 < frames.size(); ++i) {
        std::string payload;
        // A frame that fails the check still adds an empty payload, because CheckFrame writes the
        // payload only on success, so indices stay in step with frames.
        EXPECT_TRUE(CheckFrame(frames[i], &payload)) << frames[i];
        payloads.push_back(payload);
    }
    return payloads;
}

// Buffer 1 is configured with a title, so the header comes as two frames before the terminators:
// the title alone, then the type and the channel entries taken from "columns A1:3 A2:8".
TEST_F(StationTest, HeaderBlocksCarryTypeAndChannels) {
    auto frames = Frames("*PRHE 1");
    auto payloads = Records(frames);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "\"LEVELS\"");  // the driver keeps the last payload only
    std::string type;
    EXPECT_EQ(HeaderEntries(payloads[1], type, true),
              (std::vector<std::pair<std::string, int>>{{"A1", 3}, {"A2", 8}}));
    EXPECT_EQ(type, "RP");

    // Buffer 3 has no title and no number after its type, so there is a single header frame and
    // the entries are scanned with value false.
    payloads = Records(Frames("*PRHE 3"));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], "\"RR\",\"D1\",1,\"D2\",1,");
    EXPECT_EQ(HeaderEntries(payloads[0], type, false),
              (std::vector<std::pair<std::string, int>>{{"D1", 1}, {"D2", 1}}));
    EXPECT_EQ(type, "RR");
}

TEST_F(StationTest, DataRecordsWithDateRecordsWhereTheDayChanges) {
    // The three records of buffer 1 span two days, so a date record comes before the first record
    // and again before the 00:00:00 one.
    const auto payloads = Records(Frames("*PRDA 1,0000,eof"));
    EXPECT_EQ(payloads, (std::vector<std::string>{"D,\"99/03/08\"", "R,\"12:30:00\",1.5,2.5,3.5",
                                                  "R,\"23:59:00\",4,5,6", "D,\"99/03/09\"", "R,\"00:00:00\",7,8,9"}));
    // Scanned as the driver scans them.
    char letter = 0;
    char text[3001];
    float v[3];
    // Unquoted, the record reads "D, 99/03/08 "; %c takes the letter, " , " consumes the comma,
    // and %s takes the date.
    ASSERT_EQ(std::sscanf(Unquote(payloads[0]).c_str(), " %c , %s ", &letter, text), 2);
    EXPECT_EQ(letter, 'D');
    EXPECT_STREQ(text, "99/03/08");
    // The blank left where the time's closing quote was lets " ," match before the three floats.
    ASSERT_EQ(std::sscanf(Unquote(payloads[1]).c_str(), " %c , %s ,%f,%f,%f", &letter, text, &v[0], &v[1], &v[2]), 5);
    EXPECT_STREQ(text, "12:30:00");
    // 3.5 is exactly representable as a float, so an exact comparison holds.
    EXPECT_EQ(v[2], 3.5f);

    // Both events fall on 26/12/07, so the answer is one date record and two events; events[1] is
    // the first event.
    const auto events = Records(Frames("*PRDA 3,0000,eof"));
    ASSERT_EQ(events.size(), 3u);
    char channel[3001];
    int event = -1;
    ASSERT_EQ(std::sscanf(Unquote(events[1]).c_str(), " %c , %s , %s ,%d", &letter, text, channel, &event), 4);
    EXPECT_STREQ(text, "06:00:00");
    EXPECT_STREQ(channel, "D1");
    EXPECT_EQ(event, 5);
}

TEST_F(StationTest, ReadsFromAPositionToTheEndOrAnEarlierOne) {
    struct Case {
        const char* command;
        std::vector<std::string> payloads;
    } const cases[] = {
        {"*PRDA 1,0002,eof", {"D,\"99/03/09\"", "R,\"00:00:00\",7,8,9"}},
        {"*PRDA 1,2,eof", {"D,\"99/03/09\"", "R,\"00:00:00\",7,8,9"}},
        {"*PRDA 1,0003,eof", {}},
        {"*PRDA 1,00FF,eof", {}},
        {"*PRDA 1,0000,0001", {"D,\"99/03/08\"", "R,\"12:30:00\",1.5,2.5,3.5"}},
    };
    // "0002" and "2" select the same third record; "0003" is the end of a three-record buffer and
    // "00FF" lies beyond it, so both yield only the terminators; the end position 0001 is not
    // itself read.
    for (const auto& c : cases) EXPECT_EQ(Records(Frames(c.command)), c.payloads) << c.command;
    // Without a leading date record, a read from the middle of a day starts
    // with the record itself; the change of day still brings its date.
    station_->Configure([](omcsim::StationConfig& config) { config.buffers[0].dateFirst = false; });
    EXPECT_EQ(Records(Frames("*PRDA 1,0001,eof")),
              (std::vector<std::string>{"R,\"23:59:00\",4,5,6", "D,\"99/03/09\"", "R,\"00:00:00\",7,8,9"}));
}

TEST_F(StationTest, RangeGrowsAsTheStationLogs) {
    // *GERA answers six quoted fields; the first and fourth are returned, which the capacity test
    // shows to be the first kept position and the end.
    auto range = [&] {
        char s[6][3001];
        const std::string payload = Unquote(Payload("*GERA 1"));
        EXPECT_EQ(std::sscanf(payload.c_str(), " %s , %s , %s , %s , %s ,%s ", s[0], s[1], s[2], s[3], s[4], s[5]), 6);
        return std::make_pair(std::string(s[0]), std::string(s[3]));
    };
    EXPECT_EQ(range(), std::make_pair(std::string("0000"), std::string("0003")));
    // Two logged records move the end from 0003 to 0005 while the start stays at 0000.
    ASSERT_TRUE(station_->LogRecords(1, 2));
    EXPECT_EQ(range(), std::make_pair(std::string("0000"), std::string("0005")));
    const auto buffer = station_->Buffer(1);
    ASSERT_TRUE(buffer);
    // The read starts at the first new record, and the date record comes first because dateFirst
    // is left at its default.
    const auto payloads = Records(Frames("*PRDA 1,0003,eof"));
    ASSERT_EQ(payloads.size(), 3u);  // the date, then the two new records
    std::string expected = "R,\"00:01:00\"";
    // The expected text is built from the stored values through FormatCompact, so the test does
    // not depend on which values LogRecords produced.
    for (double v : buffer->records[3].values) expected += "," + omcsim::FormatCompact(v);
    EXPECT_EQ(payloads[1], expected);
    EXPECT_EQ(buffer->records[3].values.size(), 3u);  // A1: value and min, A2: max
}

// Ten records are generated up to the start time; after that, each Tick logs one record for every
// whole log interval that has passed on the host clock.
TEST(History, GrowingBufferLogsWhileTheClockRuns) {
    const std::time_t start = simtest::TestNow();
    std::time_t host = start;
    omcsim::Station station(omcsim::ParseStationConfig(
        "buffer 2 RQ\ncolumns A1:1\nlog-interval 60\ngenerate 10\ngrow on\n", start));
    station.SetHostClock([&] { return host; });
    EXPECT_EQ(station.Buffer(2)->End(), 10u);
    EXPECT_EQ(station.Buffer(2)->records.back().time, start);  // the latest whole minute
    // No time has passed, so no interval is due.
    station.Tick();
    EXPECT_EQ(station.Buffer(2)->End(), 10u);
    host += 179;
    // At 179 seconds, the intervals at 60 and 120 seconds are due, which gives two records; the
    // third comes only at 180 seconds.
    station.Tick();
    EXPECT_EQ(station.Buffer(2)->End(), 12u);
    host += 1;
    station.Tick();
    EXPECT_EQ(station.Buffer(2)->End(), 13u);
    EXPECT_EQ(station.Buffer(2)->records.back().time, start + 180);
}

TEST(History, CapacityDropsTheOldestRecords) {
    // Eight records are generated one minute apart from 00:00:00, and a capacity of five keeps
    // positions 3 to 7.
    omcsim::Station station(omcsim::ParseStationConfig(
        "buffer 1 RP\ncolumns A1:1\ncapacity 5\nlog-interval 60\ngenerate 8 26/12/07 00:00:00\n", 0));
    station.Feed(omcsim::Request("*GERA 1"));
    // The first field is the oldest kept position, 0003, and the fourth is the end, 0008.
    EXPECT_EQ(station.TakeBytes(), omcsim::Frame("\"0003\",\"0005\",\"0005\",\"0008\",\"RP\",\"1\""));
    station.Feed(omcsim::Request("*PRDA 1,0000,eof"));
    const auto payloads = Records(simtest::SplitFrames(station.TakeBytes()));
    // A read from 0000 begins at the oldest kept record, so the answer is one date record and five
    // records, the first of them at 00:03:00.
    ASSERT_EQ(payloads.size(), 6u);
    EXPECT_EQ(payloads[1].substr(0, 12), "R,\"00:03:00\"");
}

TEST(History, RealisticBuffersFitTheirFrames) {
    // 100 channels with all six quantities, and a long buffer of a few channels.
    std::string text = "buffer 1 RP 7\ncolumns";
    // Channel names run A0 to J9, for example i = 37 gives "D7"; ":63" asks for all six
    // quantities, which is 600 values per record.
    for (int i = 0; i < 100; ++i) text += " " + std::string(1, static_cast<char>('A' + i / 10)) + std::to_string(i % 10) + ":63";
    text += "\nlog-interval 900\ngenerate 40 26/12/06 23:00:00\n";
    text += "buffer 4 RS\ncolumns D1:1 D2:1 D3:1\nlog-interval 900\ngenerate 5000 26/11/01 00:00:00\n";
    omcsim::Station station(omcsim::ParseStationConfig(text, 0));

    station.Feed(omcsim::Request("*PRHE 1"));
    std::string type;
    const auto header = Records(simtest::SplitFrames(station.TakeBytes()));
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(HeaderEntries(header[0], type, true).size(), 100u);

    station.Feed(omcsim::Request("*PRDA 1,0000,eof"));
    const auto frames = simtest::SplitFrames(station.TakeBytes());
    const auto records = Records(frames);
    const auto buffer = station.Buffer(1);
    std::size_t index = 0;
    // Each frame, including its CRC and carriage return, must stay below 3000 characters, the size
    // this file's scan buffers are built around.
    for (const auto& frame : frames) EXPECT_LT(frame.size(), 3000u);
    for (const auto& payload : records) {
        if (payload[0] == 'D') continue;
        const std::string clean = Unquote(payload);
        const char* p = clean.c_str();
        int used = 0;
        char letter = 0;
        char time[100];
        // %99s bounds the time text to its 100-byte buffer.
        ASSERT_EQ(std::sscanf(p, " %c , %99s ,%n", &letter, time, &used), 2);
        p += used;
        std::vector<float> numbers;
        float v = 0;
        // %n moves p past each number, and a comma is stepped over by hand because the format has
        // none; the loop ends when no number is left.
        while (std::sscanf(p, "%f%n", &v, &used) == 1) {
            numbers.push_back(v);
            p += used;
            if (*p == ',') ++p;
        }
        ASSERT_EQ(numbers.size(), 600u);
        // The station's doubles, narrowed to float, must equal the scanned text exactly, in the
        // same record order.
        for (std::size_t q = 0; q < 600; ++q) ASSERT_EQ(numbers[q], static_cast<float>(buffer->records[index].values[q]));
        ++index;
    }
    EXPECT_EQ(index, 40u);
    EXPECT_EQ(records.size(), 42u);  // a date record on each of the two days

    station.Feed(omcsim::Request("*PRDA 4,0000,eof"));
    const auto events = Records(simtest::SplitFrames(station.TakeBytes()));
    std::set<std::string> dates;
    for (const auto& payload : events)
        if (payload[0] == 'D') dates.insert(payload);
    EXPECT_EQ(dates.size(), 53u);  // 5000 quarter hours from 1 November: 52 days and a bit
    // Every one of the 5000 events plus one date record for each of the 53 days.
    EXPECT_EQ(events.size(), 5000u + 53u);
}

TEST(History, GeneratedValuesDependOnTheSeedOnly) {
    // Only the parsed configuration is used; no Station is built.
    auto records = [](int seed, std::time_t now) {
        const std::string config = "seed " + std::to_string(seed) + "\nbuffer 1 RP\ncolumns A1:3 A2:1\ngenerate 50\n";
        std::vector<std::vector<double>> values;
        const omcsim::StationConfig parsed = omcsim::ParseStationConfig(config, now);
        for (const auto& r : parsed.buffers[0].records) values.push_back(r.values);
        return values;
    };
    // A different clock with the same seed gives identical values, while a different seed changes
    // them.
    EXPECT_EQ(records(3, 1000000), records(3, 2000000));
    EXPECT_NE(records(3, 1000000), records(4, 1000000));
}

}  // namespace
