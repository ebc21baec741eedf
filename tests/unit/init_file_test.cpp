// The initialisation file: keys, cleaning of lines, limits and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/init_file.h"
#include "driver_fixture.h"
#include "temp_dir.h"

namespace {

using zqvtest::LogLine;

// Each test starts from known values: 400, 100, 120 and the password 7086 are the same start
// values a load gives. Any field a line leaves alone therefore still shows its start value
// afterwards.
class InitFile : public zqvtest::DriverTest {
protected:
    // Tests that loop over cases call SetUp again, so each case starts from these values and not
    // from what the previous case's line set.
    void SetUp() override {
        DriverTest::SetUp();
        context_->zqvNumber = 1;
        context_->commTimeout = 400;
        context_->interFrameGap = 100;
        context_->timeDiffLimit = 120;
        // Every station slot gets the default, so a station whose password line is rejected still
        // reads 7086. sizeof p is the size of one slot, which bounds the copy.
        for (auto& p : context_->passwords) std::snprintf(p, sizeof p, "7086");
    }

    // Writes zqvOMC01.int and reads it; returns the reader's result.
    int Read(const std::string& content) {
        // The name is fixed to zqvOMC01.int, matching zqvNumber 1 from SetUp. The reader builds
        // the name from zqvNumber, so another number would make it look for a different file.
        dir_.Write("zqvOMC01.int", content);
        return zqv::ReadInitFile(context_.get());
    }

    zqvtest::TempWorkDir dir_;
};

// Nothing is written for number 7, so the reader returns 0. It logs one level-32 line naming the
// two-digit file name, with 7 padded to 07.
TEST_F(InitFile, MissingFileIsReported) {
    context_->zqvNumber = 7;
    EXPECT_EQ(zqv::ReadInitFile(context_.get()), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{32, "ZqvOMC: File zqvOMC07.int not found !"}}));
}

TEST_F(InitFile, PasswordLines) {
    // Spaces anywhere are dropped, so the first line sets station 12. CR LF ends a line, and a
    // password keeps its case (Z9z9Z9). The lower-case key is not taken as a password line: it
    // gets the general message, showing the line upper-cased. A one-digit or non-digit station, an
    // empty value, seven characters (six were accepted) and a hyphen are each rejected with the
    // password message.
    ASSERT_EQ(Read(" 012 PASSWORD = ab12 \n"
                   "996WDZVAFMD=P8z7J9\r\n"
                   "012password=ab12\n"
                   "5PASSWORD=ab\n"
                   "013PASSWORD=\n"
                   "014PASSWORD=abcdefg\n"
                   "015PASSWORD=ab-1\n"
                   "x16PASSWORD=ab\n"),
              1);
    EXPECT_STREQ(context_->passwords[12], "ab12");
    EXPECT_STREQ(context_->passwords[999], "Z9z9Z9");
    // Only 12 and 999 were set, so every station from a rejected line still holds the fixture's
    // default.
    for (int station : {5, 13, 14, 15, 16}) EXPECT_STREQ(context_->passwords[station], "7086");
    // Accepted passwords log at level 8, and every rejection logs at level 32.
    EXPECT_EQ(zqvtest::LogLines(),
              (std::vector<LogLine>{
                  {8, "ZQVOMC: ZQV 1. Password set to ab12"},
                  {8, "ZQVOMC: ZQV 1. Password set to Z9z9Z9"},
                  {32, "ZQVOMC: Line 012PASSWORD=AB12 in init file zqvOMC01.int is illegal"},
                  {32, "ZQVOMC: Password line 5PASSWORD=ab in init file zqvOMC01.int is illegal"},
                  {32, "ZQVOMC: Password line 013PASSWORD= in init file zqvOMC01.int is illegal"},
                  {32, "ZQVOMC: Password line 014PASSWORD=abcdefg in init file zqvOMC01.int is illegal"},
                  {32, "ZQVOMC: Password line 015PASSWORD=ab-1 in init file zqvOMC01.int is illegal"},
                  {32, "ZQVOMC: Password line x16PASSWORD=ab in init file zqvOMC01.int is illegal"},
              }));
}

