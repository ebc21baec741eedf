// Gate address parsing through ZqvMain: request 3 for every address form,
// accepted and refused, with the words left in the descriptor and the log
// lines; request 4, which refuses every block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address/parser.h"
#include "driver_fixture.h"

namespace {

using zqvtest::LogLine;

// Passed to Parse as its modem argument; Parse sets context_->modemMode to 1 or 0 from it.
constexpr bool kDirect = false;
constexpr bool kModem = true;
constexpr int32_t kHostIndex = -4242;       // what the host left in varIndex
constexpr uint32_t kHostFill = 0xA5A5A5A5;  // host words around the parser's words
constexpr int32_t kNotWritten = static_cast<int32_t>(kHostFill);

// A descriptor with a host word behind it that the parser must not touch.
struct GuardedTag {
    // behind follows the descriptor, so a write past the end of the TagDescriptor changes behind
    // away from the fill.
    TagDescriptor tag;
    uint32_t behind;
};

// One parse: its return code, the descriptor as the parse left it, and the log lines it produced.
struct ParseRun {
    int32_t rc;
    TagDescriptor tag;
    std::vector<LogLine> lines;
};

class AddressParse : public zqvtest::DriverTest {
protected:
    // Fills the whole guarded block with 0xA5 and sets only address, dataType and varIndex before
    // parsing, so any field the parse writes shows as a change from the fill.
    ParseRun Parse(const char* address, int32_t dataType, bool modem = kDirect, uint32_t zqv = 1) {
        // The log is cleared first, so the returned lines hold only this parse's lines.
        QelSim_ClearLogLines();
        context_->modemMode = modem ? 1 : 0;
        GuardedTag guarded;
        std::memset(&guarded, 0xA5, sizeof guarded);
        guarded.tag.address = address;
        guarded.tag.dataType = dataType;
        guarded.tag.varIndex = kHostIndex;
        const int32_t rc = Request(ZQV_REQ_PARSE, &guarded.tag, zqv);
        // The two host words and the word behind must keep the fill, and address and dataType must
        // be left as given. auxCode must read 255 after every parse, accepted or refused.
        EXPECT_EQ(guarded.tag.hostWord1, kHostFill);
        EXPECT_EQ(guarded.tag.hostWord2, kHostFill);
        EXPECT_EQ(guarded.behind, kHostFill);
        EXPECT_EQ(guarded.tag.address, address);
        EXPECT_EQ(guarded.tag.dataType, dataType);
        EXPECT_EQ(guarded.tag.auxCode, 255u);
        return {rc, guarded.tag, zqvtest::LogLines()};
    }

