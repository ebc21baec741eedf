// The POSIX serial port on a real pseudo-terminal: the test plays the station
// on the master side. Every wait is bounded by short time-outs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "driver/context.h"
#include "link/transport.h"
#include "platform/platform.h"
#include "platform/posix/posix_port.h"
#include "qelsim.h"

namespace {

constexpr int32_t kShortTimeout = 20;  // hundredths: 0.2 s
constexpr uint16_t kDtrRtsOn = 0x0201;

// A pseudo-terminal whose slave the driver opens by its name under /dev/.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char path[64];
        if (::ptsname_r(master_, path, sizeof path) != 0) return;
        if (std::strncmp(path, "/dev/", 5) == 0) name_ = path + 5;  // "pts/N"
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ready() const { return master_ >= 0 && !name_.empty() && name_.size() <= 11; }
    const std::string& Name() const { return name_; }
    int Master() const { return master_; }

    void Send(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the driver wrote, up to `length` bytes or until 0.2 s without more.
    std::string Take(std::size_t length) const {
        std::string got;
        while (got.size() < length) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) break;
            char chunk[512];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, length - got.size()));
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The slave's terminal settings, as the master sees them.
    termios Settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(master_, &t), 0);
        return t;
    }

private:
    int master_ = -1;
    std::string name_;
};

std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

class PosixPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty_.Ready()) << "no pseudo-terminal"; }
    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_EQ(zqv::ClosePort(port_), 0);
        }
    }

    int Open(uint16_t baud = 9600, uint16_t dataBits = 8, uint16_t stopBits = 0, uint16_t parity = 0,
             uint16_t controlFlags = kDtrRtsOn) {
        return zqv::OpenPort(pty_.Name().c_str(), baud, dataBits, stopBits, parity, controlFlags, &port_);
    }

    // True when a fresh open succeeds, i.e. nothing holds the device.
    bool DeviceFree() {
        zqv::PortHandle probe = nullptr;
        if (zqv::OpenPort(pty_.Name().c_str(), 9600, 8, 0, 0, kDtrRtsOn, &probe) != 0) return false;
        return zqv::ClosePort(probe) == 0;
    }

    Pty pty_;
    zqv::PortHandle port_ = nullptr;
};

TEST_F(PosixPort, EveryByteValuePassesUntranslatedBothWays) {
    // Cooked settings left behind by an earlier user must not survive the open.
    termios cooked = pty_.Settings();
    cooked.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(pty_.Master(), TCSANOW, &cooked), 0);

    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), zqv::kPortOpenReadTimeout);
    const std::string bytes = AllByteValues() + "\r\n\n\r";

    uint32_t written = 0;
    ASSERT_EQ(zqv::WritePort(port_, bytes.data(), bytes.size(), &written), 0);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(pty_.Take(bytes.size() + 16), bytes);

    pty_.Send(bytes);
    std::string got(bytes.size(), '\0');
    uint32_t count = 0;
    ASSERT_EQ(zqv::ReadPort(port_, got.data(), got.size(), &count), 0);
    EXPECT_EQ(count, bytes.size());
    EXPECT_EQ(got, bytes);
    // Nothing echoed back to the station.
    EXPECT_EQ(pty_.Take(1), "");
}

TEST_F(PosixPort, ReadFailsWhenTheStationFallsSilent) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), zqv::kPortOpenReadTimeout);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), kShortTimeout);  // unchanged: reports it
    char buffer[8] = {};
    uint32_t count = 99;
    EXPECT_EQ(zqv::ReadPort(port_, buffer, 1, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(count, 0u);

    pty_.Send("AB");
    EXPECT_EQ(zqv::ReadPort(port_, buffer, 5, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(buffer, 2), "AB");
}

void IgnoreSignal(int) {}

TEST_F(PosixPort, ASignalDoesNotCutAReadShort) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    ASSERT_EQ(Open(), 0);
    zqv::SetReadTimeout(port_, 100);  // 1 s; the byte comes long before
    const pthread_t reader = ::pthread_self();
    std::thread station([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty_.Send("Z");
    });
    char c = 0;
    uint32_t count = 0;
    const int rc = zqv::ReadPort(port_, &c, 1, &count);
    station.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c, 'Z');
}

