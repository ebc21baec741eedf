// What omc-sim needs of the operating system beyond its line: waiting for
// the request to stop, and the link to its pseudo-terminal. One
// implementation per system (program_posix.cpp, program_win32.cpp).
#pragma once

#include <string>

namespace omcsim {

// Before any thread starts: the requests to stop (Ctrl-C; SIGTERM and SIGHUP,
// or the console's close on Windows) are kept for WaitForStop.
void HoldStopRequests();
// Returns once a stop was requested.
void WaitForStop();
// Whether `link` may be made: nothing is there, or a link to a
// pseudo-terminal that an earlier run left when it was killed. Anything else
// (a file of the user's) is never replaced.
bool LineLinkFree(const std::string& link);
// Makes `link` name the line `target`. An error text; empty when done.
std::string MakeLineLink(const std::string& target, const std::string& link);
// Removes `link` if it is still the link to `target` that this run made.
void RemoveLineLink(const std::string& link, const std::string& target);

}  // namespace omcsim
