// Frames and CRC: check values, frame building and the response check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_log.h"
#include "link/frame.h"

using zqvtest::LogLine;

namespace {

// "%.4X" pads to at least four upper-case hex digits, so 0x41 becomes "0041"; the 8-byte buffer
// holds four digits and the terminator with room to spare.
std::string Hex4(uint16_t crc) {
    char text[8];
    std::snprintf(text, sizeof text, "%.4X", static_cast<unsigned>(crc));
    return text;
}

// A payload as the station sends it: payload, its CRC digits and a carriage return.
std::string Answer(const std::string& payload) { return payload + Hex4(zqv::CalcCRC(payload.c_str())) + "\r"; }

// For one or two bytes the result equals the bytes themselves ("A" gives 0x0041, "AB" gives
// 0x4142) and the empty text gives 0, which fits the register taking each byte in at its low end.
TEST(Crc, CheckValues) {
    struct Case {
        const char* text;
        uint16_t crc;
    } const cases[] = {
        {"123456789", 0xBEEF}, {"abc", 0x1EE4}, {"A", 0x0041}, {"AB", 0x4142}, {"", 0x0000},
        {"*EXSY ", 0x1D18},    {"*EXSY", 0x3B9A}, {"*INEC 0", 0x7FF3}, {"0", 0x0030},
    };
    // The streamed text is printed in quotes so a failing case with a trailing blank, such as
    // "*EXSY ", stays readable.
    for (const Case& c : cases) EXPECT_EQ(zqv::CalcCRC(c.text), c.crc) << '"' << c.text << '"';
}

TEST(Crc, OfTextWithTwoZeroBytesAppendedEqualsXmodemOfText) {
    // The register takes each byte at its low end, so it lags XMODEM by two bytes.
    auto xmodem = [](const std::string& s) {
        // The reference is the bitwise XMODEM form: polynomial 0x1021, start value 0, most
        // significant bit first.
        uint16_t crc = 0;
        for (unsigned char c : s) {
            crc = static_cast<uint16_t>(crc ^ (c << 8));
            for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    // The list includes bytes at 0x80 and above to catch sign extension of char in the CRC loop.
    for (const std::string text : {"123456789", "*ACVA A12", "x", "\xff\x80 binary"}) {
        // Two NUL bytes are appended, so the pointer-and-length overload is needed; c_str alone
        // would stop at the first NUL.
        const std::string augmented = text + std::string(2, '\0');
        EXPECT_EQ(zqv::CalcCRC(augmented.data(), augmented.size()), xmodem(text)) << text;
        // Without the two zero bytes the results differ for every sample, so CalcCRC is not plain
        // XMODEM.
        EXPECT_NE(zqv::CalcCRC(text.c_str()), xmodem(text)) << text;
    }
    // 0x31C3 is the published XMODEM check value for "123456789", which pins the reference itself.
    EXPECT_EQ(xmodem("123456789"), 0x31C3);
}

// The frame is text + four CRC digits + CR, and the return value is its length: "*EXSY " is 6 + 4
// + 1 = 11 and "*INEC 0" is 7 + 4 + 1 = 12.
TEST(Frame, BuildKeepsTrailingBlankAndAppendsUpperCaseCrcAndCarriageReturn) {
    char frame[zqv::kFrameSize];
    ASSERT_EQ(zqv::BuildFrame(frame, sizeof frame, "*EXSY "), 11);
    EXPECT_STREQ(frame, "*EXSY 1D18\r");
    ASSERT_EQ(zqv::BuildFrame(frame, sizeof frame, "*INEC 0"), 12);
    EXPECT_STREQ(frame, "*INEC 07FF3\r");
    ASSERT_GT(zqv::BuildFrame(frame, sizeof frame, "123456789"), 0);
    EXPECT_STREQ(frame, "123456789BEEF\r");
}

// The size limit is exact: kMaxCommandText characters give a frame of that length + 5, and one
// more character is refused with -1.
TEST(Frame, LongestCommandTextFitsAndOneMoreIsRefused) {
    char frame[zqv::kFrameSize];
    const std::string longest(zqv::kMaxCommandText, 'x');
    EXPECT_EQ(zqv::BuildFrame(frame, sizeof frame, longest.c_str()), zqv::kMaxCommandText + 5);
    const std::string tooLong(zqv::kMaxCommandText + 1, 'x');
    EXPECT_EQ(zqv::BuildFrame(frame, sizeof frame, tooLong.c_str()), -1);
}

class ResponseCheck : public ::testing::Test {
protected:
    // The host is reset before each test so the log checks see only the lines of that test.
    void SetUp() override { zqvtest::ResetHost(); }

    // The response is copied into a 3001-byte buffer, cut to 3000 characters and always
    // terminated. error_ is filled with 'z' so an empty result proves CheckResponse wrote the
    // terminator.
    int Check(const std::string& response) {
        std::strncpy(buffer_, response.c_str(), sizeof buffer_ - 1);
        buffer_[sizeof buffer_ - 1] = '\0';
        std::memset(error_, 'z', sizeof error_);
        return zqv::CheckResponse(buffer_, error_);
    }

    char buffer_[3001] = {};
    char error_[zqv::kErrorTextSize] = {};
};

// A valid frame returns 1 and loses only its carriage return; the four CRC digits stay in the
// buffer.
TEST_F(ResponseCheck, ValidFramesLeaveTextWithCrcDigitsAndNoCarriageReturn) {
    struct Case {
        std::string response;
        std::string checked;
    } const cases[] = {
        {"AB4142\r", "AB4142"},
        {"0000\r", "0000"},            // empty payload
        {"abc1ee4\r", "abc1ee4"},      // lower-case CRC digits
        {"00030\r", "00030"},          // answer to *INEC 0
        {Answer(" \"OMC\" , 12 "), " \"OMC\" , 12 " + Hex4(zqv::CalcCRC(" \"OMC\" , 12 "))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        // "AB4142" is valid because the CRC of "AB" is 0x4142 (see CheckValues); "00030" is "0"
        // followed by 0x0030.
        EXPECT_EQ(Check(c.response), 1);
        EXPECT_EQ(std::string(buffer_), c.checked);
        EXPECT_STREQ(error_, "");
    }
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

// The first line shows the CRCs in decimal: 0x4143 received is 16707, and 0x4142 expected is
// 16706. It is logged at level 0, and the summary line at level 8.
TEST_F(ResponseCheck, CrcMismatchLogsBothLines) {
    EXPECT_EQ(Check("AB4143\r"), 0);
    EXPECT_EQ(zqvtest::LogLines(),
              (std::vector<LogLine>{{0, "ZQVOMC: CheckCRC() Error Frame AB4143 Received; 16707. expected 16706"},
                                    {8, "ZQVOMC: Bad CRC in Response (AB4143)"}}));
}

// "abc" has fewer than four characters to take as CRC digits, so no comparison is made and only
// the summary line is logged.
TEST_F(ResponseCheck, ShortTextLogsOnlyBadCrc) {
    EXPECT_EQ(Check("abc\r"), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Bad CRC in Response (abc)"}}));
}

// A bare prompt has no carriage return, which is reported with its own line before any CRC check.
TEST_F(ResponseCheck, PromptWithoutCarriageReturn) {
    EXPECT_EQ(Check(">"), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: CR not found in Response (>)"}}));
}

// Any answer containing "Error" returns 0. Its text runs from "Error" up to the last four
// characters before the CR, whatever those four are; the buffer is left as it was and nothing is
// logged.
TEST_F(ResponseCheck, ErrorAnswersGiveTheirTextWhateverTheCrc) {
    struct Case {
        std::string response;
        std::string error;
    } const cases[] = {
        {"Error 3ZZZZ\r", "Error 3"},
        {Answer("Error 12"), "Error 12"},
        {"xx Error 5 ABCD\r", "Error 5 "},
        {"Error 7", "Error 7"},  // no carriage return: the copy is kept whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        EXPECT_EQ(Check(c.response), 0);
        EXPECT_EQ(std::string(error_), c.error);
        EXPECT_EQ(std::string(buffer_), c.response);  // left unchanged
    }
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

// The 206 characters of error text are cut to their first 99.
TEST_F(ResponseCheck, LongErrorTextIsCutTo99Characters) {
    const std::string response = "Error " + std::string(200, '9') + "ABCD\r";
    EXPECT_EQ(Check(response), 0);
    EXPECT_EQ(std::string(error_), response.substr(0, 99));
}

// The match is case sensitive: "error 3ZZZZ" is checked as an ordinary frame, its last four
// characters "ZZZZ" fail as a CRC, and error_ stays empty.
TEST_F(ResponseCheck, LowerCaseErrorIsNotAnErrorAnswer) {
    EXPECT_EQ(Check("error 3ZZZZ\r"), 0);
    EXPECT_STREQ(error_, "");
    ASSERT_EQ(zqvtest::LogLines().size(), 1u);
    EXPECT_EQ(zqvtest::LogLines()[0].text, "ZQVOMC: Bad CRC in Response (error 3ZZZZ)");
}

}  // namespace
