// Hostile host records: what a host with a bug may hand to ZqvMain. Every
// request code without its context or its argument, station numbers beyond
// the per-station tables, kinds no parse ever wrote, and gate addresses that
// fill their 32 characters with no NUL behind them. Each is refused or fails
// like a request to a silent station; none crashes, reads past the host's
// memory (the records live on the heap at their exact size, so the
// AddressSanitizer build catches it), or touches the tables out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "line_fixture.h"

namespace {

using zqvtest::LineTest;

// The variable kinds a parse writes, with the data type of their gates.
struct KindCase {
    int32_t kind;
    const char* address;  // a gate of station 12 of that kind
    int32_t dataType;
};

constexpr KindCase kKinds[] = {
    {VK_HISTORY_RS, "X012A8", ZQV_TYPE_INT0},          {VK_ALARM_SCAN, "!A012", ZQV_TYPE_COMMAND},
    {VK_HISTORY_READ, "!H012B1", ZQV_TYPE_COMMAND},    {VK_ALARM_CHANNEL, "A012D7", ZQV_TYPE_INT0},
    {VK_ACTUAL_VALUE, "V012A1", ZQV_TYPE_REAL},        {VK_STATION_TIME, "T012", ZQV_TYPE_TEXT},
    {VK_STATION_DATE, "D012", ZQV_TYPE_TEXT},          {VK_CHANNEL_SCALING, "C012A1L", ZQV_TYPE_REAL},
    {VK_SCALING_FACTOR, "S012S2", ZQV_TYPE_REAL},      {VK_ACTUAL_STATUS, "P012V5", ZQV_TYPE_INT0},
    {VK_SYSTEM_INTERVAL, "I012P", ZQV_TYPE_INT0},      {VK_HISTORY_AGGREGATE, "H012A1MIN", ZQV_TYPE_REAL},
    {VK_HISTORY_RR, "E012D1", ZQV_TYPE_INT0},          {VK_AUTO_ANSWER, "$x01x012", ZQV_TYPE_INT0},
    {VK_CONNECT, "!012CON", ZQV_TYPE_COMMAND},         {VK_DISCONNECT, "!012DIS", ZQV_TYPE_COMMAND},
};

constexpr int32_t kReadWrite[] = {ZQV_REQ_READ, ZQV_REQ_READ_2, ZQV_REQ_WRITE, ZQV_REQ_WRITE_2};

class Hostile : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        ASSERT_EQ(Load(), 0);
        station_.Wire(Port());  // answers nothing: every command would run out of time
        context_->sessionOpen[12] = 1;
    }

    // A copy of the context's bytes, to prove a refusal left it alone.
    std::vector<unsigned char> Snapshot() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(context_.get());
        return {bytes, bytes + sizeof(zqv::DriverContext)};
    }
    bool Unchanged(const std::vector<unsigned char>& before) const {
        context_->emergencyArmed = 1;  // the one word every request sets
        return std::memcmp(before.data(), context_.get(), before.size()) == 0;
    }

    static bool Logged(const std::string& text) {
        const auto texts = zqvtest::LogTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    zqvtest::ScriptedStation station_;
};

// ---- request codes --------------------------------------------------------

TEST_F(Hostile, EveryRequestCodeWithoutContextIsRefused) {
    DriverInfo info{};
    TagIoDescriptor io = Gate("V012A1", 12, VK_ACTUAL_VALUE);
    for (int32_t code = -1; code <= 17; ++code) {
        SCOPED_TRACE(code);
        for (void* argument : {static_cast<void*>(nullptr), code == ZQV_REQ_IDENTIFY ? static_cast<void*>(&info)
                                                                                      : static_cast<void*>(&io)}) {
            ZqvRequest request{};
            request.requestCode = code;
            request.zqvNumber = 1;
            request.argument = argument;
            const int32_t expected = code == ZQV_REQ_IDENTIFY && argument != nullptr ? 0 : 1;
            EXPECT_EQ(ZqvMain(&request), expected);
        }
    }
    EXPECT_TRUE(station_.Commands().empty());
    EXPECT_EQ(info.contextSize, sizeof(zqv::DriverContext));
}

