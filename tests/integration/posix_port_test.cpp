// The pure pieces of the POSIX serial port: port names and line settings.
// The port itself on a pseudo-terminal is in tests/port/serial_port_test.cpp,
// the suite that both ports run.
#include <gtest/gtest.h>

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/posix/posix_port.h"

namespace {

// Line-control flags whose expected result, per the first case of the next test, is DTR and RTS
// both asserted with no hardware handshake, so the parity cases differ only in stop bits and
// parity.
constexpr uint16_t kDtrRtsOn = 0x0201;

// Parity codes 0 to 4 give none, odd, even, odd plus CMSPAR (mark) and even plus CMSPAR (space);
// stop-bit code 2 adds CSTOPB while 0 adds nothing, and 7 data bits must give CS7.
TEST(PosixLineConfig, ParityAndStopBitCodesMapToTermios) {
    struct Case {
        uint16_t stopBits, parity;
        tcflag_t flags;
    } const cases[] = {
        {0, 0, 0},
        {0, 1, PARENB | PARODD},
        {0, 2, PARENB},
        {0, 3, PARENB | PARODD | CMSPAR},
        {0, 4, PARENB | CMSPAR},
        {2, 2, CSTOPB | PARENB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stopBits << " parity " << c.parity);
        zqv::posix::LineConfig config{};
        ASSERT_EQ(zqv::posix::BuildLineConfig(9600, 7, c.stopBits, c.parity, kDtrRtsOn, &config), 0);
        const tcflag_t cflag = config.attributes.c_cflag;
        // Masking to the four bits under test keeps other c_cflag bits set by BuildLineConfig out
        // of the comparison.
        EXPECT_EQ(cflag & (CSTOPB | PARENB | PARODD | CMSPAR), c.flags);
        EXPECT_EQ(cflag & CSIZE, static_cast<tcflag_t>(CS7));
        // INPCK stays clear in every case, even when PARENB is set, so parity is generated without
        // input parity checking.
        EXPECT_EQ(config.attributes.c_iflag & INPCK, 0u);
    }
}

// Each flags word must set DTR and RTS to the listed state; CRTSCTS is expected off in every
// accepted case, so no accepted combination turns on hardware flow control.
TEST(PosixLineConfig, ControlFlagsDriveDtrAndRts) {
    using zqv::posix::LineControl;
    struct Case {
        uint16_t flags;
        LineControl dtr, rts;
        bool crtscts;
    } const cases[] = {
        {0x0201, LineControl::Asserted, LineControl::Asserted, false},
        {0x0102, LineControl::Asserted, LineControl::Asserted, false},
        {0x0000, LineControl::Cleared, LineControl::Cleared, false},
        {0x3201, LineControl::Asserted, LineControl::Asserted, false},  // enable wins
        {0x2100, LineControl::Asserted, LineControl::Toggle, false},
        {0x8100, LineControl::Asserted, LineControl::Cleared, false},   // enable wins over handshake
    };
    for (const Case& c : cases) {
        // Hex output makes the failing case readable as the same word written in the table.
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        zqv::posix::LineConfig config{};
        ASSERT_EQ(zqv::posix::BuildLineConfig(9600, 8, 0, 0, c.flags, &config), 0);
        EXPECT_EQ(config.dtr, c.dtr);
        EXPECT_EQ(config.rts, c.rts);
        EXPECT_EQ((config.attributes.c_cflag & CRTSCTS) != 0, c.crtscts);
    }
    // RTS handshake on Windows drives RTS for input only, and output runs
    // whatever CTS says; Linux has only CRTSCTS, which also holds output
    // while CTS is off. It is refused, as DTR handshake is.
    zqv::posix::LineConfig config{};
    // Return code 5 marks a refused combination; both words carrying 0x1000 are refused, with or
    // without 0x0001 set beside it.
    EXPECT_EQ(zqv::posix::BuildLineConfig(9600, 8, 0, 0, 0x1001, &config), 5);
    EXPECT_EQ(zqv::posix::BuildLineConfig(9600, 8, 0, 0, 0x1000, &config), 5);
}

// COMn maps case-insensitively to /dev/ttyS(n-1), so COM10 becomes ttyS9; NUL in any case maps to
// /dev/null and sets nullDevice; other bare names get a /dev/ prefix, including NULL, COM and
// COMX; absolute paths are kept; COM0, COM01 and the empty name fail.
TEST(PosixPortName, MapsToDevicePaths) {
    struct Case {
        const char* name;
        bool ok;
        const char* path;
        bool null;
    } const cases[] = {
        {"COM1", true, "/dev/ttyS0", false},     {"COM10", true, "/dev/ttyS9", false},
        {"com2", true, "/dev/ttyS1", false},     {"ttyUSB0", true, "/dev/ttyUSB0", false},
        {"ttyS1", true, "/dev/ttyS1", false},    {"pts/3", true, "/dev/pts/3", false},
        {"/dev/ttyACM0", true, "/dev/ttyACM0", false},
        {"NUL", true, "/dev/null", true},        {"nul", true, "/dev/null", true},
        {"NULL", true, "/dev/NULL", false},      {"COM", true, "/dev/COM", false},
        {"COMX", true, "/dev/COMX", false},      {"COM01", false, "", false},
        {"COM0", false, "", false},              {"", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zqv::posix::DevicePath device{};
        EXPECT_EQ(zqv::posix::MapPortName(c.name, &device), c.ok);
        // On failure the path must still read as empty, so a rejected name leaves nothing in the
        // zero-initialised buffer.
        EXPECT_STREQ(device.path, c.path);
        EXPECT_EQ(device.nullDevice, c.null);
    }
    // A 300-character name must be refused outright.
    const std::string tooLong(300, 'x');
    zqv::posix::DevicePath device{};
    EXPECT_FALSE(zqv::posix::MapPortName(tooLong.c_str(), &device));
}

}  // namespace
