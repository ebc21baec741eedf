// ZqvMain: the request table, identification and the stop word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/identify.h"
#include "driver_fixture.h"

namespace {

using zqvtest::DriverTest;

// Both a null and a non-null garbage context pointer must give the same full record, so
// identification cannot depend on the context being readable.
TEST(Identify, FillsTheRecordWithoutTouchingTheContext) {
    for (void* context : {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1)}) {
        DriverInfo info;
        // Prefilling with 0xA5 means every checked field must have been written by ZqvMain itself;
        // a field it skipped would still hold the fill pattern and fail its check.
        std::memset(&info, 0xA5, sizeof info);
        ZqvRequest request{};
        request.context = context;  // null or garbage: never read
        request.requestCode = ZQV_REQ_IDENTIFY;
        request.argument = &info;
        // Identification succeeds with 0, while the refusal tests below expect 1 for codes that
        // are turned away.
        ASSERT_EQ(ZqvMain(&request), 0);
        EXPECT_EQ(info.version, 70u);
        EXPECT_STREQ(info.name, "OMC 2650 ");
        EXPECT_EQ(info.contextSize, sizeof(zqv::DriverContext));
        EXPECT_EQ(info.field5, 4u);
        EXPECT_EQ(info.baudRate, 9600);
        EXPECT_EQ(info.dataBits, 8);
        EXPECT_EQ(info.stopBits, 0);
        EXPECT_EQ(info.parity, 0);
        EXPECT_EQ(info.field10, 3u);
    }
}

// The banner is one leading newline and then six lines of 62 characters, each ending in a newline:
// 1 + 6 * 63 = 379 bytes.
TEST(Identify, BannerBytesAreTheCodePage437Frame) {
    DriverInfo info{};
    ZqvRequest request{};
    request.requestCode = ZQV_REQ_IDENTIFY;
    request.argument = &info;
    ASSERT_EQ(ZqvMain(&request), 0);
    const std::string banner(info.banner);
    // The size check comes before the line loop so that the substr and index calls below stay
    // inside the string.
    ASSERT_EQ(banner.size(), 1u + 6u * 63u);
    EXPECT_EQ(banner[0], '\n');

    std::vector<std::string> lines;
    // Each step of 63 covers one 62-character line and its newline; starting at 1 skips the
    // leading newline.
    for (std::size_t at = 1; at < banner.size(); at += 63) {
        // The byte at offset 62 of each line must be the newline, so a line that is one character
        // short or long shifts it and fails here.
        EXPECT_EQ(banner[at + 62], '\n');
        lines.push_back(banner.substr(at, 62));
    }
    // run(c, n) builds n copies of c, so the expected lines can be written as runs rather than as
    // long literals.
    auto run = [](char c, std::size_t n) { return std::string(n, c); };
    EXPECT_EQ(lines[0], "\xDA" + run('\xC4', 60) + "\xBF");
    // The lengths sum to 62: 2 + 5 + 6 + 6 + 6 = 25, then 13 for the spaced letters gives 38, then
    // 4 + 6 + 6 + 5 = 21 gives 59, and the closing three bytes make 62.
    EXPECT_EQ(lines[1], "\xB3 " + run('\xDB', 5) + run('\xB2', 6) + run('\xB1', 6) + run('\xB0', 6) +
                            " Z Q V O M C " + run('\xB0', 4) + run('\xB1', 6) + run('\xB2', 6) + run('\xDB', 5) +
                            "  \xB3");
    // 1 + 17 + 26 + 17 + 1 = 62, since "OMC 2650 Driver installed." is 26 characters long.
    EXPECT_EQ(lines[2], "\xB3" + run(' ', 17) + "OMC 2650 Driver installed." + run(' ', 17) + "\xB3");
    // 1 + 19 + 24 + 17 + 1 = 62, since "OMC 2650 ASCII Protocol." is 24 characters long.
    EXPECT_EQ(lines[3], "\xB3" + run(' ', 19) + "OMC 2650 ASCII Protocol." + run(' ', 17) + "\xB3");
    // Only the border bytes of the fifth line are fixed; its inner 60 characters are left
    // unchecked.
    EXPECT_EQ(lines[4].front(), '\xB3');
    EXPECT_EQ(lines[4].back(), '\xB3');
    EXPECT_EQ(lines[5], "\xC0" + run('\xC4', 60) + "\xD9");
}

// Dispatch adds nothing to DriverTest; it supplies context_, Request and the host log used below.
class Dispatch : public DriverTest {};

TEST_F(Dispatch, CodesWithoutHandlerAreRefusedWithoutTouchingTheContext) {
    // Filling the whole context with 0x5A and snapshotting it lets memcmp catch a write to any
    // byte, not only to known fields.
    std::memset(context_.get(), 0x5A, sizeof(zqv::DriverContext));
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(context_.get()),
                                            reinterpret_cast<unsigned char*>(context_.get()) +
                                                sizeof(zqv::DriverContext));
    // None of these codes has a handler. The set spans zero, small gaps between codes, a large
    // value, negatives and both int32 extremes, so no range check can let one through.
    for (int32_t code : {0, 8, 9, 16, 17, 1000, -1, -14, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        // A refused code returns 1 even with a null argument, so the argument is not looked at
        // before the code is checked.
        EXPECT_EQ(Request(code, nullptr), 1);
        EXPECT_EQ(std::memcmp(before.data(), context_.get(), before.size()), 0);
    }
    // Refusal is silent: none of the ten codes writes a log line.
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

TEST_F(Dispatch, EveryHandledRequestArmsTheEmergencyDisconnect) {
    // Request 4 runs a handler that leaves the context alone; the arming shows.
    BlockParseParams block{"A012D7"};
    // Clearing the flag first makes the 1 seen afterwards a write by dispatch; the parse-block
    // handler leaves the context alone.
    context_->emergencyArmed = 0;
    EXPECT_EQ(Request(ZQV_REQ_PARSE_BLOCK, &block), 1);
    EXPECT_EQ(context_->emergencyArmed, 1u);
}

// A null request and a request whose context is null (it is zero-initialised here) are both
// refused with 1, even for a code that does have a handler.
TEST_F(Dispatch, NullRequestOrContextIsRefused) {
    EXPECT_EQ(ZqvMain(nullptr), 1);
    ZqvRequest request{};
    request.requestCode = ZQV_REQ_END;
    EXPECT_EQ(ZqvMain(&request), 1);
}

// With stopWord set, the parse-block request returns 0 rather than the 1 its handler gives, and
// the host's remove-client call runs exactly once.
TEST_F(Dispatch, StopWordEndsTheSessionInsteadOfRunningTheHandler) {
    context_->stopWord = 1;
    context_->clientId = 9;
    BlockParseParams block{"A012D7"};
    EXPECT_EQ(Request(ZQV_REQ_PARSE_BLOCK, &block), 0);
    EXPECT_EQ(QelSim_CallCount(QELSIM_RMCLIENT), 1);
    EXPECT_TRUE(zqvtest::LogLines().empty());  // the block handler did not run
}

}  // namespace