TEST_F(Hostile, EveryRequestCodeWithoutArgument) {
    // The codes whose record the host must give. Request 2 without its record
    // ends no session; every other one is refused and leaves the context alone.
    struct Case {
        int32_t code;
        int32_t result;
    };
    const Case cases[] = {{ZQV_REQ_PARSE, 1},  {ZQV_REQ_PARSE_BLOCK, 1}, {ZQV_REQ_READ, 1},
                          {ZQV_REQ_READ_2, 1}, {ZQV_REQ_WRITE, 1},       {ZQV_REQ_WRITE_2, 1},
                          {ZQV_REQ_IDENTIFY, 1}, {ZQV_REQ_CHANGE_PARAMS, 1}, {ZQV_REQ_WARM_START, 0},
                          {ZQV_REQ_LOAD, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto before = Snapshot();
        EXPECT_EQ(Request(c.code, nullptr), c.result);
        if (c.code != ZQV_REQ_WARM_START) EXPECT_TRUE(Unchanged(before));
        EXPECT_EQ(context_->sessionOpen[12], 1u);
        EXPECT_TRUE(Port().IsOpen());
    }
    EXPECT_TRUE(station_.Commands().empty());
}

// ---- station numbers and kinds --------------------------------------------

TEST_F(Hostile, StationsBeyondTheTablesAreRefusedForEveryKind) {
    for (const bool modem : {false, true}) {
        context_->modemMode = modem ? 1 : 0;
        for (const KindCase& k : kKinds) {
            if (k.kind == VK_CONNECT) continue;  // its station is the address's digits
            for (const int32_t station : {1000, 1001, 9999, 65535, -1, 0x7FFFFFFF}) {
                for (const int32_t code : kReadWrite) {
                    SCOPED_TRACE(std::string(k.address) + " station " + std::to_string(station) + " code " +
                                 std::to_string(code) + (modem ? " modem" : " direct"));
                    TagIoDescriptor io = Gate(k.address, station, k.kind, k.dataType);
                    const auto before = Snapshot();
                    EXPECT_EQ(Request(code, &io), 1);
                    EXPECT_TRUE(Unchanged(before));
                }
            }
        }
    }
    // A connect gate's station is the three digits of its address.
    for (const char* address : {"!A12CON", "!01", "!", ""}) {
        SCOPED_TRACE(address);
        TagIoDescriptor io = Gate(address, 10012, VK_CONNECT, ZQV_TYPE_COMMAND, 16);
        for (const int32_t code : kReadWrite) EXPECT_EQ(Request(code, &io), 1);
    }
    EXPECT_EQ(ZqvmmSim_CallCount(ZQVMMSIM_CONNECT), 0);
    EXPECT_TRUE(station_.Commands().empty());

    // A warm start of such a station ends no session.
    for (const uint32_t station : {1000u, 0xFFFFFFFFu}) {
        WarmStartParams warm{station};
        EXPECT_EQ(Request(ZQV_REQ_WARM_START, &warm), 0);
        EXPECT_EQ(context_->sessionOpen[12], 1u);
    }
}

TEST_F(Hostile, KindsNoParseWritesAreRefusedWithoutTraffic) {
    // Only the low 16 bits of the kind count, so 0x10028 is an actual value.
    for (const int32_t kind : {0, 2, 5, 9, 15, 25, 135, 155, 160, 0xFFFF, -1, 0x7FFF0000}) {
        for (const int32_t code : kReadWrite) {
            SCOPED_TRACE(std::to_string(kind) + " code " + std::to_string(code));
            TagIoDescriptor io = Gate("V012A1", 12, kind);
            QelSim_ClearLogLines();
            const auto before = Snapshot();
            EXPECT_EQ(Request(code, &io), 1);
            EXPECT_TRUE(Unchanged(before));
            const bool read = code == ZQV_REQ_READ || code == ZQV_REQ_READ_2;
            EXPECT_TRUE(Logged(read ? "ZQVOMC: Tag V012A1, read not allowed for this type"
                                    : "ZQVOMC: Tag V012A1, write not allowed for this type"));
        }
    }
    EXPECT_TRUE(station_.Commands().empty());
}

// ---- null pointers in the descriptor ---------------------------------------

TEST_F(Hostile, DescriptorWithoutValueAreaIsRefusedForEveryKind) {
    for (const bool modem : {false, true}) {
        context_->modemMode = modem ? 1 : 0;
        for (const KindCase& k : kKinds) {
            for (const int32_t code : kReadWrite) {
                SCOPED_TRACE(std::string(k.address) + " code " + std::to_string(code));
                TagIoDescriptor io = Gate(k.address, k.kind == VK_CONNECT ? 10012 : 12, k.kind, k.dataType);
                io.value = nullptr;
                const auto before = Snapshot();
                EXPECT_EQ(Request(code, &io), 1);
                EXPECT_TRUE(Unchanged(before));
            }
        }
    }
    EXPECT_TRUE(station_.Commands().empty());
}

TEST_F(Hostile, DescriptorWithoutAddressIsServedAsAnEmptyOne) {
    // Without an address a gate has no channel: what the kind sends goes
    // without one (the silent station answers nothing), or is refused; the
    // connection word of a disconnect gate is read from its slot.
    for (const KindCase& k : kKinds) {
        for (const int32_t code : kReadWrite) {
            SCOPED_TRACE(std::string(k.address) + " code " + std::to_string(code));
            TagIoDescriptor io = Gate(k.address, k.kind == VK_CONNECT ? 10012 : 12, k.kind, k.dataType);
            io.address = nullptr;
            SetValueText("12:30:00");
            const int32_t rc = Request(code, &io);
            EXPECT_TRUE(rc >= 0 && rc <= 2) << rc;
        }
    }
}

// ---- addresses without NUL --------------------------------------------------

TEST_F(Hostile, AddressFillingAllThirtyTwoCharactersIsNotReadPast) {
    // Exactly 32 bytes of host memory with no NUL: the request copies at most
    // those, for the commands it sends and for its log lines.
    constexpr std::size_t kSize = 32;
    for (const KindCase& k : kKinds) {
        for (const int32_t code : kReadWrite) {
            SCOPED_TRACE(std::string(k.address) + " code " + std::to_string(code));
            const auto address = std::make_unique<char[]>(kSize);
            std::memset(address.get(), 'B', kSize);
            std::memcpy(address.get(), k.address, std::strlen(k.address));
            TagIoDescriptor io = Gate(k.address, k.kind == VK_CONNECT ? 10012 : 12, k.kind, k.dataType);
            io.address = address.get();
            SetValueText("12:30:00");
            const int32_t rc = Request(code, &io);
            EXPECT_TRUE(rc >= 0 && rc <= 2) << rc;
        }
    }
    // A channel field is the address from its fifth character: 28 at most.
    for (const std::string& command : station_.Commands()) {
        EXPECT_EQ(command.find(std::string(29, 'B')), std::string::npos) << command;
    }
    EXPECT_FALSE(station_.Commands().empty());
}

}  // namespace