    // The last line of every refusal, at level 32, with the address as the host gave it.
    static LogLine Failed(const std::string& address) { return {32, "ZQVOMC: Parse Failed. Address " + address}; }
};

// ---- Accepted addresses ---------------------------------------------------

struct Accepted {
    // The inputs (address, data type, mode, ZQV number) followed by the four words an accepted
    // parse must leave.
    const char* address;
    int32_t dataType;
    bool modem;
    uint32_t zqv;
    int32_t station;
    int32_t varKind;
    int32_t varIndex;
    int32_t valueBits;
};

// Station comes from the three digits after the letter, and only CON adds 10000 to it. varIndex
// kHostIndex marks forms that write no index; CON and DIS write 0x9000 and "$" writes 0. valueBits
// is 32 for type 3 and for every H row, otherwise 16. P takes V1 to V100 with types 0 and 1, and
// V101 to V199 with type 3. In "$" rows the digits at positions 2 and 3 must equal the request's
// ZQV number (7 for "$x07x012"), and the station is digits 5 to 7.
const Accepted kAccepted[] = {
    {"A012D7", 0, kDirect, 1, 12, 30, 7, 16},
    {"A999P123", 0, kDirect, 1, 999, 30, 123, 16},
    {"V012A15", 3, kDirect, 1, 12, 40, 15, 32},
    {"V000E0", 3, kDirect, 1, 0, 40, 0, 32},
    {"T012", 7, kDirect, 1, 12, 50, 0, 16},
    {"D012", 7, kDirect, 1, 12, 60, 1, 16},
    {"C012A3L", 3, kDirect, 1, 12, 70, 3, 32},
    {"C012A3H", 3, kDirect, 1, 12, 70, 3, 32},
    {"C012?123H", 3, kDirect, 1, 12, 70, 123, 32},  // position 4 is not looked at
    {"S012S2", 3, kDirect, 1, 12, 80, 2, 32},
    {"S012S2Z", 3, kDirect, 1, 12, 80, 2, 32},   // the last character is not looked at
    {"S012S12", 3, kDirect, 1, 12, 80, 12, 32},  // ... but the number runs on through it
    {"P012V40", 0, kDirect, 1, 12, 90, 40, 16},
    {"P012V1", 1, kDirect, 1, 12, 90, 1, 16},
    {"P012V100", 1, kDirect, 1, 12, 90, 100, 16},
    {"P012V101", 3, kDirect, 1, 12, 90, 101, 32},
    {"P012V150", 3, kDirect, 1, 12, 90, 150, 32},
    {"P012V199", 3, kDirect, 1, 12, 90, 199, 32},
    {"I012P", 0, kDirect, 1, 12, 100, kHostIndex, 16},
    {"I012Q", 1, kDirect, 1, 12, 100, kHostIndex, 16},
    {"I012L", 0, kDirect, 1, 12, 100, kHostIndex, 16},
    {"H012A3MIN", 3, kDirect, 1, 12, 110, 3, 32},
    {"H012D1DIF", 3, kDirect, 1, 12, 110, 1, 32},
    {"H012P123SUM", 3, kDirect, 1, 12, 110, 123, 32},
    {"H012D3MIN", 0, kDirect, 1, 12, 110, 3, 32},  // D goes with any data type
    {"H012D7MAX", 1, kDirect, 1, 12, 110, 7, 32},
    {"E012D5", 0, kDirect, 1, 12, 120, 5, 16},
    {"X012A8", 0, kDirect, 1, 12, 1, 8, 16},
    {"X012Z999", 1, kDirect, 1, 12, 1, 999, 16},  // position 4 is not looked at
    {"!A012", 6, kDirect, 1, 12, 10, kHostIndex, 16},
    {"!H012B1", 6, kDirect, 1, 12, 20, kHostIndex, 16},
    {"!H012B4", 6, kDirect, 1, 12, 20, kHostIndex, 16},
    // Modem mode keeps every other form and adds CON, DIS and "$".
    {"A012D7", 0, kModem, 1, 12, 30, 7, 16},
    {"!A012", 6, kModem, 1, 12, 10, kHostIndex, 16},
    {"!H012b1", 6, kModem, 1, 12, 20, kHostIndex, 16},  // tail upper-cased before the test
    {"!012CON", 6, kModem, 1, 10012, 140, 0x9000, 16},
    {"!012con", 6, kModem, 1, 10012, 140, 0x9000, 16},
    {"!999DIS", 6, kModem, 1, 999, 150, 0x9000, 16},
    {"!000dIs", 6, kModem, 1, 0, 150, 0x9000, 16},
    {"$x07x012", 0, kModem, 7, 12, 130, 0, 16},
    {"$x07x012", 1, kModem, 7, 12, 130, 0, 16},
    {"$x07x012", 2, kModem, 7, 12, 130, 0, 16},
    {"$?01?999 and anything after it", 0, kModem, 1, 999, 130, 0, 16},
    {"$x01x0120123456789012345678901ab", 1, kModem, 1, 12, 130, 0, 16},  // 32 characters, the longest
};

// Every accepted row returns 0 and logs nothing. For example, "A012D7" gives station 12 from
// digits 1 to 3, varKind 30, index 7 and 16 bits.
TEST_F(AddressParse, EveryFormIsAcceptedWithItsWords) {
    for (const Accepted& c : kAccepted) {
        SCOPED_TRACE(std::string(c.address) + (c.modem ? " (modem)" : "") + " type " + std::to_string(c.dataType));
        // The table's ZQV number is passed as the request's, which the "$" rows are checked
        // against.
        const ParseRun run = Parse(c.address, c.dataType, c.modem, c.zqv);
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.tag.station, c.station);
        EXPECT_EQ(run.tag.varKind, c.varKind);
        EXPECT_EQ(run.tag.varIndex, c.varIndex);
        EXPECT_EQ(run.tag.valueBits, c.valueBits);
        EXPECT_TRUE(run.lines.empty());
    }
}

