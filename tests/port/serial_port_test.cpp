// The serial port of the platform seam, one suite for both ports: the POSIX
// port on Linux over a pseudo-terminal, and the Win32 port under Wine over a
// pseudo-terminal mapped as a COM port (port_peer.h). The test plays the
// station on the line's other end. Every wait is bounded by short time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "link/transport.h"
#include "platform/native_port.h"
#include "platform/platform.h"
#include "port_peer.h"
#include "qelsim.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/win32_port.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kShortTimeout = 20;  // hundredths: 0.2 s
constexpr uint16_t kDtrRtsOn = 0x0201;

std::string AllByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- the system's own handles, for acting behind the port's back ----
#ifdef _WIN32
void CloseNative(intptr_t h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }
// Another object of the system, which may take the closed handle's value.
intptr_t NewNative() { return reinterpret_cast<intptr_t>(::CreateEventA(nullptr, TRUE, FALSE, nullptr)); }
bool NativeValid(intptr_t h) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) != 0;
}
// Wine's own export: the program runs under Wine, not on Windows.
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
void CloseNative(intptr_t h) { ::close(static_cast<int>(h)); }
intptr_t NewNative() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool NativeValid(intptr_t h) { return ::fcntl(static_cast<int>(h), F_GETFD) != -1; }
#endif

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_.Ready()) GTEST_SKIP() << peer_.Why();
    }
    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_EQ(zqv::ClosePort(port_), 0);
        }
    }

    int Open(uint16_t baud = 9600, uint16_t dataBits = 8, uint16_t stopBits = 0, uint16_t parity = 0,
             uint16_t controlFlags = kDtrRtsOn) {
        return zqv::OpenPort(peer_.Name().c_str(), baud, dataBits, stopBits, parity, controlFlags, &port_);
    }

    // True when a fresh open succeeds, i.e. nothing holds the device.
    bool DeviceFree() {
        zqv::PortHandle probe = nullptr;
        if (zqv::OpenPort(peer_.Name().c_str(), 9600, 8, 0, 0, kDtrRtsOn, &probe) != 0) return false;
        return zqv::ClosePort(probe) == 0;
    }

    zqvtest::PortPeer peer_;
    zqv::PortHandle port_ = nullptr;
};

TEST_F(SerialPort, EveryByteValuePassesUntranslatedBothWays) {
#ifndef _WIN32
    // Cooked settings left behind by an earlier user must not survive the open.
    termios cooked = peer_.Settings();
    cooked.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(peer_.Master(), TCSANOW, &cooked), 0);
#endif
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), zqv::kPortOpenReadTimeout);
    const std::string bytes = AllByteValues() + "\r\n\n\r";

    uint32_t written = 0;
    ASSERT_EQ(zqv::WritePort(port_, bytes.data(), bytes.size(), &written), 0);
    EXPECT_EQ(written, bytes.size());
    EXPECT_EQ(peer_.Take(bytes.size() + 16), bytes);

    peer_.Send(bytes);
    std::string got(bytes.size(), '\0');
    uint32_t count = 0;
    ASSERT_EQ(zqv::ReadPort(port_, got.data(), got.size(), &count), 0);
    EXPECT_EQ(count, bytes.size());
    EXPECT_EQ(got, bytes);
    // Nothing echoed back to the station.
    EXPECT_EQ(peer_.Take(1), "");
}

TEST_F(SerialPort, ReadFailsWhenTheStationFallsSilent) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), zqv::kPortOpenReadTimeout);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), kShortTimeout);  // unchanged: reports it
    char buffer[8] = {};
    uint32_t count = 99;
    EXPECT_EQ(zqv::ReadPort(port_, buffer, 1, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(count, 0u);

    peer_.Send("AB");
    Pause(50);
    EXPECT_EQ(zqv::ReadPort(port_, buffer, 5, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(buffer, 2), "AB");
}

#ifndef _WIN32
void IgnoreSignal(int) {}
#endif

TEST_F(SerialPort, ASignalDoesNotCutAReadShort) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals that interrupt a thread's ReadFile";
#else
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    ASSERT_EQ(Open(), 0);
    zqv::SetReadTimeout(port_, 100);  // 1 s; the byte comes long before
    const pthread_t reader = ::pthread_self();
    std::thread station([&] {
        Pause(30);
        ::pthread_kill(reader, SIGUSR1);
        Pause(30);
        peer_.Send("Z");
    });
    char c = 0;
    uint32_t count = 0;
    const int rc = zqv::ReadPort(port_, &c, 1, &count);
    station.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c, 'Z');
#endif
}