// Each case is one line read alone into a fresh context. The expected fields 400, 100, 120 and 0
// mean that field was left untouched.
TEST_F(InitFile, KeysTheirValuesAndTheirMessages) {
    // COMM_TIMEOUT is given in seconds and stored times 100: 60 gives 6000 and 7 gives 700. Only 1
    // to 60 is taken, and ':' works like '='. IFG takes 50 to 1000 and ignores trailing letters
    // (200ms gives 200), while TIMEDIFF=3x is rejected. Five digits for TIMEDIFF and six for IFG
    // give the general illegal-line message, and so does a '#' line. MODEM is accepted only as a
    // bare key.
    struct Case {
        const char* line;
        std::vector<LogLine> log;
        int32_t commTimeout;
        uint16_t gap;
        uint16_t timeDiff;
        uint8_t modem;
    } const cases[] = {
        {"timediff=30", {{32, "ZQVOMC: ZQV 1. Time difference set set to 30"}}, 400, 100, 30, 0},
        {"TIMEDIFF=0", {{32, "ZQVOMC: Invalid Time difference value in file zqvOMC01.int"}}, 400, 100, 120, 0},
        {"TIMEDIFF=", {{32, "ZQVOMC: Invalid Time difference value in file zqvOMC01.int"}}, 400, 100, 120, 0},
        {"TIMEDIFF=12345", {{32, "ZQVOMC: Line TIMEDIFF=12345 in init file zqvOMC01.int is illegal"}}, 400, 100, 120, 0},
        {"TIMEDIFF=9999", {{32, "ZQVOMC: ZQV 1. Time difference set set to 9999"}}, 400, 100, 9999, 0},
        {"TIMEDIFF=3x", {{32, "ZQVOMC: Time Diff TIMEDIFF=3X in init file zqvOMC01.int is illegal"}}, 400, 100, 120, 0},
        {"Modem", {{32, "ZQVOMC: Driver is set to work with a Modem"}}, 400, 100, 120, 1},
        {"MODEM=1", {{32, "ZQVOMC: Line MODEM=1 in init file zqvOMC01.int is illegal"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT=60", {{32, "ZQVOMC: Setting Comms timeout to 60"}}, 6000, 100, 120, 0},
        {"COMM_TIMEOUT:7", {{32, "ZQVOMC: Setting Comms timeout to 7"}}, 700, 100, 120, 0},
        {"comm_timeout = 10", {{32, "ZQVOMC: Setting Comms timeout to 10"}}, 1000, 100, 120, 0},
        {"COMM_TIMEOUT=61", {{32, "ZQVOMC: COMM_TIMEOUT in seconds, 61 illegal value"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT=0", {{32, "ZQVOMC: COMM_TIMEOUT in seconds, 0 illegal value"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT=65537", {{32, "ZQVOMC: Setting Comms timeout to 1"}}, 100, 100, 120, 0},
        {"COMM_TIMEOUT=99999999999999999999", {{32, "ZQVOMC: COMM_TIMEOUT in seconds, 65535 illegal value"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT=", {{32, "ZQVOMC: Illegal COMMS_TIMEOUT line in Init file"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT", {{32, "ZQVOMC: Illegal COMMS_TIMEOUT line in Init file"}}, 400, 100, 120, 0},
        {"COMM_TIMEOUT=-5", {{32, "ZQVOMC: Illegal COMMS_TIMEOUT line in Init file"}}, 400, 100, 120, 0},
        {"IFG=50", {{32, "ZQVOMC: ZQV 1. IFG is set to 50"}}, 400, 50, 120, 0},
        {"IFG=1000", {{32, "ZQVOMC: ZQV 1. IFG is set to 1000"}}, 400, 1000, 120, 0},
        {"ifg=200ms", {{32, "ZQVOMC: ZQV 1. IFG is set to 200"}}, 400, 200, 120, 0},
        {"IFG=49", {{32, "ZQVOMC: File zqvOMC01.int. Illegal IFG line IFG=49"}}, 400, 100, 120, 0},
        {"IFG=1001", {{32, "ZQVOMC: File zqvOMC01.int. Illegal IFG line IFG=1001"}}, 400, 100, 120, 0},
        {"IFG=abc", {{32, "ZQVOMC: File zqvOMC01.int. Illegal IFG line IFG=ABC"}}, 400, 100, 120, 0},
        {"IFG=100000", {{32, "ZQVOMC: Line IFG=100000 in init file zqvOMC01.int is illegal"}}, 400, 100, 120, 0},
        {"# comment", {{32, "ZQVOMC: Line #COMMENT in init file zqvOMC01.int is illegal"}}, 400, 100, 120, 0},
    };
    // SCOPED_TRACE prints the failing case's line with any assertion that fails inside this loop
    // iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        ASSERT_EQ(Read(std::string(c.line) + "\n"), 1);
        EXPECT_EQ(zqvtest::LogLines(), c.log);
        EXPECT_EQ(context_->commTimeout, c.commTimeout);
        EXPECT_EQ(context_->interFrameGap, c.gap);
        EXPECT_EQ(context_->timeDiffLimit, c.timeDiff);
        EXPECT_EQ(context_->modemMode, c.modem);
    }
}

// A later valid line overwrites an earlier one, and a rejected line leaves the previous value. For
// IFG, 200 is set, 5 is refused (below 50) and 300 wins. For TIMEDIFF, 10 stays because 0 is
// refused.
TEST_F(InitFile, LaterValidLinesWinAndBadLinesAreSkipped) {
    ASSERT_EQ(Read("IFG=200\nIFG=5\nIFG=300\nTIMEDIFF=10\nTIMEDIFF=0\n"), 1);
    EXPECT_EQ(context_->interFrameGap, 300);
    EXPECT_EQ(context_->timeDiffLimit, 10);
}

TEST_F(InitFile, AnEmptyOrBlankLineEndsTheFile) {
    // Each content has a blank line between the two IFG lines: an empty line, one holding only
    // space and tab, CR LF CR LF, or CR CR. Reading stops there, so only 200 is applied.
    for (const char* content : {"IFG=200\n\nIFG=300\n", "IFG=200\n \t \nIFG=300\n", "IFG=200\r\n\r\nIFG=300\r\n",
                                "IFG=200\r\rIFG=300\n"}) {
        SetUp();
        ASSERT_EQ(Read(content), 1);
        EXPECT_EQ(context_->interFrameGap, 200) << content;
    }
}

TEST_F(InitFile, LoneCarriageReturnAndLineFeedEachEndALine) {
    // The last line, MODEM, has no line end at all and is still read.
    ASSERT_EQ(Read("IFG=200\rTIMEDIFF=30\nCOMM_TIMEOUT=5\r\nMODEM"), 1);
    EXPECT_EQ(context_->interFrameGap, 200);
    EXPECT_EQ(context_->timeDiffLimit, 30);
    EXPECT_EQ(context_->commTimeout, 500);
    EXPECT_EQ(context_->modemMode, 1);
}

// The bytes are read alike on every system: CR LF, a lone CR and a lone LF
// each end one line (so CR CR LF is a line end and a blank line, which ends
// the file), and a Ctrl-Z (0x1A) ends the file wherever it stands.
TEST_F(InitFile, LineEndsAndCtrlZByteForByte) {
    struct Case {
        const char* bytes;
        std::size_t size;
        int gap;         // interFrameGap afterwards (100 untouched)
        std::size_t judged;  // lines judged, one message each
    };
// The macro passes the pointer and sizeof minus the terminating NUL, and the std::string below is
// built with that length. This keeps embedded NUL bytes that a plain char pointer would cut off.
#define ZQV_BYTES(text) text, sizeof(text) - 1
    // A Ctrl-Z inside IFG=2 ends the file after the partial line IFG=2 is judged: it is refused as
    // below 50, giving one message with the gap still 100. A leading Ctrl-Z leaves nothing to
    // judge. The NUL in the last case is dropped like the other control bytes, so IFG=300 applies.
    const Case cases[] = {
        {ZQV_BYTES("IFG=200\r\nIFG=300\r\n"), 300, 2},
        {ZQV_BYTES("IFG=200\rIFG=300\r"), 300, 2},
        {ZQV_BYTES("IFG=200\nIFG=300"), 300, 2},
        {ZQV_BYTES("IFG=200\r\r\nIFG=300\r\n"), 200, 1},
        {ZQV_BYTES("IFG=200\n\rIFG=300\n"), 200, 1},
        {ZQV_BYTES("IFG=200\n\r\nIFG=300\n"), 200, 1},
        {ZQV_BYTES("IFG=200\r\n\x1aIFG=300\r\n"), 200, 1},
        {ZQV_BYTES("IFG=200\x1a\r\nIFG=300\r\n"), 200, 1},
        {ZQV_BYTES("IFG=2\x1a" "00\nIFG=300\n"), 100, 1},
        {ZQV_BYTES("\x1aIFG=300\n"), 100, 0},
        {ZQV_BYTES("IFG=200\r\n\x1a"), 200, 1},
        {ZQV_BYTES("IFG=200\r\nIFG=\x00" "300\r\n"), 300, 2},
    };
#undef ZQV_BYTES
    for (const Case& c : cases) {
        const std::string bytes(c.bytes, c.size);
        SCOPED_TRACE(::testing::PrintToString(bytes));
        SetUp();
        ASSERT_EQ(Read(bytes), 1);
        EXPECT_EQ(context_->interFrameGap, c.gap);
        // Each judged line logs exactly one message, accepted or rejected, so the log count equals
        // the number of lines read.
        EXPECT_EQ(zqvtest::LogLines().size(), c.judged);
    }
}

TEST_F(InitFile, OnlyTheFirstHundredLinesAreRead) {
    std::string content;
    // The file holds IFG=100 up to IFG=249, one per line.
    for (int i = 0; i < 150; ++i) content += "IFG=" + std::to_string(100 + i) + "\n";
    ASSERT_EQ(Read(content), 1);
    // Only the first 100 lines are read, so the last value applied is 100 + 99 = 199, with one
    // message for each of the 100 lines.
    EXPECT_EQ(context_->interFrameGap, 199);
    EXPECT_EQ(zqvtest::LogLines().size(), 100u);
}

TEST_F(InitFile, ControlAndHighBytesAreDroppedWhereverTheyStand) {
    // The literal is split after each escape because 2, F and 5 are hex digits, and an unbroken \x
    // escape would swallow them. Bytes below blank (0x01, 0x1B) and high bytes (0xE9, 0xA0) are
    // removed, which leaves IFG, DEL, =250.
    ASSERT_EQ(Read("I\x01" "F\xE9G\x7F=\x1b" "2\xA0" "50\n"), 1);
    // 0x7F (DEL) is above blank and stays: the line is illegal with it.
    EXPECT_EQ(zqvtest::LogTexts(), std::vector<std::string>{"ZQVOMC: Line IFG\x7F=250 in init file zqvOMC01.int is illegal"});
}

TEST_F(InitFile, ALineOfAThousandCharactersGoesOnAsTheNextLine) {
    // 1000 characters are kept; the rest of the physical line is judged alone.
    ASSERT_EQ(Read(std::string(1000, 'x') + "IFG=300\nIFG=400\n"), 1);
    const auto lines = zqvtest::LogTexts();
    ASSERT_EQ(lines.size(), 3u);
    // The first message carries all 1000 x's: the message with an empty line inserted, plus 1000
    // characters.
    EXPECT_EQ(lines[0].size(), std::string("ZQVOMC: Line  in init file zqvOMC01.int is illegal").size() + 1000);
    EXPECT_EQ(lines[1], "ZQVOMC: ZQV 1. IFG is set to 300");
    // The third line, IFG=400, is applied after the split-off IFG=300.
    EXPECT_EQ(context_->interFrameGap, 400);
}

}  // namespace
