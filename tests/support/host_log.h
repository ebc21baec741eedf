// Test helpers around the simulated host: its log lines and a fresh state.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qelsim.h"
#include "zqvmmsim.h"

namespace zqvtest {

// One log line from the simulated host. The defaulted equality lets a test compare a whole vector
// of lines in one expectation.
struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << "[" << line.level << "] " << line.text;
}

// Copies the host's lines in order. A line the host reports as unavailable (GetLogLine returns 0)
// is skipped.
inline std::vector<LogLine> LogLines() {
    std::vector<LogLine> lines;
    const int32_t count = QelSim_LogLineCount();
    for (int32_t i = 0; i < count; ++i) {
        char text[4096];
        int32_t level = 0;
        // Text is read through a 4096-byte buffer whose size is passed to the host.
        if (QelSim_GetLogLine(i, &level, text, sizeof text) != 0) lines.push_back({level, text});
    }
    return lines;
}

inline std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const LogLine& line : LogLines()) texts.push_back(line.text);
    return texts;
}

// Resets both simulated host services so nothing from an earlier test carries into the next one.
inline void ResetHost() {
    QelSim_Reset();
    ZqvmmSim_Reset();
}

}  // namespace zqvtest
