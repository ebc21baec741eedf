#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "zone.h"
#include "text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace zqvomc {

namespace {

std::atomic<void (*)(int)> gOnStop{nullptr};
bool gOutTerminal = false;
bool gErrTerminal = false;
// What the console had before, given back at exit: the console outlives the
// tool, and the next program in it expects its own settings.
UINT gOldCodePage = 0;
struct SavedMode {
    HANDLE handle = nullptr;
    DWORD mode = 0;
};
SavedMode gOldModes[2];

// A console that takes the escape sequences (Windows 10 and later); false
// for a file, a pipe or an older console, which then get plain lines.
bool EscapeConsole(DWORD which, SavedMode& saved) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !::GetConsoleMode(handle, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    saved = {handle, mode};
    return true;
}

void RestoreConsole() {
    for (const SavedMode& saved : gOldModes) {
        if (saved.handle != nullptr) ::SetConsoleMode(saved.handle, saved.mode);
    }
    if (gOldCodePage != 0) ::SetConsoleOutputCP(gOldCodePage);
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    void (*onStop)(int) = gOnStop.load();
    if (onStop == nullptr) return FALSE;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            onStop(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The process ends when this returns: a moment to end the poll.
            onStop(SIGTERM);
            ::Sleep(1000);
            return TRUE;
        default:
            return FALSE;
    }
}

void (*gCleanup)() = nullptr;

// Registered before the stop watcher, so called after it: Ctrl-C, a closed
// console, a log-off or a shutdown that nothing else takes clears the
// working folder; the system then ends the process as it would have.
BOOL WINAPI OnEndingControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (gCleanup != nullptr) gCleanup();
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

bool HasPseudoTerminals() { return false; }

std::string NoPseudoTerminalMessage(const std::string& feature) {
    if (feature == "--trace")
        return "--trace needs a pseudo-terminal, which Windows lacks: use -vvv for the driver's log of every "
               "exchange, or run omc-sim.exe on a COM port";
    return feature + " needs a pseudo-terminal, which Windows lacks: use --modem for the simulated station "
                     "in-process, or omc-sim.exe --port COMn with --port on the other end of a null-modem pair";
}

void PrepareConsole() {
    // Text is UTF-8 (the banner's box characters); the console shows it so.
    const UINT codePage = ::GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) gOldCodePage = codePage;
    gOutTerminal = EscapeConsole(STD_OUTPUT_HANDLE, gOldModes[0]);
    gErrTerminal = EscapeConsole(STD_ERROR_HANDLE, gOldModes[1]);
    std::atexit(RestoreConsole);
}

bool StdoutIsTerminal() { return gOutTerminal; }

bool StderrIsTerminal() { return gErrTerminal; }

std::string MakeWorkFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) throw FailedError("no temporary folder: " + error.message());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "zqvomc-%08x", static_cast<unsigned>(random()));
        const fs::path folder = base / name;
        // create_directory is false when the name exists: try another.
        if (fs::create_directory(folder, error)) return folder.string();
        if (error) throw FailedError("cannot make a working folder in " + base.string() + ": " + error.message());
    }
    throw FailedError("cannot make a working folder in " + base.string());
}

int HoldLine(const std::string&) { return -1; }

void ClearExclusive(int) {}

void ReleaseLine(int) {}

void WatchStopRequests(void (*onStop)(int)) {
    gOnStop = onStop;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void UnwatchStopRequests() {
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    gOnStop = nullptr;
}

bool LockForProcess(const std::string& path) {
    // No sharing: a second opener is refused until this process ends.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return false;
    throw FailedError("cannot make the lock file " + path + " (error " + FormatInt(static_cast<long long>(error)) + ")");
}

std::string DefaultHistoryStatePath() {
    namespace fs = std::filesystem;
    const char* appData = std::getenv("APPDATA");
    if (appData == nullptr || *appData == '\0') return "zqvomc-history.state";
    return (fs::path(appData) / "zqvomc" / "zqvomc-history.state").string();
}

void WatchEndingSignals(void (*cleanup)()) {
    // Windows has no SIGPIPE: a write to a closed pipe fails, and the tool
    // reports it.
    gCleanup = cleanup;
    ::SetConsoleCtrlHandler(OnEndingControl, TRUE);
}

bool SyncStdoutFile(std::string* why) {
    const int fd = ::_fileno(stdout);
    struct _stat64 info {};
    if (fd >= 0 && ::_fstat64(fd, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG && ::_commit(fd) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<SerialPortEntry> SerialPorts() {
    // COM1 to COM256, the names a serial port takes: those the system maps
    // to a device (a port that was unplugged has none).
    std::vector<SerialPortEntry> ports;
    for (int number = 1; number <= 256; ++number) {
        const std::string name = "COM" + std::to_string(number);
        char target[1024] = {};
        if (::QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) continue;
        ports.push_back({name, name, std::string("device ") + target});
    }
    return ports;
}

std::string NoSerialPortsText() {
    return "no serial ports found (a USB adapter appears as a COM port, e.g. COM3, when plugged in; the Device "
           "Manager shows it under Ports (COM & LPT))\n";
}

// The C runtime's TZ: a name of three letters, then the offset west of
// Greenwich.
std::string FixedOffsetZone(bool east, int hours, int minutes) {
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", east ? '-' : '+', hours, minutes);
    return text;
}

std::string NamedZone(const std::string& zone) {
    (void)zone;
    throw ZoneError("zone names need the zone database, which Windows lacks; give UTC+HH[:MM] (the station's "
                    "offset, without daylight saving time)");
}

void SetProcessTimeZone(const std::string& tz) {
    const std::string assignment = "TZ=" + tz;
    ::_putenv(assignment.c_str());
    ::_tzset();
}

}  // namespace zqvomc
