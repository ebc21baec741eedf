// Taking answers apart and writing numbers: the scanf rules the station
// formats rely on, without the locale and without overruns.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "commands/scanner.h"

namespace {

TEST(Scanner, RealsAsScanfReadsThemAndNothingMore) {
    struct Case {
        const char* text;
        std::size_t length;
        double value;
    } const cases[] = {
        {"12.5", 4, 12.5},    {"-3", 2, -3},        {"+4.", 3, 4},       {".5x", 2, 0.5},   {"1e3", 3, 1000},
        {"1E-2,", 4, 0.01},   {"2e", 1, 2},         {"2e+", 1, 2},       {"7.25e1z", 6, 72.5},
        {"1e400", 5, std::numeric_limits<double>::infinity()},           {"-1e-400", 7, -0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000001", std::string::npos, 0.0},
        {"", 0, 0},           {"x1", 0, 0},         {".", 0, 0},         {"-", 0, 0},       {"+.e1", 0, 0},
    };
    for (const Case& c : cases) {
        double value = 99;
        const std::size_t length = c.length == std::string::npos ? std::strlen(c.text) : c.length;
        EXPECT_EQ(zqv::ParseReal(c.text, &value), length) << c.text;
        if (c.length > 0) EXPECT_EQ(value, c.value) << c.text;
    }
    double value = 0;
    EXPECT_EQ(zqv::ParseReal("nan", &value), 3u);
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(zqv::ParseReal("-INF", &value), 4u);
    EXPECT_EQ(value, -std::numeric_limits<double>::infinity());
}

TEST(Scanner, TokensNeverOverrunTheirBuffer) {
    char name[5];
    zqv::Scanner fits("  ABCD ,1");
    EXPECT_TRUE(fits.Token(name, sizeof name));
    EXPECT_STREQ(name, "ABCD");
    zqv::Scanner tooLong("ABCDE ,1");
    std::memset(name, 'z', sizeof name);
    EXPECT_FALSE(tooLong.Token(name, sizeof name));
    EXPECT_TRUE(tooLong.failed());
    int32_t n = 0;
    EXPECT_FALSE(tooLong.Int(&n));  // a failed scan stays failed
}

TEST(Scanner, IntegersSaturateInsteadOfOverflowing) {
    EXPECT_EQ(zqv::TextToInt("99999999999999999999"), INT32_MAX);
    EXPECT_EQ(zqv::TextToInt("-99999999999999999999"), INT32_MIN);
    EXPECT_EQ(zqv::TextToInt("  -42abc"), -42);
    EXPECT_EQ(zqv::TextToInt("abc"), 0);
}

TEST(Scanner, FloatsBeyondTheirRangeBecomeInfinite) {
    float f = 0;
    zqv::Scanner scan("1e39 -1e39");
    EXPECT_TRUE(scan.Float(&f));
    EXPECT_EQ(f, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(scan.Float(&f));
    EXPECT_EQ(f, -std::numeric_limits<float>::infinity());
}

TEST(Scanner, FixedSixDecimalsLikePrintf) {
    struct Case {
        double value;
        const char* text;
    } const cases[] = {
        {0.0, "0.000000"}, {50.0, "50.000000"}, {-1.5, "-1.500000"}, {0.1234567, "0.123457"},
        {1e20, "100000000000000000000.000000"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(zqv::FormatFixed6(c.value, out, sizeof out), std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
        char printed[64];
        if (std::isfinite(c.value)) {
            std::snprintf(printed, sizeof printed, "%f", c.value);
            EXPECT_STREQ(out, printed);
        }
    }
    char small[4];
    EXPECT_EQ(zqv::FormatFixed6(50.0, small, sizeof small), 0u);
}

TEST(Scanner, NumbersIgnoreTheProcessLocale) {
    const char* locales[] = {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "C.UTF-8"};
    const char* set = nullptr;
    for (const char* name : locales) {
        set = std::setlocale(LC_ALL, name);
        if (set != nullptr && std::strcmp(name, "C.UTF-8") != 0) break;
    }
    if (set == nullptr || std::localeconv()->decimal_point[0] == '.') {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    char out[32];
    zqv::FormatFixed6(1.5, out, sizeof out);
    EXPECT_STREQ(out, "1.500000");
    float f = 0;
    zqv::Scanner scan("12.5");
    EXPECT_TRUE(scan.Float(&f));
    EXPECT_EQ(f, 12.5f);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
