// Checks of the files a commissioning engineer writes, without a station:
// the driver's initialisation file (as the driver reads it: lines it ignores
// or refuses, where its reading stops) and the simulator's station files
// (what the driver cannot use). Used when the tool loads them and by
// "zqvomc lint".
#pragma once

#include <string>
#include <vector>

namespace omcsim {
class ConfigError;
}

namespace zqvomc {

struct Finding {
    int line = 0;  // 1-based; 0: the file as a whole
    std::string message;
};

// What the driver would make of an initialisation file's text.
std::vector<Finding> LintInitFile(const std::string& text);
// A station file: what omc-sim refuses (one finding, the first error) and
// what the driver cannot use (addresses over 999, missing buffers, passwords
// the driver cannot send).
std::vector<Finding> LintStationFile(const std::string& text);
// The finding of a station file that omc-sim refuses: its line, and its
// message (escaped) without the line again.
Finding StationFileFinding(const omcsim::ConfigError& error);
// Whether a file's text reads as an initialisation file rather than a
// station file (by its keys).
bool LooksLikeInitFile(const std::string& name, const std::string& text);

// "FILE:LINE: message" (a file name with control characters escaped).
std::string ShowFinding(const std::string& file, const Finding& finding);

}  // namespace zqvomc