// ---- Refused addresses ----------------------------------------------------

struct Refused {
    // The same words as Accepted, read as what the parse had written when it refused, plus the
    // line it logged before "Parse Failed".
    const char* address;
    int32_t dataType;
    bool modem;
    uint32_t zqv;
    int32_t station;  // the words left written
    int32_t varKind;
    int32_t varIndex;
    int32_t valueBits;
    int noteLevel;     // the line before "Parse Failed", if any
    const char* note;  // null: refused without a line of its own
};

// Every row shows station, varKind and valueBits changed from the fill, so 0, 0 and 16 mean the
// parse stopped before writing a real value; varIndex keeps kHostIndex unless the form wrote it.
// For example, "P012V100" with type 3 gets kind 90 and index 100, then fails the type check and
// keeps 16 bits. CON and DIS notes are logged at level 8 and show the upper-cased copy; every
// other note is at level 32.
const Refused kRefused[] = {
    // Letter forms: the station is written once its digits are there.
    {"", 0, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"A01XD7", 0, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"a012D7", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"B012D7", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"Y012D7", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"A012D7", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"A012D", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address A012D too long"},
    {"A012D7890", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address A012D7890 too long"},
    {"A012B7", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"A012d7", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"A012D7X", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"V012A15", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"V012A", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address V012A too long"},
    {"T0123", 7, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"T012", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"D01", 7, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"D012", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"C012A3X", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"C012A3l", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"C012AXL", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"C012A3L", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"C012AL", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address C012AL too long"},
    {"C012A1234L", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address C012A1234L too long"},
    {"S012X2", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"S012SX2", 3, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"S012S2", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"S012S", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address S012S too long"},
    {"S012S2345", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address S012S2345 too long"},
    // P: kind and number are written after the digit check.
    {"P012V0", 0, kDirect, 1, 12, 90, 0, 16, 0, nullptr},
    {"P012V000", 1, kDirect, 1, 12, 90, 0, 16, 0, nullptr},
    {"P012V4A", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"P012V100", 3, kDirect, 1, 12, 90, 100, 16, 32,
     "ZQVOMC: Tag P012V100, Illegal Address or Illegal type for this Addrss"},
    {"P012V200", 3, kDirect, 1, 12, 90, 200, 16, 32,
     "ZQVOMC: Tag P012V200, Illegal Address or Illegal type for this Addrss"},
    {"P012V150", 0, kDirect, 1, 12, 90, 150, 16, 32,
     "ZQVOMC: Tag P012V150, Illegal Address or Illegal type for this Addrss"},
    {"P012V40", 7, kDirect, 1, 12, 90, 40, 16, 32,
     "ZQVOMC: Tag P012V40, Illegal Address or Illegal type for this Addrss"},
    {"P012X40", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address P012X40 too long"},
    {"P012V", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address P012V too long"},
    {"P012V4000", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Tag Address P012V4000 too long"},
    // I: one message for a wrong length or a wrong data type.
    {"I012P", 3, kDirect, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Address length or Tag Type is wrong. tag I012P"},
    {"I012PP", 0, kDirect, 1, 12, 0, kHostIndex, 16, 32,
     "ZQVOMC: Address length or Tag Type is wrong. tag I012PP"},
    {"I012X", 0, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    // H, E, X: the kind is written before the length check.
    {"H012A3MIN", 0, kDirect, 1, 12, 110, 3, 16, 0, nullptr},
    {"H012A3AVG", 3, kDirect, 1, 12, 110, 3, 16, 0, nullptr},
    {"H012A3min", 3, kDirect, 1, 12, 110, 3, 16, 0, nullptr},
    {"H012AXMIN", 3, kDirect, 1, 12, 110, kHostIndex, 16, 0, nullptr},
    {"H012D123456", 3, kDirect, 1, 12, 110, 123456, 16, 0, nullptr},
    {"H012A", 3, kDirect, 1, 12, 110, kHostIndex, 16, 32, "ZQVOMC: Illegal Tag Address, H012A "},
    {"H012A12345MIN", 3, kDirect, 1, 12, 110, kHostIndex, 16, 32, "ZQVOMC: Illegal Tag Address, H012A12345MIN "},
    {"H01XA3MIN", 3, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"E012D5", 1, kDirect, 1, 12, 120, kHostIndex, 16, 0, nullptr},
    {"E012A5", 0, kDirect, 1, 12, 120, kHostIndex, 16, 0, nullptr},
    {"E012D", 0, kDirect, 1, 12, 120, kHostIndex, 16, 32, "ZQVOMC: Illegal Tag Address, E012D "},
    {"X012A8", 3, kDirect, 1, 12, 1, kHostIndex, 16, 0, nullptr},
    {"X012A8X", 0, kDirect, 1, 12, 1, kHostIndex, 16, 0, nullptr},
    {"X012A8901", 0, kDirect, 1, 12, 1, kHostIndex, 16, 32, "ZQVOMC: Illegal Tag Address, X012A8901 "},
    // "!" forms: the station is written before the letter decides.
    {"!H012B5", 6, kDirect, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!H012A1", 6, kDirect, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!H012B1", 0, kDirect, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!H012b1", 6, kDirect, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!H012B12", 6, kDirect, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!A012", 0, kDirect, 1, 12, 10, kHostIndex, 16, 0, nullptr},
    {"!A0123", 6, kDirect, 1, 12, 10, kHostIndex, 16, 0, nullptr},
    {"!a012", 6, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"!X012", 6, kDirect, 1, 12, 0, kHostIndex, 16, 0, nullptr},
    {"!A01X", 6, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"!", 6, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    // Modem-only forms are letters like any other on a direct line.
    {"!012CON", 6, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"!012con", 6, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"$x01x012", 0, kDirect, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"$1010012", 0, kDirect, 1, 101, 0, kHostIndex, 16, 0, nullptr},
    // CON / DIS: the note shows the copy upper-cased, "Parse Failed" the host's text.
    {"!01xcon", 6, kModem, 1, 0, 0, 0x9000, 16, 8, "ZQVOMC: Parse() error in plc address tag !01XCON"},
    {"!012dis", 0, kModem, 1, 12, 150, 0x9000, 16, 8, "ZQVOMC: Parse() Tag (!012DIS) Illegal Tag Type"},
    {"!012CON", 3, kModem, 1, 10012, 140, 0x9000, 16, 8, "ZQVOMC: Parse() Tag (!012CON) Illegal Tag Type"},
    {"!012CONX", 6, kModem, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    {"!H012B5", 6, kModem, 1, 12, 20, kHostIndex, 16, 0, nullptr},
    {"!", 6, kModem, 1, 0, 0, kHostIndex, 16, 0, nullptr},
    // "$" in modem mode: each check has its own line at level 32.
    {"$x07x012", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() illegal ZQV number Tag $x07x012"},
    {"$x01x012", 0, kModem, 101, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() illegal ZQV number Tag $x01x012"},
    {"$xx1x012", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in ZQV number. Tag $xx1x012"},
    {"$x0", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in ZQV number. Tag $x0"},
    {"$", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in ZQV number. Tag $"},
    {"$x01x01", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in Station no. Tag $x01x01"},
    {"$x01", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in Station no. Tag $x01"},
    {"$x01x0Z2", 0, kModem, 1, 0, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() error in Station no. Tag $x01x0Z2"},
    {"$x01x012", 3, kModem, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() Illegal tag type. Tag $x01x012"},
    {"$x01x012", 6, kModem, 1, 12, 0, kHostIndex, 16, 32, "ZQVOMC: Parse() Illegal tag type. Tag $x01x012"},
};

// Every refusal returns 1. The expected log is the note, if any, followed by the Parse Failed
// line. It is compared as a whole, so an extra or missing line fails the case.
TEST_F(AddressParse, RefusalsLeaveTheirWordsAndLogTheirLines) {
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(std::string(c.address) + (c.modem ? " (modem)" : "") + " type " + std::to_string(c.dataType));
        // The Refused table's ZQV number is what makes "$x01x012" with number 101 fail its ZQV
        // check.
        const ParseRun run = Parse(c.address, c.dataType, c.modem, c.zqv);
        EXPECT_EQ(run.rc, 1);
        EXPECT_EQ(run.tag.station, c.station);
        EXPECT_EQ(run.tag.varKind, c.varKind);
        EXPECT_EQ(run.tag.varIndex, c.varIndex);
        EXPECT_EQ(run.tag.valueBits, c.valueBits);
        std::vector<LogLine> expected;
        if (c.note != nullptr) expected.push_back({c.noteLevel, c.note});
        expected.push_back(Failed(c.address));
        // The Parse Failed line shows the host's text, not the upper-cased copy a CON or DIS note
        // shows.
        EXPECT_EQ(run.lines, expected);
    }
}

// Modem-mode tails are upper-cased before they are tested ("!012con" is accepted like "!012CON"),
// but only in a copy: the host's buffer must read exactly as before.
TEST_F(AddressParse, HostTextIsNeverChanged) {
    for (const char* text : {"!012con", "!h012b1", "!01xdis", "a012d7"}) {
        SCOPED_TRACE(text);
        char address[16];
        std::strcpy(address, text);
        Parse(address, ZQV_TYPE_COMMAND, kModem);
        EXPECT_STREQ(address, text);
    }
}

// ---- Length limit and null pointers ----------------------------------------

TEST_F(AddressParse, AddressBeyondThirtyTwoCharactersIsRefused) {
    // The "$" form looks at eight characters only, so only the limit refuses these.
    const std::string exact = "$x01x012" + std::string(24, 'A');
    // ASSERT stops the test if the built string is not exactly the 32-character limit, since the
    // cases below depend on it.
    ASSERT_EQ(exact.size(), 32u);
    // At exactly 32 characters the address is accepted.
    EXPECT_EQ(Parse(exact.c_str(), ZQV_TYPE_INT0, kModem).rc, 0);

    // One character over and 200 over get the same refusal.
    for (const std::string& tooLong : {exact + "B", exact + std::string(200, 'C')}) {
        SCOPED_TRACE(tooLong.size());
        const ParseRun run = Parse(tooLong.c_str(), ZQV_TYPE_INT0, kModem);
        EXPECT_EQ(run.rc, 1);
        // Station 0, varKind 0, valueBits 16 and an untouched varIndex show the address was
        // refused before any form was parsed.
        EXPECT_EQ(run.tag.station, 0);
        EXPECT_EQ(run.tag.varKind, 0);
        EXPECT_EQ(run.tag.varIndex, kHostIndex);
        EXPECT_EQ(run.tag.valueBits, 16);
        // The line shows what was read: the 33 characters that prove it too long.
        EXPECT_EQ(run.lines, std::vector<LogLine>{Failed(tooLong.substr(0, 33))});
    }
}

TEST_F(AddressParse, UnterminatedAddressIsNotReadPastItsThirtyThirdCharacter) {
    // Exactly 33 bytes on the heap without a NUL: AddressSanitizer catches any
    // read of the 34th, in the parse or in the log line.
    constexpr std::size_t kSize = 33;
    // The buffer holds exactly 33 bytes and no NUL, so a read of a 34th byte goes past the
    // allocation.
    const auto buffer = std::make_unique<char[]>(kSize);
    std::memset(buffer.get(), 'A', kSize);
    std::memcpy(buffer.get(), "$x01x012", 8);
    const ParseRun run = Parse(buffer.get(), ZQV_TYPE_INT0, kModem);
    EXPECT_EQ(run.rc, 1);
    // The log line holds exactly the 33 bytes that were read.
    EXPECT_EQ(run.lines, std::vector<LogLine>{Failed(std::string(buffer.get(), kSize))});
}

// A null address is refused and logged as "(null)", and the station, kind and bits are still
// written.
TEST_F(AddressParse, NullAddressOrDescriptorIsRefused) {
    const ParseRun run = Parse(nullptr, ZQV_TYPE_INT0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.tag.station, 0);
    EXPECT_EQ(run.tag.varKind, 0);
    EXPECT_EQ(run.tag.valueBits, 16);
    EXPECT_EQ(run.lines, std::vector<LogLine>{Failed("(null)")});

    QelSim_ClearLogLines();
    // A null descriptor is refused with the same line; there are no words to check, only the
    // return code and the log.
    EXPECT_EQ(Request(ZQV_REQ_PARSE, nullptr), 1);
    EXPECT_EQ(zqvtest::LogLines(), std::vector<LogLine>{Failed("(null)")});
}

TEST_F(AddressParse, ParseWritesOnlyTheDescriptor) {
    // Filling the context with 0x5A gives every byte a known value, so any write by the parse
    // shows in the memcmp.
    std::memset(context_.get(), 0x5A, sizeof(zqv::DriverContext));
    context_->modemMode = 1;
    context_->emergencyArmed = 1;  // what ZqvMain sets anyway
    // The snapshot is taken after both settings, so only the parse itself can make it differ.
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(context_.get()),
                                            reinterpret_cast<unsigned char*>(context_.get()) +
                                                sizeof(zqv::DriverContext));
    TagDescriptor tag{};
    tag.address = "!012con";
    tag.dataType = ZQV_TYPE_COMMAND;
    // "!012con" in modem mode is accepted, and the context must still match the snapshot byte for
    // byte.
    EXPECT_EQ(Request(ZQV_REQ_PARSE, &tag), 0);
    EXPECT_EQ(std::memcmp(before.data(), context_.get(), before.size()), 0);
}

// ---- Request 4 ----------------------------------------------------------------

class BlockParse : public zqvtest::DriverTest {
protected:
    // Request 4 logs a single line at level 32 naming the address, shown as in request 3: cut to
    // 33 characters, or "(null)".
    static std::vector<LogLine> Refusal(const std::string& shown) {
        return {{32, "ZQVOMC: Parse failed. Blocks not supported. Address " + shown}};
    }
};

// Every block address is refused: an ordinary one, an empty one, null, and one of 60 characters
// (shown as its first 33). A null parameter block is refused too.
TEST_F(BlockParse, EveryBlockIsRefused) {
    const std::string longText(60, 'B');
    struct Case {
        const char* address;
        std::string shown;
    };
    const Case cases[] = {
        {"A012D7", "A012D7"}, {"", ""}, {nullptr, "(null)"}, {longText.c_str(), longText.substr(0, 33)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        QelSim_ClearLogLines();
        BlockParseParams block{c.address};
        EXPECT_EQ(Request(ZQV_REQ_PARSE_BLOCK, &block), 1);
        EXPECT_EQ(zqvtest::LogLines(), Refusal(c.shown));
    }
    QelSim_ClearLogLines();
    EXPECT_EQ(Request(ZQV_REQ_PARSE_BLOCK, nullptr), 1);
    EXPECT_EQ(zqvtest::LogLines(), Refusal("(null)"));
}

// ---- The grammar on its own ------------------------------------------------------

TEST(ParseGateAddress, ReadsUpToTheFirstNulAndNeverLogs) {
    // The host is reset so the empty-log check at the end sees only what happened in this test.
    zqvtest::ResetHost();
    using namespace std::string_view_literals;
    zqv::AddressParse result;
    // The string_view holds a NUL and bytes after it. The grammar stops at the NUL, so "A012D7" is
    // accepted and copy holds just that.
    zqv::ParseGateAddress("A012D7\0garbage"sv, ZQV_TYPE_INT0, false, 1, result);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.words.varIndex, 7);
    EXPECT_STREQ(result.copy, "A012D7");

    zqv::AddressParse tooLong;
    tooLong.words.varIndex = kHostIndex;
    // At 33 characters the grammar refuses with no note: station is set to 0 while varIndex keeps
    // the value the test put there.
    zqv::ParseGateAddress(std::string_view("$x01x012" + std::string(25, 'A')), ZQV_TYPE_INT0, true, 1, tooLong);
    EXPECT_FALSE(tooLong.accepted);
    EXPECT_EQ(tooLong.note, zqv::AddressNote::kNone);
    EXPECT_EQ(tooLong.words.station, 0);
    EXPECT_EQ(tooLong.words.varIndex, kHostIndex);

    zqv::AddressParse refused;
    // The grammar only records kTooLong as a note and writes no log line itself; logging the note
    // is left to its caller.
    zqv::ParseGateAddress("A012D", ZQV_TYPE_INT0, false, 1, refused);
    EXPECT_EQ(refused.note, zqv::AddressNote::kTooLong);
    EXPECT_TRUE(zqvtest::LogLines().empty());
}

}  // namespace
