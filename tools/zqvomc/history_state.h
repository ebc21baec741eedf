// The state file of "history --since-last": where the next run resumes, per
// station and history buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zqvomc {

// Where --since-last resumes: the time of the last value written and how
// many values of that second were written.
struct HistoryMark {
    int64_t time = 0;
    int64_t count = 0;
};

constexpr std::size_t kHistoryStateMax = 1 << 20;

// The file's text: comment lines ("#"), then one line per line, station
// and buffer, "012 1 TIME UTC-TIME COUNT LINE" (LINE the rest of the line:
// the port, or the simulated or modem station). Keyed "012 1 LINE".
// Files of earlier versions end after TIME, UTC-TIME (every value of that
// second was written) or COUNT: keyed "012 1", their positions serve
// whichever line asks. Throws a usage error naming `path` and the line for
// anything else.
std::map<std::string, HistoryMark> ParseHistoryState(const std::string& text, const std::string& path);
std::string HistoryStateText(const std::map<std::string, HistoryMark>& state);
// The key of a station's buffer on a line ("" for the key of earlier versions).
std::string HistoryStateKey(int station, int buffer, const std::string& line);

}  // namespace zqvomc
