/*
 * Builds the driver's framed banner at compile time and answers the identify request by filling
 * the host's DriverInfo record with version, name, banner, context size and default line settings.
 * BannerBuilder appends characters at a running position; BuildBanner runs it once in a constant
 * expression, and the static asserts check the result's length and ending.
 */
#include "driver/identify.h"

#include <array>

#include "core/context.h"

namespace zqv {

namespace {

constexpr std::size_t kBannerWidth = 62;
constexpr std::size_t kBannerLines = 6;
// A leading line feed, then six lines of 62 characters (frame, 60 inside, frame) each with a line
// feed: 1 + 6 × 63 = 379 characters, and the array holds one more for the NUL.
constexpr std::size_t kBannerSize = 1 + kBannerLines * (kBannerWidth + 1);

// Code page 437 box and shade characters.
constexpr char kTopLeft = '\xDA', kTopRight = '\xBF', kBottomLeft = '\xC0', kBottomRight = '\xD9';
constexpr char kHorizontal = '\xC4', kVertical = '\xB3';
constexpr char kFull = '\xDB', kDark = '\xB2', kMedium = '\xB1', kLight = '\xB0';

struct BannerBuilder {
    std::array<char, kBannerSize + 1> text{};
    std::size_t at = 0;

    // Each Put advances `at` without a room check, so the fixed layouts in BuildBanner must add up
    // to exactly kBannerSize.
    constexpr void Put(char c, std::size_t count = 1) {
        for (std::size_t i = 0; i < count; ++i) text[at++] = c;
    }
    constexpr void Put(const char* s) {
        while (*s != '\0') text[at++] = *s++;
    }
};

constexpr std::size_t Length(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

constexpr const char kNotice[] = "Station driver for OMC 2650 data loggers on serial or modem";

constexpr std::array<char, kBannerSize + 1> BuildBanner() {
    BannerBuilder b;
    b.Put('\n');
    // Line 1: top of the frame.
    b.Put(kTopLeft);
    b.Put(kHorizontal, 60);
    b.Put(kTopRight);
    b.Put('\n');
    // Line 2: shaded title bar.
    b.Put(kVertical);
    b.Put(' ');
    b.Put(kFull, 5);
    b.Put(kDark, 6);
    b.Put(kMedium, 6);
    b.Put(kLight, 6);
    b.Put(" Z Q V O M C ");
    b.Put(kLight, 4);
    b.Put(kMedium, 6);
    b.Put(kDark, 6);
    b.Put(kFull, 5);
    b.Put(' ', 2);
    b.Put(kVertical);
    b.Put('\n');
    // Line 3.
    b.Put(kVertical);
    b.Put(' ', 17);
    b.Put("OMC 2650 Driver installed.");
    b.Put(' ', 17);
    b.Put(kVertical);
    b.Put('\n');
    // Line 4.
    b.Put(kVertical);
    b.Put(' ', 19);
    b.Put("OMC 2650 ASCII Protocol.");
    b.Put(' ', 17);
    b.Put(kVertical);
    b.Put('\n');
    // Line 5: notice, centred in 60 characters.
    const std::size_t notice = Length(kNotice);
    // The notice has 59 characters, leaving one free column: left = (60 − 59) / 2 = 0 spaces, and
    // the one remaining space goes on the right.
    const std::size_t left = (60 - notice) / 2;
    b.Put(kVertical);
    b.Put(' ', left);
    b.Put(kNotice);
    b.Put(' ', 60 - notice - left);
    b.Put(kVertical);
    b.Put('\n');
    // Line 6: bottom of the frame.
    b.Put(kBottomLeft);
    b.Put(kHorizontal, 60);
    b.Put(kBottomRight);
    b.Put('\n');
    b.text[b.at] = '\0';
    return b.text;
}

static_assert(Length(kNotice) <= 60, "the notice fits the frame");
constexpr std::array<char, kBannerSize + 1> kBanner = BuildBanner();
// A line one character short puts the NUL where the last line feed should be and fails this
// assert.
static_assert(kBanner[kBannerSize] == '\0' && kBanner[kBannerSize - 1] == '\n', "banner fills its six lines");

}  // namespace

const char kDriverName[] = "OMC 2650 ";
const char* DriverBanner() { return kBanner.data(); }
// The length excludes the terminating NUL.
std::size_t DriverBannerLength() { return kBannerSize; }

int32_t Identify(ZqvRequest* request) {
    auto* info = static_cast<DriverInfo*>(request->argument);
    // A missing record is refused before anything is written.
    if (info == nullptr) return ZQV_FAILED;
    info->version = kDriverVersion;
    info->name = kDriverName;
    info->banner = DriverBanner();
    info->contextSize = static_cast<uint32_t>(sizeof(DriverContext));
    info->field5 = 4;
    info->baudRate = 9600;
    info->dataBits = 8;
    // Zero is kStopBitsOne and kParityNone in the line codes, so the default line is 9600 baud, 8
    // data bits, one stop bit, no parity.
    info->stopBits = 0;
    info->parity = 0;
    info->field10 = 3;
    return ZQV_OK;
}

}  // namespace zqv
