// The tool names gates by address and picks their data type from the
// address form; the driver must accept every form with the type picked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_loader.h"
#include "errors.h"
#include "gates.h"
#include "text.h"

namespace zqvomc {
namespace {

// For each address form, the type that ParseGateSpec picks goes to the loaded driver's parse
// request together with the address, and a return of 0 means the driver accepts that pairing. The
// list covers the "!" forms and the widest and zero station numbers.
TEST(GateTypes, TheDriverAcceptsEveryAddressFormWithTheTypeTheToolPicks) {
    // ZQV_DRIVER_PATH comes from the build; when the library fails to load, ok() is false and the
    // assertion stops the test with the loader's error text.
    DriverLibrary library(ZQV_DRIVER_PATH);
    ASSERT_TRUE(library.ok()) << library.error();
    DriverInfo info{};
    ASSERT_EQ(library.Identify(&info), 0);
    // Identify must run first, because the instance is sized from the contextSize it fills in.
    DriverInstance instance(library, info.contextSize, 1);
    const char* kAddresses[] = {"V012A15", "A012D7",   "T012",      "D012",      "C012A3L", "C012A3H",
                                "S012S2",  "P012V40",  "P012V100",  "P012V101",  "P012V150", "P012V199",
                                "I012P",   "I012L",    "H012A3MIN", "H012D1DIF", "E012D5",  "X012A8",
                                "!A012",   "!H012B1",  "V999P999",  "A000E1"};
    for (const char* address : kAddresses) {
        const GateSpec spec = ParseGateSpec(address);
        TagDescriptor tag{};
        tag.address = address;
        // The tag carries both the address and the picked type, so the request fails if the driver
        // rejects either the address or the type chosen for that form.
        tag.dataType = spec.dataType;
        EXPECT_EQ(instance.Request(ZQV_REQ_PARSE, &tag), 0) << address << " as " << DataTypeName(spec.dataType);
    }
}

// Without a suffix, the form decides the type. A ":name" suffix replaces it, and ":0" is accepted
// as a type too. A bad spec must throw ExitError with kExitUsage; if it returns normally,
// ADD_FAILURE records that.
TEST(GateTypes, AnExplicitTypeOverridesTheFormAndBadOnesAreUsageErrors) {
    EXPECT_EQ(ParseGateSpec("P012V5").dataType, ZQV_TYPE_INT0);
    EXPECT_EQ(ParseGateSpec("P012V5:int1").dataType, ZQV_TYPE_INT1);
    EXPECT_EQ(ParseGateSpec("H012D1MIN:0").dataType, ZQV_TYPE_INT0);
    for (const char* bad : {"Q012", "V012A1:float", "", ":real", "V012 A1", "V0123456789012345678901234567890123"}) {
        try {
            ParseGateSpec(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const ExitError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << bad;
        }
    }
}

// Values go into the host's value area as the driver reads it: a float at
// the start, a 16-bit integer in the second half, or text.
TEST(ValueArea, WrittenValuesLandWhereTheDriverReadsThemAndReadBackTheSame) {
    // type and bits go to both EncodeValue and DecodeValue; shown is the text DecodeValue must
    // give back, and nullptr marks input EncodeValue must refuse.
    struct Case {
        int32_t type;
        int32_t bits;
        const char* text;
        const char* shown;  // nullptr: refused
    };
    const Case kCases[] = {
        {ZQV_TYPE_REAL, 32, "20", "20"},         {ZQV_TYPE_REAL, 32, "0.1", "0.1"},
        {ZQV_TYPE_REAL, 32, "-1.5e3", "-1500"},  {ZQV_TYPE_REAL, 32, "+2.25", "2.25"},
        {ZQV_TYPE_REAL, 32, "1,5", nullptr},     {ZQV_TYPE_REAL, 32, "1e39", nullptr},
        {ZQV_TYPE_REAL, 32, "nan", nullptr},     {ZQV_TYPE_INT1, 16, "65535", "65535"},
        {ZQV_TYPE_INT1, 16, "-1", "65535"},      {ZQV_TYPE_INT0, 16, "65536", nullptr},
        {ZQV_TYPE_INT0, 16, "7.5", nullptr},     {ZQV_TYPE_TEXT, 16, "12:30:00", "12:30:00"},
    };
    for (const Case& c : kCases) {
        ValueArea area;
        std::string why;
        const bool ok = EncodeValue(c.type, c.bits, c.text, &area, &why);
        ASSERT_EQ(ok, c.shown != nullptr) << c.text << ": " << why;
        if (!ok) continue;
        EXPECT_EQ(DecodeValue(c.type, c.bits, area), c.shown) << c.text;
        // A 32-bit real read straight from area.bytes must format the same, which proves it sits
        // at the start. For 16-bit integers, the first two bytes must stay zero. "-1" as INT1
        // reads back as 65535.
        if (c.bits == 32) {
            EXPECT_EQ(FormatFloat(ZqvValueReal(area.bytes)), c.shown);
        } else if (c.type != ZQV_TYPE_TEXT) {
            EXPECT_EQ(area.bytes[0], 0);
            EXPECT_EQ(area.bytes[1], 0);
        }
    }
}

}  // namespace
}  // namespace zqvomc
