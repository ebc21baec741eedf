// The value area of the C interface: where a float and a 16-bit integer lie
// in its four bytes, the raw value that hands those bytes to the host, and
// the same results from C and from C++, at any alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "value_area_c.h"
#include "zqvomc/zqvomc.h"

namespace {

constexpr unsigned char kUntouched = 0xEE;

struct Language {
    const char* name;
    void (*setReal)(void*, float);
    float (*real)(const void*);
    void (*setWord)(void*, uint16_t);
    uint16_t (*word)(const void*);
    int32_t (*valueRaw)(const void*);
    int32_t (*rawFromReal)(float);
    int32_t (*rawFromWord)(uint16_t);
    float (*rawReal)(int32_t);
    uint16_t (*rawWord)(int32_t);
};

const Language kLanguages[] = {
    {"C++", [](void* v, float f) { ZqvSetValueReal(v, f); }, [](const void* v) { return ZqvValueReal(v); },
     [](void* v, uint16_t w) { ZqvSetValueWord(v, w); }, [](const void* v) { return ZqvValueWord(v); },
     [](const void* v) { return ZqvValueRaw(v); }, [](float f) { return ZqvRawFromReal(f); },
     [](uint16_t w) { return ZqvRawFromWord(w); }, [](int32_t r) { return ZqvRawReal(r); },
     [](int32_t r) { return ZqvRawWord(r); }},
    {"C", ZqvTestCSetValueReal, ZqvTestCValueReal, ZqvTestCSetValueWord, ZqvTestCValueWord, ZqvTestCValueRaw,
     ZqvTestCRawFromReal, ZqvTestCRawFromWord, ZqvTestCRawReal, ZqvTestCRawWord},
};

// The four bytes as the host reads its 4-byte record: little-endian.
int32_t LittleEndian(const unsigned char* b) {
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

struct RealCase {
    float value;
    unsigned char bytes[4];
};

struct WordCase {
    uint16_t value;
    unsigned char bytes[4];  // bytes 0 and 1 as the area held them before
};

const RealCase kReals[] = {
    {12.75f, {0x00, 0x00, 0x4C, 0x41}},
    {-7.5f, {0x00, 0x00, 0xF0, 0xC0}},
    {0.0f, {0x00, 0x00, 0x00, 0x00}},
};

const WordCase kWords[] = {
    {1, {kUntouched, kUntouched, 0x01, 0x00}},
    {0x1234, {kUntouched, kUntouched, 0x34, 0x12}},
    {0xFFF9, {kUntouched, kUntouched, 0xF9, 0xFF}},  // -7
};

// An area one byte into a buffer, so that no accessor may rely on alignment.
struct Area {
    alignas(8) unsigned char buffer[8];
    Area() { std::memset(buffer, kUntouched, sizeof buffer); }
    unsigned char* value() { return buffer + 1; }
};

TEST(ValueArea, RealFillsBytesZeroToThree) {
    for (const Language& language : kLanguages) {
        for (const RealCase& c : kReals) {
            SCOPED_TRACE(std::string(language.name) + " " + std::to_string(c.value));
            Area area;
            language.setReal(area.value(), c.value);
            EXPECT_EQ(0, std::memcmp(area.value(), c.bytes, 4));
            EXPECT_EQ(area.buffer[0], kUntouched);
            EXPECT_EQ(area.value()[4], kUntouched);
            EXPECT_EQ(language.real(area.value()), c.value);
            EXPECT_EQ(language.valueRaw(area.value()), LittleEndian(c.bytes));
            EXPECT_EQ(language.rawFromReal(c.value), LittleEndian(c.bytes));
            EXPECT_EQ(language.rawReal(LittleEndian(c.bytes)), c.value);
        }
    }
}

TEST(ValueArea, WordFillsBytesTwoAndThreeOnly) {
    for (const Language& language : kLanguages) {
        for (const WordCase& c : kWords) {
            SCOPED_TRACE(std::string(language.name) + " " + std::to_string(c.value));
            Area area;
            language.setWord(area.value(), c.value);
            EXPECT_EQ(0, std::memcmp(area.value(), c.bytes, 4));
            EXPECT_EQ(area.buffer[0], kUntouched);
            EXPECT_EQ(area.value()[4], kUntouched);
            EXPECT_EQ(language.word(area.value()), c.value);
            // The raw value of an integer: the word in the upper half, the lower half empty.
            const unsigned char raw[4] = {0, 0, c.bytes[2], c.bytes[3]};
            EXPECT_EQ(language.rawFromWord(c.value), LittleEndian(raw));
            EXPECT_EQ(language.rawWord(LittleEndian(raw)), c.value);
            EXPECT_EQ(language.rawWord(LittleEndian(c.bytes)), c.value);
        }
    }
}

}  // namespace
