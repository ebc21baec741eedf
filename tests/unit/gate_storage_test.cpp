// Gate value storage: stores with and without time, forced log entries,
// read-back into a read request, alerts, and every failure message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "driver_fixture.h"
#include "host/gate_storage.h"
#include "host/services.h"

namespace {

using zqvtest::LogLine;

// Both gates are defined under 2, the same number the fixture puts in zqvNumber, so the driver's
// look-ups find them.
class GateStorage : public zqvtest::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        context_->clientId = 4;
        context_->zqvNumber = 2;
        realGate_ = QelSim_DefineGate(2, "V012A1", ZQV_TYPE_REAL);
        intGate_ = QelSim_DefineGate(2, "A012D7", ZQV_TYPE_INT0);
    }

    // This is 7 December 2026 at 13:45:30 local time (tm_year counts from 1900, tm_mon from 0);
    // tm_isdst -1 leaves daylight saving to mktime.
    static std::tm Moment() {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 7;
        t.tm_hour = 13;
        t.tm_min = 45;
        t.tm_sec = 30;
        t.tm_isdst = -1;
        return t;
    }

    int32_t realGate_ = 0;
    int32_t intGate_ = 0;
};

// The same call stores a float for the real gate and a word for the integer gate; the word 0xFFF9
// comes out as -7, so it is read as signed.
TEST_F(GateStorage, StoreCooksByTheGateTypeAndGivesNoTime) {
    EXPECT_EQ(zqv::StoreGateValue(context_.get(), "V012A1", ZqvRawFromReal(21.5f)), 1);
    EXPECT_EQ(zqv::StoreGateValue(context_.get(), "A012D7", ZqvRawFromWord(static_cast<uint16_t>(-7))), 1);
    double value = 0;
    int32_t time = -1;
    ASSERT_EQ(QelSim_GetValue(realGate_, &value, &time, nullptr), 1);
    EXPECT_DOUBLE_EQ(value, 21.5);
    // A store without a record time passes 0 as the time.
    EXPECT_EQ(time, 0);
    ASSERT_EQ(QelSim_GetValue(intGate_, &value, &time, nullptr), 1);
    EXPECT_DOUBLE_EQ(value, -7.0);
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

TEST_F(GateStorage, StoreAtAndForceLogCarryTheRecordTime) {
    std::tm when = Moment();
    // mktime normalises and rewrites its argument, so the expected seconds are taken from a
    // separate copy rather than from the tm handed to the driver.
    std::tm copy = Moment();
    const auto expected = static_cast<int32_t>(std::mktime(&copy));
    EXPECT_EQ(zqv::StoreGateValueAt(context_.get(), "V012A1", ZqvRawFromReal(3.25f), &when), 1);
    EXPECT_EQ(zqv::ForceGateLog(context_.get(), "V012A1", ZqvRawFromReal(3.25f), &when), 1);
    double value = 0;
    int32_t time = 0;
    ASSERT_EQ(QelSim_GetValue(realGate_, &value, &time, nullptr), 1);
    EXPECT_DOUBLE_EQ(value, 3.25);
    EXPECT_EQ(time, expected);
    // After both calls only one log entry exists, and it holds the same value and time as the gate
    // itself.
    ASSERT_EQ(QelSim_LogEntryCount(realGate_), 1);
    ASSERT_EQ(QelSim_GetLogEntry(realGate_, 0, &value, &time), 1);
    EXPECT_DOUBLE_EQ(value, 3.25);
    EXPECT_EQ(time, expected);
}

TEST_F(GateStorage, TimeTheHostCannotHoldIsPassedAsMinusOne) {
    // INT_MAX cannot be converted at all; 2200 lies past and 1800 before the range of signed
    // 32-bit seconds from 1970. In every case the host gets -1 as the time.
    for (int year : {std::numeric_limits<int>::max(), 2200 - 1900, 1800 - 1900}) {
        SCOPED_TRACE(year);
        std::tm when = Moment();
        when.tm_year = year;  // unconvertible, or beyond the host's 32-bit seconds
        EXPECT_EQ(zqv::StoreGateValueAt(context_.get(), "V012A1", ZqvRawFromReal(1.0f), &when), 1);
        int32_t time = 0;
        ASSERT_EQ(QelSim_GetValue(realGate_, nullptr, &time, nullptr), 1);
        EXPECT_EQ(time, -1);
    }
}

// For an unknown address, each of the three store functions logs the same two lines, returns 0 and
// never reaches the host's cook call.
TEST_F(GateStorage, UnknownGateLogsBothLookUpLinesAndCooksNothing) {
    std::tm when = Moment();
    using Store = bool (*)(zqv::DriverContext*, const char*, int32_t, std::tm*);
    // The lambda gives StoreGateValue, which takes no time, the common signature so that all three
    // can share one loop.
    const Store stores[] = {
        [](zqv::DriverContext* c, const char* a, int32_t r, std::tm*) { return zqv::StoreGateValue(c, a, r); },
        zqv::StoreGateValueAt,
        zqv::ForceGateLog,
    };
    for (Store store : stores) {
        // The log is cleared for each function so that the expected two lines belong to that
        // function alone.
        QelSim_ClearLogLines();
        EXPECT_EQ(store(context_.get(), "V999A1", 0, &when), 0);
        EXPECT_EQ(zqvtest::LogLines(),
                  (std::vector<LogLine>{{8, "ZQVOMC: Tag V999A1 not found in Database"},
                                        {8, "ZQVOMC: Failed to get gate ID Gate V999A1: rc = 5"}}));
    }
    EXPECT_EQ(QelSim_CallCount(QELSIM_COOK), 0);
}

// Each case makes one host call fail with its own status and expects exactly one line, carrying
// that status or the gate. The timed store and the forced log use their own wording, with a
// different capitalisation of the prefix.
TEST_F(GateStorage, EachHostRefusalHasItsOwnLine) {
    std::tm when = Moment();
    struct Case {
        QelSimCall call;
        uint16_t status;
        bool (*run)(zqv::DriverContext*, std::tm*);
        LogLine line;
    } const cases[] = {
        {QELSIM_GATE_ID, 3, [](zqv::DriverContext* c, std::tm*) { return zqv::StoreGateValue(c, "V012A1", 0); },
         {8, "ZQVOMC: Failed to get gate ID Gate V012A1: rc = 3"}},
        {QELSIM_COOK, 11, [](zqv::DriverContext* c, std::tm*) { return zqv::StoreGateValue(c, "V012A1", 0); },
         {32, "ZQVOMC: Qel Cook Failed. GAS: V012A1 rc = 11"}},
        {QELSIM_PUT_GATE_VAL, 4, [](zqv::DriverContext* c, std::tm*) { return zqv::StoreGateValue(c, "V012A1", 0); },
         {32, "ZQVOMC: QelPutGateVal Failed. GAS: V012A1 rc = 4"}},
        {QELSIM_PUT_GATE_VAL, 4,
         [](zqv::DriverContext* c, std::tm* t) { return zqv::StoreGateValueAt(c, "A012D7", 0, t); },
         {32, "ZqvOMC: Write gate id 2 fail"}},
        {QELSIM_FORCE_LOG, 4, [](zqv::DriverContext* c, std::tm* t) { return zqv::ForceGateLog(c, "V012A1", 0, t); },
         {32, "ZqvOMC: Force gate log fail Tag V012A1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.text);
        QelSim_ClearLogLines();
        // The status given here is the one that shows up as "rc = " in the line.
        QelSim_FailCall(c.call, c.status, 1);
        EXPECT_EQ(c.run(context_.get(), &when), 0);
        EXPECT_EQ(zqvtest::LogLines(), std::vector<LogLine>{c.line});
    }
}

// The 40 extra gates are V012A10 to V012A49. V012A40 is the 31st of them, and the ASSERT pins its
// id at 33, which the failure line prints as hex 21.
TEST_F(GateStorage, WriteGateIdIsLoggedInHex) {
    for (int i = 0; i < 40; ++i) QelSim_DefineGate(2, ("V012A" + std::to_string(i + 10)).c_str(), ZQV_TYPE_REAL);
    int32_t id = 0;
    ASSERT_EQ(QelSim_FindGate(2, "V012A40", &id), 1);
    ASSERT_EQ(id, 33);
    std::tm when = Moment();
    QelSim_FailCall(QELSIM_PUT_GATE_VAL, 1, 1);
    EXPECT_EQ(zqv::StoreGateValueAt(context_.get(), "V012A40", 0, &when), 0);
    EXPECT_EQ(zqvtest::LogTexts(), std::vector<std::string>{"ZqvOMC: Write gate id 21 fail"});
}

// Truncation is toward zero and keeps the low 16 bits as a signed value: 70000.7 gives 70000 -
// 65536 = 4464, 32768 gives -32768 and 65535 gives -1. Values at or beyond ±2^63, infinities and
// NaN give 0.
TEST(TruncateToInt16, IsDefinedForEveryDouble) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int16_t expected;
    } const cases[] = {
        {70000.7, 4464},  {-3.9, -3},  {0.99, 0},     {-0.99, 0},      {32767.0, 32767}, {32768.0, -32768},
        {65535.0, -1},    {65536.0, 0}, {-32769.0, 32767}, {9.2e18, 0}, {-9.2e18, 0},
        {0x1p63, 0},      {-0x1p63, 0}, {1e300, 0},   {-1e300, 0},     {inf, 0},         {-inf, 0},
        {std::nan(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(zqv::TruncateToInt16(c.value), c.expected) << c.value;
    // The largest doubles below 2^63 still convert exactly.
    EXPECT_EQ(zqv::TruncateToInt16(std::nextafter(0x1p63, 0.0)), -1024);  // 0x7FFFFFFFFFFFFC00
    // -2^63 has zero low bits, so adding 2^11 leaves 0x0800 = 2048.
    EXPECT_EQ(zqv::TruncateToInt16(-0x1p63 + 0x1p11), 2048);
    // Above 2^52 a double holds only integers, and 2^52 + 2^16 + 5 keeps just 5 in its low 16
    // bits.
    EXPECT_EQ(zqv::TruncateToInt16(0x1p52 + 0x1p16 + 5.0), 5);
}

// Read builds a fresh descriptor for each call, so earlier fields never carry over, and points its
// value at area_. The 8 spare bytes beyond a full text give the layout checks bytes to watch.
class ReadBack : public GateStorage {
protected:
    int32_t Read(const char* address, int32_t dataType, int32_t valueBits) {
        io_ = TagIoDescriptor{};
        io_.address = address;
        io_.dataType = dataType;
        io_.valueBits = valueBits;
        io_.value = area_;
        ZqvRequest request = RequestFor(&io_);
        return zqv::GetGateValFromDatabase(&request);
    }

    TagIoDescriptor io_{};
    unsigned char area_[QELSIM_TEXT_SIZE + 8] = {};
};

// A 16-bit read writes the truncated value to bytes 2 and 3 only, and 0xEE in bytes 0, 1 and 4
// shows nothing else was touched. 1e30 gives 0 because it lies beyond 2^63.
TEST_F(ReadBack, SixteenBitGateGetsTheIntegerPartInItsUpperHalfOnly) {
    struct Case {
        double value;
        int16_t expected;
    } const cases[] = {{70000.7, 4464}, {-3.9, -3}, {std::nan(""), 0}, {1e30, 0}, {-12.0, -12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        QelSim_SetValue(intGate_, c.value);
        std::memset(area_, 0xEE, sizeof area_);
        ASSERT_EQ(Read("A012D7", ZQV_TYPE_INT0, 16), 1);
        int16_t got = 0;
        std::memcpy(&got, area_ + 2, sizeof got);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(area_[0], 0xEE);  // first half untouched
        EXPECT_EQ(area_[1], 0xEE);
        EXPECT_EQ(area_[4], 0xEE);
    }
}

// A real read writes a float to bytes 0 to 3, and byte 4 keeps its fill.
TEST_F(ReadBack, RealGateGetsAFloatInBytesZeroToThreeOnly) {
    QelSim_SetValue(realGate_, 12.75);
    std::memset(area_, 0xEE, sizeof area_);
    ASSERT_EQ(Read("V012A1", ZQV_TYPE_REAL, 32), 1);
    float got = 0;
    std::memcpy(&got, area_, sizeof got);
    EXPECT_FLOAT_EQ(got, 12.75f);
    EXPECT_EQ(area_[4], 0xEE);
}

// -1e300 is below the float range, so it narrows to negative infinity rather than to 0.
TEST_F(ReadBack, RealGateBeyondFloatRangeBecomesInfinity) {
    QelSim_SetValue(realGate_, -1e300);
    ASSERT_EQ(Read("V012A1", ZQV_TYPE_REAL, 32), 1);
    float got = 0;
    std::memcpy(&got, area_, sizeof got);
    EXPECT_TRUE(std::isinf(got) && got < 0);
}

TEST_F(ReadBack, TextGateCopiesTheText) {
    const int32_t gate = QelSim_DefineGate(2, "T012", ZQV_TYPE_TEXT);
    QelSim_SetText(gate, "12:34:56");
    // For a text gate the whole text is copied into the value area, terminator included, since
    // STREQ reads it as a C string.
    ASSERT_EQ(Read("T012", ZQV_TYPE_TEXT, 16), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(area_), "12:34:56");
}

TEST_F(ReadBack, FailuresAndTheirLines) {
    QelSim_DefineGate(2, "T012", ZQV_TYPE_TEXT);
    // A read of an unknown gate logs "Gate ... not found", where the store path logs "Tag ... not
    // found" and a second line.
    EXPECT_EQ(Read("V099A1", ZQV_TYPE_REAL, 32), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Gate V099A1 not found in Database"}}));

    QelSim_ClearLogLines();
    QelSim_FailCall(QELSIM_GATE_ID, 2, 1);
    EXPECT_EQ(Read("V012A1", ZQV_TYPE_REAL, 32), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{8, "ZQVOMC: Failed to get gate ID Gate V012A1: rc = 2"}}));

    QelSim_ClearLogLines();
    QelSim_FailCall(QELSIM_GET_GATE_VAL, 2, 1);
    EXPECT_EQ(Read("V012A1", ZQV_TYPE_REAL, 32), 0);
    EXPECT_EQ(zqvtest::LogLines(), (std::vector<LogLine>{{32, "ZQVOMC: Failed to get gate val. GAS=V012A1"}}));

    QelSim_ClearLogLines();
    // A failed text fetch returns 0 without any log line, unlike the value fetch above.
    QelSim_FailCall(QELSIM_GET_GATE_STR, 2, 1);
    EXPECT_EQ(Read("T012", ZQV_TYPE_TEXT, 16), 0);
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

// StartAlert returns 0 and the alert's id; the host keeps it under the source "ZQVOMC", unstamped
// until EndAlert stamps that same alert.
TEST_F(GateStorage, AlertsPassTheHostStatusAndEndTheSameAlert) {
    ZqvRequest request = RequestFor(nullptr);
    int32_t id = 0;
    ASSERT_EQ(zqv::StartAlert(&request, "Reading History Data", &id), 0);
    char source[16];
    char text[64];
    int32_t stamped = 1;
    int32_t keptId = 0;
    ASSERT_EQ(QelSim_GetAlert(0, source, sizeof source, text, sizeof text, &keptId, &stamped), 1);
    EXPECT_STREQ(source, "ZQVOMC");
    EXPECT_STREQ(text, "Reading History Data");
    EXPECT_EQ(keptId, id);
    EXPECT_EQ(stamped, 0);
    EXPECT_EQ(zqv::EndAlert(&request, &id), 0);
    QelSim_GetAlert(0, nullptr, 0, nullptr, 0, nullptr, &stamped);
    EXPECT_EQ(stamped, 1);

    // On failure both calls return the host status as it is: 7 for the start, 9 for the stamp.
    QelSim_FailCall(QELSIM_START_ALERT, 7, 1);
    EXPECT_EQ(zqv::StartAlert(&request, "x", &id), 7);
    QelSim_FailCall(QELSIM_STAMP_ALERT, 9, 1);
    EXPECT_EQ(zqv::EndAlert(&request, &id), 9);
}

// Codes without a name come out as "rc " and the code as an unsigned number, so -1 reads
// 4294967295. The returned pointer is compared, so a named text need not be in the buffer.
TEST(ZqvmmErrorText, NamedCodesAndTheRest) {
    struct Case {
        int32_t code;
        const char* text;
    } const cases[] = {
        {0, "no error"},          {1, "TEMP_ERROR"},      {3, "writing error"},      {6, "conn. broken"},
        {9, "comm. error"},       {12, "connection timeout"}, {13, "no free connection"}, {14, "rc 14"},
        {4096, "rc 4096"},        {-1, "rc 4294967295"},
    };
    for (const Case& c : cases) {
        char buffer[zqv::kZqvmmTextSize];
        EXPECT_STREQ(zqv::ZqvmmErrorText(c.code, buffer), c.text);
    }
}

}  // namespace