TEST_F(SerialPort, PurgeDropsPendingInputAndKeepsTheReadTimeOut) {
    ASSERT_EQ(Open(), 0);
    zqv::SetReadTimeout(port_, kShortTimeout);
    peer_.Send(std::string(1500, 's'));
    Pause(100);
    zqv::PurgeInput(port_);
    EXPECT_EQ(zqv::SetReadTimeout(port_, kShortTimeout), kShortTimeout);
    peer_.Send("X");
    char c = 0;
    uint32_t count = 0;
    ASSERT_EQ(zqv::ReadPort(port_, &c, 1, &count), 0);
    EXPECT_EQ(c, 'X');
    // Nothing pending: nothing to do.
    EXPECT_EQ(zqv::PurgeInput(port_), 0);
}

TEST_F(SerialPort, DeviceAdmitsOneOpener) {
#ifdef _WIN32
    if (UnderWine()) {
        GTEST_SKIP() << "Wine does not enforce the sharing mode of a serial device's open (Windows' serial "
                        "driver refuses a second opener itself)";
    }
#endif
    ASSERT_EQ(Open(), 0);
    zqv::PortHandle second = nullptr;
    EXPECT_EQ(zqv::OpenPort(peer_.Name().c_str(), 9600, 8, 0, 0, kDtrRtsOn, &second), zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(zqv::ClosePort(port_), 0);
    port_ = nullptr;
    EXPECT_TRUE(DeviceFree());
}

// A close that the system refuses leaves the handle with the caller, who
// closes again later. By then the system may have given the refused handle's
// value to another object: the second close must not close that one.
TEST_F(SerialPort, ACloseTheSystemRefusedIsNotRepeatedOnTheHandle) {
    ASSERT_EQ(Open(), 0);
    const intptr_t native = zqv::NativePortHandle(port_);
    CloseNative(native);  // behind the port's back: its own close now fails
    EXPECT_EQ(zqv::ClosePort(port_), zqv::PORT_IO_FAILED);
    const intptr_t other = NewNative();
    ASSERT_TRUE(NativeValid(other));
    EXPECT_EQ(zqv::ClosePort(port_), 0);
    port_ = nullptr;
    EXPECT_TRUE(NativeValid(other)) << "the second close closed another object";
    CloseNative(other);
}

TEST_F(SerialPort, ClosingGivesUpTheExclusiveMark) {
#ifdef _WIN32
    GTEST_SKIP() << "the exclusive mark (TIOCEXCL) belongs to Linux terminals; a Windows port is held by the "
                    "sharing mode of its open (DeviceAdmitsOneOpener)";
#else
    // The mark belongs to the device: a descriptor opened before sees it come and go.
    const int probe = ::open(("/dev/" + peer_.Name()).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
#endif
}

TEST_F(SerialPort, LineSettingsReachTheDevice) {
    ASSERT_EQ(Open(19200, 8, 2, 0, 0x2200), 0);
#ifdef _WIN32
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(::GetCommState(reinterpret_cast<HANDLE>(zqv::NativePortHandle(port_)), &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
#else
    const termios t = peer_.Settings();
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);  // never: output is not held while CTS is off
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
#endif
}

// RTS handshake: on Windows RTS follows the input buffer and output runs
// whatever CTS says. Linux can only hold output as well (CRTSCTS), so the
// POSIX port refuses the setting instead of changing the line's behaviour.
TEST_F(SerialPort, RtsHandshakeNeverHoldsOutput) {
#ifdef _WIN32
    DCB dcb;
    std::memset(&dcb, 0xFF, sizeof dcb);  // what the device reported
    zqv::win32::ApplyLineSettings(&dcb, 9600, 8, 0, 0, 0x1001);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    ASSERT_EQ(Open(9600, 8, 0, 0, 0x1001), 0);
#else
    EXPECT_EQ(Open(9600, 8, 0, 0, 0x1001), zqv::PORT_SETSTATE_FAILED);
    EXPECT_EQ(port_, nullptr);
    EXPECT_TRUE(DeviceFree());
#endif
}

TEST_F(SerialPort, SettingsTheDeviceCannotTakeAreRefusedAndNothingStaysOpen) {
    struct Case {
        const char* name;
        uint16_t baud, dataBits, stopBits, parity, controlFlags;
        bool posixOnly;  // settings a Windows port takes
    } const cases[] = {
        {"stop-bit code 3", 9600, 8, 3, 0, kDtrRtsOn, false},
        {"parity code 5", 9600, 8, 0, 5, kDtrRtsOn, false},
        {"9 data bits", 9600, 9, 0, 0, kDtrRtsOn, false},
        {"one and a half stop bits", 9600, 8, 1, 0, kDtrRtsOn, true},
        {"4 data bits", 9600, 4, 0, 0, kDtrRtsOn, true},
        {"baud 14400", 14400, 8, 0, 0, kDtrRtsOn, true},
        {"baud 0", 0, 8, 0, 0, kDtrRtsOn, true},
        {"DTR handshake", 9600, 8, 0, 0, 0x8000, true},
        {"RTS toggle without RS-485", 9600, 8, 0, 0, 0x2000, true},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        if (c.posixOnly) continue;  // Windows has these settings
#endif
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Open(c.baud, c.dataBits, c.stopBits, c.parity, c.controlFlags), zqv::PORT_SETSTATE_FAILED);
        EXPECT_EQ(port_, nullptr);
        if (port_ != nullptr) {
            zqv::ClosePort(port_);
            port_ = nullptr;
        }
        EXPECT_TRUE(DeviceFree());
    }
}

TEST_F(SerialPort, ParityThePseudoTerminalDropsIsRefusedNotReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "reads the pseudo-terminal's settings through its master, which a Windows process cannot reach";
#else
    // A pseudo-terminal has no wire: Linux keeps it at 8 bits without parity.
    termios probe = peer_.Settings();
    probe.c_cflag |= PARENB;
    const bool keepsParity =
        ::tcsetattr(peer_.Master(), TCSANOW, &probe) == 0 && (peer_.Settings().c_cflag & PARENB) != 0;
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
#endif
}

// The transport over the real port: one exchange as the driver makes it.
TEST_F(SerialPort, FrameExchangeOverTheLine) {
    QelSim_Reset();
    auto context = std::make_unique<zqv::DriverContext>();
    context->zqvNumber = 3;
    context->interFrameGap = 0;
    LineParams line{};
    std::snprintf(line.portName, sizeof line.portName, "%s", peer_.Name().c_str());
    line.baudRate = 9600;
    line.dataBits = 8;
    line.controlFlags = zqv::kControlFlagsAtLoad;
    context->portHandle = zqv::OpenLine(line);
    ASSERT_NE(context->portHandle, nullptr);
    zqv::SetReadTimeout(context->portHandle, kShortTimeout);

    peer_.Send("stale\r");
    Pause(100);
    ASSERT_EQ(zqv::SendFrame(context.get(), "*INEC 07FF3\r", 0), zqv::LinkResult::kOk);
    EXPECT_EQ(peer_.Take(12), "*INEC 07FF3\r");
    peer_.Send("0\n0030\r");
    auto buffer = std::make_unique<char[]>(zqv::kResponseBufferSize);
    ASSERT_EQ(zqv::ReceiveFrame(context.get(), buffer.get(), 0), zqv::LinkResult::kOk);
    EXPECT_STREQ(buffer.get(), "00030\r");

    // Silent station: the read-character failure.
    EXPECT_EQ(zqv::ReceiveFrame(context.get(), buffer.get(), 0), zqv::LinkResult::kHardFailure);
    EXPECT_EQ(QelSim_LogLineCount(), 1);
    EXPECT_EQ(zqv::ClosePort(context->portHandle), 0);
}

// ---- without a line ----

TEST(SerialPortNull, WritesSucceedAndReadsGetNothing) {
    zqv::PortHandle port = nullptr;
    // Returned before any configuration: even settings a device refuses.
    ASSERT_EQ(zqv::OpenPort("NUL", 9600, 8, 3, 0, kDtrRtsOn, &port), 0);
    zqv::PortHandle second = nullptr;
    ASSERT_EQ(zqv::OpenPort("nul", 9600, 8, 0, 0, kDtrRtsOn, &second), 0);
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

TEST(SerialPortOpen, MissingDeviceAndNoPort) {
    zqv::PortHandle port = reinterpret_cast<zqv::PortHandle>(&port);
#ifdef _WIN32
    const char* missing = "COM198";
    const char* plain = "zqvport.tmp";  // in the current folder: a port name of at most 11 characters
    std::FILE* f = std::fopen(plain, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
#else
    const char* missing = "ttyNoSuch9";
    char path[] = "/tmp/zqv_port_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const char* plain = path;
#endif
    EXPECT_EQ(zqv::OpenPort(missing, 9600, 8, 0, 0, kDtrRtsOn, &port), zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(zqv::OpenPort("", 9600, 8, 0, 0, kDtrRtsOn, &port), zqv::PORT_OPEN_FAILED);
    EXPECT_EQ(port, nullptr);
    // A plain file is no serial device: its settings cannot be read.
    EXPECT_EQ(zqv::OpenPort(plain, 9600, 8, 0, 0, kDtrRtsOn, &port), zqv::PORT_GETSTATE_FAILED);
    EXPECT_EQ(port, nullptr);
    std::remove(plain);
    // Every operation takes the null handle of a closed line and fails.
    char c = 0;
    uint32_t count = 0;
    EXPECT_EQ(zqv::ClosePort(nullptr), zqv::PORT_IO_FAILED);
    EXPECT_EQ(zqv::SetReadTimeout(nullptr, 5), 0);
    EXPECT_EQ(zqv::PurgeInput(nullptr), 1);
    EXPECT_EQ(zqv::WritePort(nullptr, "x", 1, &count), zqv::PORT_IO_FAILED);
    EXPECT_EQ(zqv::ReadPort(nullptr, &c, 1, &count), zqv::PORT_IO_FAILED);
}

}  // namespace
