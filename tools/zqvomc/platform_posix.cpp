/*
 * Implements the platform interface for Linux through POSIX calls, ioctls on tty devices and the
 * TZ variable. Signal handling keeps shared state: WatchStopRequests saves the previous handlers
 * of SIGINT, SIGTERM and SIGHUP in the gOld* actions, and UnwatchStopRequests puts them back, so
 * the two are called as a pair in that order. WatchEndingSignals stores the cleanup callback in
 * gCleanup, which OnEndingSignal runs when one of those signals ends the process. Serial ports are
 * found by scanning /dev and the /dev/serial link folders.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "errors.h"
#include "platform.h"
#include "zone.h"

namespace zqvomc {

namespace {

// Zero until WatchStopRequests fills them with the previous actions, which UnwatchStopRequests
// restores.
struct sigaction gOldInt {};
struct sigaction gOldTerm {};
struct sigaction gOldHup {};

void (*gCleanup)() = nullptr;

// Runs from a signal handler, so only write and the cleanup callback are used, not stdio.
void OnEndingSignal(int signal) {
    if (gCleanup != nullptr) gCleanup();
    // After the terminal's "^C", the shell's prompt starts on its own line.
    if (signal == SIGINT && ::isatty(STDERR_FILENO) == 1) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, "\n", 1);
    }
    // Restoring the default action and raising the signal again ends the process as that signal
    // would have, so the parent sees the signal rather than an exit code.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A ttyS device with a UART behind it (the kernel makes many without).
bool HasUart(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a modem line that is not ready.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    // The kernel reports PORT_UNKNOWN for a ttyS node with no UART behind it.
    const bool uart = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return uart;
}

}  // namespace

bool HasPseudoTerminals() { return true; }

std::string NoPseudoTerminalMessage(const std::string& feature) { return feature + " needs a pseudo-terminal"; }

void PrepareConsole() {}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string MakeWorkFolder() {
    std::error_code ignored;
    std::string base = std::filesystem::temp_directory_path(ignored).string();
    // On failure temp_directory_path sets the ignored error and returns an empty path, which falls
    // back to /tmp.
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/zqvomc-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and makes the folder with mode 0700, so the filled-in
    // pattern is the result.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw FailedError(std::string("cannot make a working folder: ") + std::strerror(errno));
    return pattern;
}

int HoldLine(const std::string& devicePath) { return ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

void ClearExclusive(int line) {
    // TIOCNXCL undoes a TIOCEXCL exclusive mode, after which further opens of the line succeed.
    if (line >= 0) ::ioctl(line, TIOCNXCL);
}

void ReleaseLine(int line) {
    if (line >= 0) ::close(line);
}

void WatchStopRequests(void (*onStop)(int)) {
    // sa_flags stays zero, so there is no SA_RESTART and blocking calls interrupted by the stop
    // signal fail with EINTR.
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
    sigaction(SIGHUP, &action, &gOldHup);
}

void UnwatchStopRequests() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
}

bool LockForProcess(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at `path`, so the lock is taken on the named file itself.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw FailedError("cannot make the lock file " + path + ": " + std::strerror(errno));
    for (;;) {
        // The descriptor is left open on success; flock's lock lasts as long as it does.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the process ends
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        throw FailedError("cannot lock " + path + ": " + std::strerror(error));
    }
}

std::string DefaultHistoryStatePath() { return "zqvomc-history.state"; }

void WatchEndingSignals(void (*cleanup)()) {
    gCleanup = cleanup;
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnEndingSignal);
}

bool SyncStdoutFile(std::string* why) {
    struct stat info {};
    // Only a regular file is synced; a pipe or terminal returns true.
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) && ::fsync(STDOUT_FILENO) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<SerialPortEntry> SerialPorts() {
    namespace fs = std::filesystem;
    // The driver keeps port names of at most 11 characters; longer ones are
    // reached through a pseudo-terminal pair.
    constexpr std::size_t kDriverNameMax = 11;
    std::vector<std::string> devices;
    std::error_code error;
    // The error_code overload yields no entries for a missing folder instead of throwing.
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        for (const char* prefix : {"ttyUSB", "ttyACM", "ttyAMA", "ttyS", "rfcomm"}) {
            // The prefix must be followed by more characters: "ttyS0" is listed, a bare "ttyS" is
            // not.
            if (name.rfind(prefix, 0) == 0 && name.size() > std::string(prefix).size()) {
                if (std::string(prefix) == "ttyS" && !HasUart(entry.path().string())) break;
                devices.push_back(entry.path().string());
                break;
            }
        }
    }
    std::sort(devices.begin(), devices.end());
    std::vector<SerialPortEntry> ports;
    // substr(5) drops "/dev/": "/dev/ttyUSB0" is given as "ttyUSB0".
    for (const std::string& device : devices) ports.push_back({device, device.substr(5), ""});
    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        std::vector<std::string> links;
        for (const auto& entry : fs::directory_iterator(folder, error)) links.push_back(entry.path().string());
        std::sort(links.begin(), links.end());
        for (const std::string& link : links) {
            const std::string target = fs::weakly_canonical(link, error).string();
            // A link's name after "/dev/" starts with "serial/by-id/" (13 characters) or
            // "serial/by-path/", so it is at least 14 characters and exceeds kDriverNameMax; every
            // link is therefore given by its full path and noted as relayed.
            ports.push_back({link, link.size() - 5 > kDriverNameMax ? link : link.substr(5),
                             "the same as " + target + (link.size() - 5 > kDriverNameMax ? "; relayed (long name)" : "")});
        }
    }
    return ports;
}

std::string NoSerialPortsText() {
    return "no serial ports found (USB adapters appear as /dev/ttyUSB0 or /dev/ttyACM0 when plugged in)\n";
}

std::string FixedOffsetZone(bool east, int hours, int minutes) {
    char text[32];
    // East of Greenwich, which TZ writes with the opposite sign.
    std::snprintf(text, sizeof text, "<%c%02d%02d>%c%02d:%02d", east ? '+' : '-', hours, minutes, east ? '-' : '+',
                  hours, minutes);
    return text;
}

std::string NamedZone(const std::string& zone) {
    // A name of the zone database, e.g. Europe/Berlin or Etc/GMT-1.
    const bool plain = !zone.empty() && zone.size() < 64 && zone[0] != '/' && zone.find("..") == std::string::npos &&
                       zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-") ==
                           std::string::npos;
    std::error_code error;
    if (plain && std::filesystem::is_regular_file("/usr/share/zoneinfo/" + zone, error)) return zone;
    throw ZoneError("unknown time zone (give UTC+HH[:MM] or a name such as Europe/Berlin)");
}

void SetProcessTimeZone(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
}

}  // namespace zqvomc
