// The station's answers to every command, scanned with the formats the
// driver scans them with.
#include <cmath>
#include <functional>

#include "sim_test_support.h"

namespace {

using simtest::CheckFrame;
using simtest::SplitFrames;
using simtest::StationTest;
using simtest::Unquote;

// Pins Crc to fixed values, then checks it against simtest::BitwiseCrc on several texts. Two of
// those texts differ only by a trailing space, so a single byte changes the result.
TEST(Crc, KnownValuesAndFrames) {
    EXPECT_EQ(omcsim::Crc("123456789"), 0xBEEF);
    EXPECT_EQ(omcsim::Crc("abc"), 0x1EE4);
    EXPECT_EQ(omcsim::Crc("*EXSY "), 0x1D18);
    EXPECT_EQ(omcsim::Crc("*EXSY"), 0x3B9A);
    EXPECT_EQ(omcsim::Crc("AB"), 0x4142);
    EXPECT_EQ(omcsim::Crc(""), 0x0000);
    // Frame appends four upper-case hex CRC digits and a CR to its payload, so the payload "0"
    // becomes "0" + "0030" + "\r". Request does the same to the command text, so "*INEC 0" gets
    // 7FF3 directly after it.
    EXPECT_EQ(omcsim::Frame("0"), "00030\r");
    EXPECT_EQ(omcsim::Request("*INEC 0"), "*INEC 07FF3\r");
    EXPECT_EQ(omcsim::Request("*TIME 12:30:00"), "*TIME 12:30:00ED61\r");
    EXPECT_EQ(omcsim::Request("*SYIN L,15"), "*SYIN L,158F19\r");
    for (const char* text : {"123456789", "abc", "*EXSY ", "\"A3\",12.5,0", "x"})
        EXPECT_EQ(omcsim::Crc(text), simtest::BitwiseCrc(text)) << text;
}

// FormatReal always keeps a decimal point (100 gives "100.0"). FormatCompact drops it, and 1e21
// comes out in exponent form.
TEST(Numbers, LocaleFreeShortestText) {
    EXPECT_EQ(omcsim::FormatReal(100), "100.0");
    EXPECT_EQ(omcsim::FormatReal(12.5), "12.5");
    EXPECT_EQ(omcsim::FormatReal(-0.1), "-0.1");
    EXPECT_EQ(omcsim::FormatCompact(100), "100");
    EXPECT_EQ(omcsim::FormatCompact(1e21), "1e+21");
}

// A Ctrl-C followed by CR is answered with a bare ">" prompt, not a framed answer. "*INEC 0" then
// switches echo off and answers the framed "0".
TEST_F(StationTest, BreakThenEchoOffAsTheLoginSendsThem) {
    station_->Feed("\x03\r");
    EXPECT_EQ(station_->TakeBytes(), ">");
    EXPECT_EQ(Raw("*INEC 0"), "00030\r");
    EXPECT_FALSE(station_->Echo());
    // A break drops a half-typed line.
    station_->Feed("*TIME");
    station_->Feed("\x03\r");
    EXPECT_EQ(station_->TakeBytes(), ">");
    // Commands() logs every complete line the station took in, with a break recorded as "^C". The
    // half-typed "*TIME" is missing because the second break discarded it.
    EXPECT_EQ(station_->Commands(), (std::vector<std::string>{"^C", "*INEC 0", "^C"}));
}

TEST_F(StationTest, EchoedCommandsUntilEchoOff) {
    // With echo on, the station first repeats the request line followed by CR LF, and only then
    // sends its framed answer.
    station_->Configure([](omcsim::StationConfig& c) { c.echo = true; });
    const std::string bytes = Raw("*INEC 0");
    // The driver's wait for "00030" reads past the echo.
    EXPECT_EQ(bytes, "*INEC 07FF3\r\n00030\r");
    // This request follows "*INEC 0", so echo is already off and the answer arrives without the
    // echoed line.
    EXPECT_EQ(Raw("*SYIN"), "\"P\",10,\"Q\",20,\"L\",303ED7\r");
}

// Each read answer is unquoted and run through the sscanf format the driver uses. The lambdas
// write into the buffers captured by reference, and check the scanned values right there.
TEST_F(StationTest, ReadAnswersScanWithTheDriversFormats) {
    struct Case {
        const char* command;
        std::function<bool(const char*)> scan;
    };
    // The buffers are large because %s and %c in these formats carry no width.
    char name[3001];
    float f[5];
    int n[3];
    char letters[3];
    char s[6][3001];
    const Case cases[] = {
        {"*ACVA A1",
         [&](const char* p) {
             // %s stops only at whitespace. So name can equal "A1" with three matches only if
             // Unquote leaves whitespace between the name and the comma.
             return std::sscanf(p, " %s , %f,%d", name, &f[0], &n[0]) == 3 && std::string(name) == "A1" &&
                    f[0] == 12.5f && n[0] == 0;
         }},
        {"*ACVA a3",
         [&](const char* p) {
             // The channel is asked for in lower case, and the answer names it in upper case,
             // "A3".
             return std::sscanf(p, " %s , %f,%d", name, &f[0], &n[0]) == 3 && std::string(name) == "A3" &&
                    f[0] == -3.75f && n[0] == 7;
         }},
        {"*CHSC A3L",
         [&](const char* p) {
             // A *CHSC answer carries five values after the name, and only the fourth is an
             // integer. For A3 they are 1.5, 10, 1, -5 and 20.
             return std::sscanf(p, " %s ,%f,%f,%d,%f,%f", name, &f[0], &f[1], &n[0], &f[2], &f[3]) == 6 &&
                    f[0] == 1.5f && f[1] == 10.0f && n[0] == 1 && f[2] == -5.0f && f[3] == 20.0f;
         }},
        {"*CHSC A1H",
         [&](const char* p) {
             return std::sscanf(p, " %s ,%f,%f,%d,%f,%f", name, &f[0], &f[1], &n[0], &f[2], &f[3]) == 6 &&
                    f[3] == 100.0f;
         }},
        {"*SCFA S3",
         [&](const char* p) { return std::sscanf(p, " %s ,%f", name, &f[0]) == 2 && f[0] == 0.5f; }},
        {"*SYIN",
         [&](const char* p) {
             // Each " %c " skips the whitespace around a single interval letter. The letters P, Q
             // and L come back with 10, 20 and 30.
             return std::sscanf(p, " %c ,%d, %c ,%d, %c ,%d", &letters[0], &n[0], &letters[1], &n[1], &letters[2],
                                &n[2]) == 6 &&
                    letters[0] == 'P' && letters[1] == 'Q' && letters[2] == 'L' && n[0] == 10 && n[1] == 20 &&
                    n[2] == 30;
         }},
        {"*GERA 1",
         [&](const char* p) {
             // The *GERA answer scans as six whitespace-separated words. Of these, only the first,
             // fourth and fifth are checked.
             return std::sscanf(p, " %s , %s , %s , %s , %s ,%s ", s[0], s[1], s[2], s[3], s[4], s[5]) == 6 &&
                    std::string(s[0]) == "0000" && std::string(s[3]) == "0003" && std::string(s[4]) == "RP";
         }},
    };
    for (const Case& c : cases) {
        const std::string payload = Unquote(Payload(c.command));
        EXPECT_TRUE(c.scan(payload.c_str())) << c.command << " answered " << payload;
    }
    // *ACST 5 answers an integer and *ACST 105 answers a real.
    EXPECT_EQ(Payload("*ACST 5"), "7");
    EXPECT_EQ(Payload("*ACST 105"), "1.5");
    // An unset register reads as "0". By contrast, registers 0 and 200 are refused outright in
    // RefusedParametersAndUnknownThings.
    EXPECT_EQ(Payload("*ACST 42"), "0");  // a register nobody set
}

TEST_F(StationTest, NameAndAddressScanAfterTheDriversCleaning) {
    std::string payload = Payload("*SYTE ");
    EXPECT_EQ(payload, "\"NORTH 1\",12");
    // The driver replaces spaces with underscores before unquoting. That way a name like "NORTH 1"
    // survives %s as the single word "NORTH_1".
    std::replace(payload.begin(), payload.end(), ' ', '_');
    payload = Unquote(payload);
    char name[3001];
    int address = 0;
    ASSERT_EQ(std::sscanf(payload.c_str(), " %s , %d ", name, &address), 2);
    EXPECT_STREQ(name, "NORTH_1");
    EXPECT_EQ(address, 12);
}

TEST_F(StationTest, AlarmListEndsWithEmptyFrameAndPrompt) {
    const auto frames = Frames("*ALST ");
    // The answer has six pieces: four framed alarms, an empty frame "0000\r", and a bare ">"
    // prompt.
    ASSERT_EQ(frames.size(), 6u);
    const char* expected[][2] = {{"A1", "NS"}, {"A3", "AS"}, {"D2", "AR"}, {"P10", "NR"}};
    for (int i = 0; i < 4; ++i) {
        std::string payload;
        // CheckFrame verifies the trailing CRC and hands back the payload without it.
        ASSERT_TRUE(CheckFrame(frames[i], &payload)) << frames[i];
        char name[100], status[100];
        ASSERT_EQ(std::sscanf(Unquote(payload).c_str(), " %s ,%s", name, status), 2);
        EXPECT_STREQ(name, expected[i][0]);
        EXPECT_STREQ(status, expected[i][1]);
    }
    EXPECT_EQ(frames[4], "0000\r");
    EXPECT_EQ(frames[5], ">");
    // Acknowledging turns new alarms into acknowledged ones.
    EXPECT_EQ(Payload("*ALRM A"), "A");
    const auto after = Frames("*ALST ");
    EXPECT_EQ(after[0], omcsim::Frame("\"A1\",AS"));
    EXPECT_EQ(after[3], omcsim::Frame("\"P10\",AR"));
}

// Each of the six writes must answer "Error 4" until the right password is given. *ENSY answers
// "1" for a refused password and "3" for an accepted one.
TEST_F(StationTest, SessionRulesGuardEveryWrite) {
    const char* writes[] = {"*TIME 12:30:00", "*DATE 26/12/08", "*CHSC A1H,0.0,100.0,2,0.0,50.0", "*SCFA S3,2.0",
                            "*ACST 5,8", "*SYIN L,15"};
    // Before any password, and after a wrong one, the session is read-only.
    for (const char* w : writes) EXPECT_EQ(Payload(w), "Error 4") << w;
    EXPECT_EQ(Payload("*ENSY wrong"), "1");
    EXPECT_FALSE(station_->WriteAccess());
    for (const char* w : writes) EXPECT_EQ(Payload(w), "Error 4") << w;
    EXPECT_EQ(Payload("*ENSY AB12"), "1");  // the password is case-sensitive
    EXPECT_EQ(Payload("*ENSY ab12"), "3");
    // rfind with position 0 tests for an "Error" prefix, so this passes only when no write is
    // refused.
    for (const char* w : writes) EXPECT_NE(Payload(w).rfind("Error", 0), 0u) << w;
    // Leaving the system is not answered and ends write access.
    EXPECT_EQ(Raw("*EXSY "), "");
    // After *EXSY the write is refused again. The read then still shows 8, the value written
    // before leaving.
    EXPECT_EQ(Payload("*ACST 5,9"), "Error 4");
    EXPECT_EQ(Payload("*ACST 5"), "8");
}

TEST_F(StationTest, StationWithoutPasswordAlwaysWrites) {
    // With no password configured, writes succeed from the start, and *ENSY accepts any text.
    station_->Configure([](omcsim::StationConfig& c) { c.password.clear(); });
    EXPECT_EQ(Payload("*ACST 5,9"), "9");
    EXPECT_EQ(Payload("*ENSY anything"), "3");
}

TEST_F(StationTest, SetThenReadBack) {
    Login();
    // The frames the driver builds for these writes.
    EXPECT_EQ(Payload("*CHSC A3H,0.000000,100.000000,2,0.000000,50.000000"), "\"A3\",0.0,100.0,2,0.0,50.0");
    EXPECT_EQ(Payload("*CHSC A3"), "\"A3\",0.0,100.0,2,0.0,50.0");
    EXPECT_EQ(Payload("*SCFA S3,1.250000"), "\"S3\",1.25");
    EXPECT_EQ(Payload("*SCFA S3"), "\"S3\",1.25");
    EXPECT_EQ(Payload("*ACST 5,7"), "7");
    EXPECT_EQ(Payload("*ACST 105,0.100000"), "0.1");
    // The short text "0.1" must parse back to exactly the float the driver wrote.
    EXPECT_EQ(static_cast<float>(std::atof(Payload("*ACST 105").c_str())), 0.1f);
    EXPECT_EQ(Payload("*SYIN L,15"), "\"L\",15");
    EXPECT_EQ(Payload("*SYIN"), "\"P\",10,\"Q\",20,\"L\",15");
}

TEST_F(StationTest, ClockFollowsTheHostWithItsOffset) {
    // Dates read as yy/mm/dd, which is why "99/02/31" and "99/13/01" are refused later. The
    // fixture's host clock starts at 12:00:00 on 26/12/07.
    EXPECT_EQ(Payload("*TIME "), "12:00:00");
    EXPECT_EQ(Payload("*DATE "), "26/12/07");
    host_ += 61;
    EXPECT_EQ(Payload("*TIME "), "12:01:01");
    Login();
    // Setting the time stores an offset from host_. Twenty host seconds after 23:59:50 the station
    // reads 00:00:10, and its date moves on to 26/12/08.
    EXPECT_EQ(Payload("*TIME 23:59:50"), "23:59:50");
    host_ += 20;  // the station's clock runs on into the next day
    EXPECT_EQ(Payload("*TIME "), "00:00:10");
    EXPECT_EQ(Payload("*DATE "), "26/12/08");
    // Setting the date keeps the time of day, so the time still reads 00:00:10. Because 99/04/06
    // lies before the host's date, the offset turns negative.
    EXPECT_EQ(Payload("*DATE 99/04/06"), "99/04/06");
    EXPECT_EQ(Payload("*DATE "), "99/04/06");
    EXPECT_EQ(Payload("*TIME "), "00:00:10");
    EXPECT_LT(station_->ClockOffset(), 0);
}

TEST_F(StationTest, RefusedParametersAndUnknownThings) {
    Login();
    struct Case {
        const char* command;
        const char* payload;
    } const cases[] = {
        {"*TIME 24:00:00", "Error 3"}, {"*TIME 12:30:0", "Error 3"},  {"*TIME 12.30.00", "Error 3"},
        {"*DATE 99/02/31", "Error 3"}, {"*DATE 99/13/01", "Error 3"}, {"*DATE 2026/12/07", "Error 3"},
        {"*ACVA Z9", "Error 5"},       {"*CHSC Z9", "Error 5"},       {"*CHSC A1,1,2,3", "Error 3"},
        {"*SCFA S9", "Error 5"},       {"*SCFA S3,x", "Error 3"},     {"*ACST 0", "Error 5"},
        {"*SCFA S4294967299", "Error 5"},  // 2^32 + 3: not factor S3
        {"*ACST 200", "Error 5"},      {"*ACST 5,1.5", "Error 3"},    {"*ACST 5,70000", "Error 3"},
        {"*SYIN X,1", "Error 3"},      {"*ALRM B", "Error 3"},        {"*INEC 2", "Error 3"},
        {"*PRHE 2", "Error 5"},        {"*GERA 9", "Error 5"},        {"*PRDA 1,XYZ,eof", "Error 3"},
        {"*FOOB", "Error 1"},          {"*ACVAX", "Error 1"},         {"TIME ", "Error 1"},
    };
    // Error 3 marks a bad parameter, Error 5 an unknown channel, factor or register, and Error 1
    // an unknown command. "*ACST 5,1.5" is refused because register 5 holds integers.
    for (const auto& c : cases) EXPECT_EQ(Payload(c.command), c.payload) << c.command;
}

TEST_F(StationTest, RequestsWithoutTheirCrcAreRefused) {
    // "B6F6" is the CRC of "*TIME ", so one wrong digit or a missing CRC both get Error 2.
    station_->Feed("*TIME B6F7\r");  // one digit off
    EXPECT_EQ(station_->TakeBytes(), omcsim::Frame("Error 2"));
    station_->Feed("*TIME \r");  // no CRC at all
    EXPECT_EQ(station_->TakeBytes(), omcsim::Frame("Error 2"));
    station_->Feed("*TIME b6f6\r");  // lower-case digits are read
    EXPECT_EQ(station_->TakeBytes(), omcsim::Frame("12:00:00"));
    // Line feeds are dropped wherever they fall, so the split-up line still reads as "*TIME B6F6".
    station_->Feed("*TI\nME B6\nF6\r\n");  // line feeds are no part of a line
    EXPECT_EQ(station_->TakeBytes(), omcsim::Frame("12:00:00"));
    // An over-long line is answered with Error 3, not Error 2.
    station_->Feed(std::string(700, 'A') + "\r");  // longer than the station's line
    EXPECT_EQ(station_->TakeBytes(), omcsim::Frame("Error 3"));
}

TEST_F(StationTest, ErrorAnswersReadAsTheDriversErrorText) {
    // The driver's text runs from "Error" to four characters before the CR.
    const std::string frame = Raw("*FOOB");
    const std::size_t at = frame.find("Error");
    ASSERT_NE(at, std::string::npos);
    // The length passed to substr stops four characters short of the CR, which drops the CRC
    // digits. What remains must be exactly "Error 1".
    EXPECT_EQ(frame.substr(at, frame.find('\r') - 4 - at), "Error 1");
    EXPECT_TRUE(CheckFrame(frame));
}

TEST(StationFile, BuiltInStationAnswers) {
    // A default-built Station answers from its built-in configuration. That configuration has four
    // history buffers, and buffer 1 holds 2000 records and is set to grow.
    omcsim::Station station;
    station.Feed(omcsim::Request("*SYTE "));
    std::string payload;
    ASSERT_TRUE(CheckFrame(station.TakeBytes(), &payload));
    EXPECT_EQ(payload, "\"NORTH 1\",12");
    for (int b = 1; b <= 4; ++b) ASSERT_TRUE(station.Buffer(b).has_value()) << b;
    EXPECT_EQ(station.Buffer(1)->records.size(), 2000u);
    EXPECT_TRUE(station.Buffer(1)->grow);
}

TEST(StationFile, MistakesNameTheirLine) {
    struct Case {
        const char* text;
        int line;
    } const cases[] = {
        {"name \"X\"\nbogus 1\n", 2},
        {"channel A1\n", 1},
        {"\n\nchannel A1 1 0 XX\n", 3},
        {"columns A1\n", 1},  // outside a buffer
        {"buffer 5 RP\n", 1},
        {"buffer 1 RX\n", 1},
        {"buffer 1 RP\nbuffer 1 RQ\n", 2},
        {"buffer 1 RP\nrecord 99/02/30 00:00:00 1\n", 2},
        {"actual 5 1.5\n", 1},
        {"interval X 5\n", 1},
        {"name \"open\n", 1},
        {"fault-rate 0.5 crc,bogus\n", 1},
        {"clock-offset 2147483648\n", 1},  // more than a 32-bit long holds
    };
    for (const auto& c : cases) {
        try {
            omcsim::ParseStationConfig(c.text, 0);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const omcsim::ConfigError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text << ": " << e.what();
        }
    }
}

// Each statement's own checks, in the order it makes them: the word count
// first, then its words; statements of a buffer only after "buffer".
TEST(StationFile, EachStatementRefusesWithItsMessage) {
    // The messages must match exactly, each prefixed with "line N: ". A statement like title,
    // which belongs to a buffer, is unknown outside one.
    struct Case {
        const char* text;
        const char* what;
    } const cases[] = {
        {"name", "line 1: wrong number of words for name"},
        {"name a,b", "line 1: bad station name"},
        {"address 100000", "line 1: bad number: 100000"},
        {"password x y", "line 1: wrong number of words for password"},
        {"password a-b", "line 1: bad password"},
        {"echo maybe", "line 1: expected on or off: maybe"},
        {"seed -1", "line 1: bad number: -1"},
        {"fault-rate 2", "line 1: fault rate must be 0..1"},
        {"fault-rate 0.5 crc x y", "line 1: wrong number of words for fault-rate"},
        {"interval P", "line 1: wrong number of words for interval"},
        {"channel A1 1 0 NS 0 1", "line 1: scaling needs five numbers"},
        {"channel A-1 1", "line 1: bad channel name: A-1"},
        {"channel A1 x", "line 1: bad number: x"},
        {"factor S1 1 2", "line 1: wrong number of words for factor"},
        {"factor Sx 1", "line 1: bad number: x"},
        {"actual 5 1.5", "line 1: bad number: 1.5"},
        {"actual 200 1", "line 1: bad number: 200"},
        {"buffer 1", "line 1: wrong number of words for buffer"},
        {"title \"T\"", "line 1: unknown statement: title"},
        {"generate 5", "line 1: unknown statement: generate"},
        {"buffer 1 RP\ntitle \"Error 3\"", "line 2: bad title"},
        {"buffer 1 RP\ntitle", "line 2: wrong number of words for title"},
        {"buffer 1 RP\ncolumns A1:x", "line 2: bad number: x"},
        {"buffer 1 RP\ncolumns A-1", "line 2: bad column name: A-1"},
        {"buffer 1 RP\ncapacity 0", "line 2: bad number: 0"},
        {"buffer 1 RP\nlog-interval 0", "line 2: bad number: 0"},
        {"buffer 1 RP\ngrow", "line 2: wrong number of words for grow"},
        {"buffer 1 RP\ndate-first sometimes", "line 2: expected on or off: sometimes"},
        {"buffer 1 RP\ngenerate 1 99/01/01", "line 2: generate COUNT [yy/mm/dd hh:mm:ss]"},
        {"buffer 1 RP\ngenerate", "line 2: generate COUNT [yy/mm/dd hh:mm:ss]"},
        {"buffer 1 RP\nrecord 99/01/01", "line 2: wrong number of words for record"},
        {"buffer 1 RP\nrecord 99/01/01 00:00:00 x", "line 2: bad number: x"},
        {"buffer 3 RR\nrecord 99/01/01 00:00:00 D1", "line 2: wrong number of words for record"},
        {"buffer 3 RR\nrecord 99/01/01 00:00:00 D-1 1", "line 2: bad event channel: D-1"},
        {"buffer 1 RP\nname \"N\"\nbogus", "line 3: unknown statement: bogus"},
    };
    for (const auto& c : cases) {
        try {
            omcsim::ParseStationConfig(c.text, 0);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const omcsim::ConfigError& e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
        }
    }
}

// Statements of a buffer land in the last buffer, whatever comes between.
TEST(StationFile, BufferStatementsBelongToTheLastBuffer) {
    // The name statement between buffers does not close buffer 1, so its capacity still lands
    // there. The third word of "buffer 1 RP 7" becomes headerNumber, and "A1:9" gives the column
    // flags 9.
    const omcsim::StationConfig config = omcsim::ParseStationConfig(
        "buffer 1 RP 7\n  columns A1:9\nname \"N\"\n  capacity 3\nbuffer 3 RS\n  columns D1\n"
        "  record 99/01/01 00:00:00 D1 1\n  date-first off\n",
        0);
    ASSERT_EQ(config.buffers.size(), 2u);
    EXPECT_EQ(config.name, "N");
    EXPECT_EQ(config.buffers[0].headerNumber, 7);
    EXPECT_EQ(config.buffers[0].capacity, 3u);
    ASSERT_EQ(config.buffers[0].columns.size(), 1u);
    EXPECT_EQ(config.buffers[0].columns[0].flags, 9);
    // Buffer 1 never states date-first, yet reads true.
    EXPECT_TRUE(config.buffers[0].dateFirst);
    EXPECT_FALSE(config.buffers[1].dateFirst);
    ASSERT_EQ(config.buffers[1].records.size(), 1u);
    EXPECT_EQ(config.buffers[1].records[0].channel, "D1");
}

}  // namespace