TEST_F(PosixPort, PurgeDropsPendingInputAndKeepsTheReadTimeOut) {
    ASSERT_EQ(Open(), 0);
    zqv::SetReadTimeout(port_, kShortTimeout);
    pty_.Send(std::string(1500, 's'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zqv::PurgeInput(port_);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), kShortTimeout);
    pty_.Send("X");
    char c = 0;
    uint32_t count = 0;
    ASSERT_EQ(zqv::ReadPort(port_, &c, 1, &count), 0);
    EXPECT_EQ(c, 'X');
    // Nothing pending: nothing to do.
    EXPECT_EQ(zqv::PurgeInput(port_), 0);
}

TEST_F(PosixPort, DeviceAdmitsOneOpener) {
    ASSERT_EQ(Open(), 0);
    zqv::PortHandle second = nullptr;
    EXPECT_EQ(zqv::OpenPort(pty_.Name().c_str(), 9600, 8, 0, 0, kDtrRtsOn, &second), zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(zqv::ClosePort(port_), 0);
    port_ = nullptr;
    EXPECT_TRUE(DeviceFree());
}

TEST_F(PosixPort, ClosingGivesUpTheExclusiveMark) {
    // The mark belongs to the device: a descriptor opened before sees it come and go.
    const int probe = ::open(("/dev/" + pty_.Name()).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(Open(), 0);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    ASSERT_EQ(zqv::ClosePort(port_), 0);
    port_ = nullptr;
    ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(probe);
    EXPECT_TRUE(DeviceFree());
}

TEST_F(PosixPort, LineSettingsReachTheDevice) {
    ASSERT_EQ(Open(19200, 8, 2, 0, 0x2200), 0);
    const termios t = pty_.Settings();
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);  // never: output is not held while CTS is off
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    ASSERT_EQ(zqv::ClosePort(port_), 0);

    ASSERT_EQ(zqv::OpenPort(pty_.Name().c_str(), 9600, 8, 0, 0, kDtrRtsOn, &port_), 0);
    EXPECT_FALSE(pty_.Settings().c_cflag & CRTSCTS);  // DTR and RTS on, no flow control
}

TEST_F(PosixPort, SettingsTheDeviceCannotTakeAreRefusedAndNothingStaysOpen) {
    struct Case {
        const char* name;
        uint16_t baud, dataBits, stopBits, parity, controlFlags;
    } const cases[] = {
        {"one and a half stop bits", 9600, 8, 1, 0, kDtrRtsOn},
        {"stop-bit code 3", 9600, 8, 3, 0, kDtrRtsOn},
        {"parity code 5", 9600, 8, 0, 5, kDtrRtsOn},
        {"9 data bits", 9600, 9, 0, 0, kDtrRtsOn},
        {"4 data bits", 9600, 4, 0, 0, kDtrRtsOn},
        {"baud 14400", 14400, 8, 0, 0, kDtrRtsOn},
        {"baud 0", 0, 8, 0, 0, kDtrRtsOn},
        {"DTR handshake", 9600, 8, 0, 0, 0x8000},
        {"RTS handshake", 9600, 8, 0, 0, 0x1000},
        {"RTS toggle without RS-485", 9600, 8, 0, 0, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Open(c.baud, c.dataBits, c.stopBits, c.parity, c.controlFlags), zqv::PORT_SETSTATE_FAILED);
        EXPECT_EQ(port_, nullptr);
        EXPECT_TRUE(DeviceFree());
    }
}

TEST_F(PosixPort, ParityThePseudoTerminalDropsIsRefusedNotReplaced) {
    // A pseudo-terminal has no wire: Linux keeps it at 8 bits without parity.
    termios probe = pty_.Settings();
    probe.c_cflag |= PARENB;
    const bool keepsParity =
        ::tcsetattr(pty_.Master(), TCSANOW, &probe) == 0 && (pty_.Settings().c_cflag & PARENB) != 0;
    for (uint16_t parity : {1, 2, 3, 4}) {
        SCOPED_TRACE(parity);
        const int rc = Open(9600, 8, 0, parity);
        EXPECT_EQ(rc, keepsParity ? 0 : zqv::PORT_SETSTATE_FAILED);
        if (rc == 0) {
            EXPECT_EQ(zqv::ClosePort(port_), 0);
            port_ = nullptr;
        }
        EXPECT_TRUE(DeviceFree());
    }
}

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
        EXPECT_EQ(cflag & (CSTOPB | PARENB | PARODD | CMSPAR), c.flags);
        EXPECT_EQ(cflag & CSIZE, static_cast<tcflag_t>(CS7));
        EXPECT_EQ(config.attributes.c_iflag & INPCK, 0u);
    }
}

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
    EXPECT_EQ(zqv::posix::BuildLineConfig(9600, 8, 0, 0, 0x1001, &config), 5);
    EXPECT_EQ(zqv::posix::BuildLineConfig(9600, 8, 0, 0, 0x1000, &config), 5);
}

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
        EXPECT_STREQ(device.path, c.path);
        EXPECT_EQ(device.nullDevice, c.null);
    }
    const std::string tooLong(300, 'x');
    zqv::posix::DevicePath device{};
    EXPECT_FALSE(zqv::posix::MapPortName(tooLong.c_str(), &device));
}

