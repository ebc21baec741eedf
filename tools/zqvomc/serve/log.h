// The gateway's log lines on standard error: "zqvomc serve: ..." under the
// journal, which stamps each line itself; elsewhere (a terminal, a file, a
// pipe) each line starts with its UTC time to the millisecond.
#pragma once

#include <string>

namespace zqvomc::serve {

void LogLine(const std::string& text);

}  // namespace zqvomc::serve
