// Taking answers apart and writing numbers: the scanf rules the station
// formats rely on, without the locale and without overruns.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

float ScanFloat(const char* text, std::size_t* length = nullptr) {
    zqv::Scanner scan(text);
    float f = -99.0f;
    if (!scan.Float(&f)) return -99.0f;
    if (length != nullptr) *length = static_cast<std::size_t>(scan.rest() - text);
    return f;
}

uint32_t Bits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Every number converts straight to the nearest float, as strtof does: never
// first to a double and then again to a float.
TEST(Scanner, FloatsAreRoundedOnceAsStrtofRoundsThem) {
    // Just above the midpoint between 1 and the next float: a double rounds
    // it to the midpoint, which then rounds to even, to 1.
    EXPECT_EQ(Bits(ScanFloat("1.0000000596046447753906251")), Bits(1.00000012f));
    EXPECT_EQ(Bits(ScanFloat("1.0000000596046447753906249")), Bits(1.0f));
    EXPECT_EQ(Bits(ScanFloat("3.4028235677973366e38")), Bits(std::numeric_limits<float>::max()));
    EXPECT_EQ(Bits(ScanFloat("3.4028235677973367e38")), Bits(std::numeric_limits<float>::infinity()));
    EXPECT_EQ(Bits(ScanFloat("1e-46")), Bits(0.0f));
    EXPECT_EQ(Bits(ScanFloat("-1e-46")), Bits(-0.0f));
    EXPECT_EQ(Bits(ScanFloat("1.4e-45")), Bits(std::numeric_limits<float>::denorm_min()));

    // Texts at and beside the midpoints between neighbouring floats, where a
    // second rounding shows, and plain texts of every length, with and
    // without exponent: each gives strtof's bits.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    char text[96];
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        float f = 0;
        const uint32_t bits = next() % 0x7F7FFFFFu;
        std::memcpy(&f, &bits, sizeof f);
        const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()))) / 2;
        for (int digits : {9, 12, 17, 25, 40}) {
            std::snprintf(text, sizeof text, "%.*e", digits, midpoint);
            const float want = std::strtof(text, nullptr);
            ASSERT_EQ(Bits(ScanFloat(text)), Bits(want)) << text;
            ++compared;
        }
        std::snprintf(text, sizeof text, "%u.%u", next() % 100000000u, next());
        ASSERT_EQ(Bits(ScanFloat(text)), Bits(std::strtof(text, nullptr))) << text;
        std::snprintf(text, sizeof text, "-%u%ue%d", next(), next(), static_cast<int>(next() % 90) - 60);
        ASSERT_EQ(Bits(ScanFloat(text)), Bits(std::strtof(text, nullptr))) << text;
        compared += 2;
    }
    EXPECT_EQ(compared, 140000);
}

// Where the scanner's rules differ from the C library's on purpose (listed
// in commands/scanner.h).
TEST(Scanner, DeliberateDifferencesFromTheCLibrary) {
    std::size_t length = 0;
    // Hexadecimal reals: the "0" is the number, the rest stays.
    EXPECT_EQ(ScanFloat("0x1p3", &length), 0.0f);
    EXPECT_EQ(length, 1u);
    // inf and nan as strtof reads them, but a NaN has neither sign nor payload.
    EXPECT_EQ(ScanFloat("-Infinity", &length), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(length, 9u);
    const float nan = ScanFloat("-nan(123)", &length);
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_FALSE(std::signbit(nan));
    EXPECT_EQ(length, 4u);
    // An exponent without digits is not part of the number (scanf would take
    // the "e" and then fail the conversion).
    EXPECT_EQ(ScanFloat("2e,3", &length), 2.0f);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(ScanFloat("2e+", &length), 2.0f);
    EXPECT_EQ(length, 1u);
    // %x takes neither a sign nor a "0x" prefix.
    uint32_t hex = 99;
    zqv::Scanner prefixed("0x1F");
    EXPECT_TRUE(prefixed.Hex(&hex, 4));
    EXPECT_EQ(hex, 0u);
    EXPECT_STREQ(prefixed.rest(), "x1F");
    zqv::Scanner signed_("-1F");
    EXPECT_FALSE(signed_.Hex(&hex, 4));
    // Integers saturate where the C library's behaviour is undefined.
    int32_t n = 0;
    zqv::Scanner big("4294967296");
    EXPECT_TRUE(big.Int(&n));
    EXPECT_EQ(n, INT32_MAX);
}

// The hex reader: with a width, and for the history read positions without
// one, taking every digit and saturating instead of wrapping.
TEST(Scanner, HexReadsEveryDigitAndSaturates) {
    struct Case {
        const char* text;
        bool read;
        uint64_t value;
        const char* rest;
    } const cases[] = {
        {" 00fF,", true, 0xFF, ","},
        {"123456789", true, 0x123456789, ""},
        {"FFFFFFFFFFFFFFFF", true, UINT64_MAX, ""},
        {"10000000000000000 x", true, UINT64_MAX, " x"},  // 17 digits
        {"0x10", true, 0, "x10"},
        {"-1", false, 7, "-1"},
        {"  ", false, 7, "  "},
    };
    for (const Case& c : cases) {
        uint64_t value = 7;
        zqv::Scanner scan(c.text);
        EXPECT_EQ(scan.Hex(&value), c.read) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.read) EXPECT_STREQ(scan.rest(), c.rest) << c.text;
    }
    // A width wider than 32 bits saturates too.
    uint32_t narrow = 0;
    zqv::Scanner wide("123456789");
    EXPECT_TRUE(wide.Hex(&narrow, 9));
    EXPECT_EQ(narrow, UINT32_MAX);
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

// Sets a locale whose decimal point is a comma; its name, or null.
const char* SetDecimalCommaLocale() {
#ifdef _WIN32
    const char* names[] = {"German_Germany.1252", "de-DE", "de_DE"};
#else
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"};
#endif
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') return name;
    }
    std::setlocale(LC_ALL, "C");
    return nullptr;
}

TEST(Scanner, NumbersIgnoreTheProcessLocale) {
    const char* set = SetDecimalCommaLocale();
#ifdef ZQV_TEST_LOCPATH
    if (set == nullptr) {
        // The build makes de_DE.UTF-8 of its own (localedef) where the
        // system has none installed.
        ::setenv("LOCPATH", ZQV_TEST_LOCPATH, 1);
        set = SetDecimalCommaLocale();
        ::unsetenv("LOCPATH");
    }
#endif
    if (set == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma: none installed, and the build could not make one "
                        "(localedef and the locales package's de_DE sources)";
    }
    SCOPED_TRACE(set);
    char printed[32];
    std::snprintf(printed, sizeof printed, "%f", 1.5);
    ASSERT_STREQ(printed, "1,500000") << "the C library itself writes a decimal comma";
    char out[32];
    zqv::FormatFixed6(1.5, out, sizeof out);
    EXPECT_STREQ(out, "1.500000");
    float f = 0;
    zqv::Scanner scan("12.5,3");
    EXPECT_TRUE(scan.Float(&f));
    EXPECT_EQ(f, 12.5f);
    double d = 0;
    EXPECT_EQ(zqv::ParseReal("0.25", &d), 4u);
    EXPECT_EQ(d, 0.25);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