TEST(PosixNullPort, WritesSucceedAndReadsGetNothing) {
    zqv::PortHandle port = nullptr;
    // Returned before any configuration: even settings a device refuses.
    ASSERT_EQ(zqv::OpenPort("NUL", 9600, 8, 1, 0, kDtrRtsOn, &port), 0);
    zqv::PortHandle second = nullptr;
    ASSERT_EQ(zqv::OpenPort("NUL", 9600, 8, 0, 0, kDtrRtsOn, &second), 0);
    uint32_t written = 0;
    EXPECT_EQ(zqv::WritePort(port, "*EXSY 1D18\r", 11, &written), 0);
    EXPECT_EQ(written, 11u);
    char c = 0;
    uint32_t count = 0;
    EXPECT_EQ(zqv::ReadPort(port, &c, 1, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(zqv::ClosePort(second), 0);
    EXPECT_EQ(zqv::ClosePort(port), 0);
}

TEST(PosixPortOpen, MissingDeviceAndNoPort) {
    zqv::PortHandle port = reinterpret_cast<zqv::PortHandle>(&port);
    EXPECT_EQ(zqv::OpenPort("ttyNoSuch9", 9600, 8, 0, 0, kDtrRtsOn, &port), zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(port, nullptr);
    // A plain file is no terminal: its settings cannot be read.
    char path[] = "/tmp/zqv_port_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(zqv::OpenPort(path, 9600, 8, 0, 0, kDtrRtsOn, &port), zqv::PORT_GETSTATE_FAILED);
    ::unlink(path);
    // Every operation takes the null handle of a closed line and fails.
    char c = 0;
    uint32_t count = 0;
    EXPECT_EQ(zqv::ClosePort(nullptr), zqv::PORT_IO_FAILED);
    EXPECT_EQ(zqv::SetReadTimeout(nullptr, 5), 0);
    EXPECT_EQ(zqv::PurgeInput(nullptr), 1);
    EXPECT_EQ(zqv::WritePort(nullptr, "x", 1, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(zqv::ReadPort(nullptr, &c, 1, &count), zqv::PORT_IO_FAILED);
}

// The transport over the real port: one exchange as the driver makes it.
TEST_F(PosixPort, FrameExchangeOverThePseudoTerminal) {
    QelSim_Reset();
    auto context = std::make_unique<zqv::DriverContext>();
    context->zqvNumber = 3;
    context->interFrameGap = 0;
    LineParams line{};
    std::snprintf(line.portName, sizeof line.portName, "%s", pty_.Name().c_str());
    line.baudRate = 9600;
    line.dataBits = 8;
    line.controlFlags = zqv::kControlFlagsAtLoad;
    context->portHandle = zqv::OpenLine(line);
    ASSERT_NE(context->portHandle, nullptr);
    zqv::SetReadTimeout(context->portHandle, kShortTimeout);

    pty_.Send("stale\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(zqv::SendFrame(context.get(), "*INEC 07FF3\r", 0), 0);
    EXPECT_EQ(pty_.Take(12), "*INEC 07FF3\r");
    pty_.Send("0\n0030\r");
    auto buffer = std::make_unique<char[]>(zqv::kResponseBufferSize);
    ASSERT_EQ(zqv::ReceiveFrame(context.get(), buffer.get(), 0), 0);
    EXPECT_STREQ(buffer.get(), "00030\r");

    // Silent station: the read-character failure.
    EXPECT_EQ(zqv::ReceiveFrame(context.get(), buffer.get(), 0), 2);
    EXPECT_EQ(QelSim_LogLineCount(), 1);
    EXPECT_EQ(zqv::ClosePort(context->portHandle), 0);
}

}  // namespace
