// What the tool needs of the operating system beyond the driver: one
// implementation per system (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace zqvomc {

// Whether the system has pseudo-terminals, which --sim's line and the
// --trace relay are made of.
bool HasPseudoTerminals();
// The one-line usage message for `feature` where there are none: what to
// use instead.
std::string NoPseudoTerminalMessage(const std::string& feature);

// Prepares the console for the tool's output (UTF-8 text; on Windows the
// console's escape sequences where it has them). Whether standard output
// and standard error are terminals that take "\r", "\x1b[K" and "\x1b[H".
void PrepareConsole();
bool StdoutIsTerminal();
bool StderrIsTerminal();

// A new private folder under the system's temporary folder. Throws
// FailedError.
std::string MakeWorkFolder();

// Opens a pseudo-terminal the tool set up, before the driver does; -1 when
// it cannot. ClearExclusive lifts the driver's exclusive mark from it, so
// the driver may open it again; ReleaseLine closes it.
int HoldLine(const std::string& devicePath);
void ClearExclusive(int line);
void ReleaseLine(int line);

// While watched, Ctrl-C (and a request to end the process, a terminal's
// hang-up) calls `onStop`
// instead of ending the tool, from wherever the system delivers it.
void WatchStopRequests(void (*onStop)(int));
void UnwatchStopRequests();

// Takes the lock file `path` (created 0600 when missing) for as long as the
// process lives: false when another process holds it. Throws FailedError
// when it cannot be made or taken.
bool LockForProcess(const std::string& path);

// Where `history --since-last` keeps its state unless told: on Windows
// %APPDATA%\zqvomc\zqvomc-history.state (main makes the folder when used),
// elsewhere zqvomc-history.state in the current folder.
std::string DefaultHistoryStatePath();

// Until the process ends: a closed pipe is a failed write the tool reports,
// and Ctrl-C, a hang-up or a request to end the process outside the
// commands that watch for it calls `cleanup` (which must be safe in a signal
// handler) before the process ends as it would have.
void WatchEndingSignals(void (*cleanup)());

// After standard output was written and flushed: when it is a file, its
// data is made to reach the disk. False (and `why`) when that fails.
bool SyncStdoutFile(std::string* why);

// The serial ports of this computer, as `zqvomc ports` lists them.
struct SerialPortEntry {
    std::string port;      // the system's name of the device
    std::string portName;  // what to give --port
    std::string note;
};
std::vector<SerialPortEntry> SerialPorts();
// What `ports` says when there are none.
std::string NoSerialPortsText();

// A station's zone (zone.h): the TZ text for a fixed offset east of
// Greenwich, and for a zone name (throws ZoneError where the name cannot be
// used); then the process's zone, which the driver converts times in.
std::string FixedOffsetZone(bool east, int hours, int minutes);
std::string NamedZone(const std::string& zone);
void SetProcessTimeZone(const std::string& tz);

}  // namespace zqvomc
