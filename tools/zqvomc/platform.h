// What the tool needs of the operating system beyond the driver: one
// implementation per system (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <string>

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

// While watched, Ctrl-C (and a request to end the process) calls `onStop`
// instead of ending the tool, from wherever the system delivers it.
void WatchStopRequests(void (*onStop)(int));
void UnwatchStopRequests();

// Where `history --since-last` keeps its state unless told: on Windows
// %APPDATA%\zqvomc\zqvomc-history.state (main makes the folder when used),
// elsewhere zqvomc-history.state in the current folder.
std::string DefaultHistoryStatePath();

}  // namespace zqvomc
