#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errors.h"
#include "platform.h"

namespace zqvomc {

namespace {

struct sigaction gOldInt {};
struct sigaction gOldTerm {};

}  // namespace

bool HasPseudoTerminals() { return true; }

std::string NoPseudoTerminalMessage(const std::string& feature) { return feature + " needs a pseudo-terminal"; }

void PrepareConsole() {}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string MakeWorkFolder() {
    std::error_code ignored;
    std::string base = std::filesystem::temp_directory_path(ignored).string();
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/zqvomc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw FailedError(std::string("cannot make a working folder: ") + std::strerror(errno));
    return pattern;
}

int HoldLine(const std::string& devicePath) { return ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

void ClearExclusive(int line) {
    if (line >= 0) ::ioctl(line, TIOCNXCL);
}

void ReleaseLine(int line) {
    if (line >= 0) ::close(line);
}

void WatchStopRequests(void (*onStop)(int)) {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
}

void UnwatchStopRequests() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
}

std::string DefaultHistoryStatePath() { return "zqvomc-history.state"; }

}  // namespace zqvomc
