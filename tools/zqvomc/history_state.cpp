/*
 * Reads and writes the state file of --since-last. ParseHistoryState turns each data line into a
 * HistoryMark under the key HistoryStateKey builds. HistoryStateText writes a map back in key
 * order, after a two-line comment header, taking the station and buffer from the key's fixed first
 * five characters.
 */
#include "history_state.h"

#include <climits>
#include <ctime>
#include <optional>
#include <sstream>

#include "errors.h"
#include "text.h"

namespace zqvomc {

std::map<std::string, HistoryMark> ParseHistoryState(const std::string& text, const std::string& path) {
    std::map<std::string, HistoryMark> state;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank and '#' lines are skipped, but `number` still counts them, so an error names the
        // line as it stands in the file.
        if (Trim(line).empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string station, buffer, time, utc, count, where;
        fields >> station >> buffer >> time >> utc >> count;
        // `where` takes the rest of the line, the LINE field with its leading blank; it is trimmed
        // when the key is built.
        std::getline(fields, where);
        const auto s = ParseInteger(station);
        const auto b = ParseInteger(buffer);
        const auto t = ParseInteger(time);
        // A file that ends before COUNT means every value of that second was written; INT32_MAX
        // stands for that. UTC-TIME is read only to step past it.
        const auto n = count.empty() ? std::optional<long long>(INT32_MAX) : ParseInteger(count);
        // Station 0..999 and buffer 1..4 keep the key's "NNN B" prefix five characters long, which
        // HistoryStateText relies on.
        if (!s || !b || !t || !n || *s < 0 || *s > 999 || *b < 1 || *b > 4 || *n < 0 || *t < INT32_MIN ||
            *t > INT32_MAX)
            throw UsageError("state file " + path + ":" + FormatInt(number) +
                             ": expected STATION BUFFER TIME [UTC-TIME [COUNT [LINE]]]");
        // A later line with the same key replaces the earlier one.
        state[HistoryStateKey(static_cast<int>(*s), static_cast<int>(*b), Trim(where))] = {*t, *n};
    }
    return state;
}

// For example, station 12, buffer 1 and line "ttyUSB0" give "012 1 ttyUSB0"; an empty line gives
// just "012 1".
std::string HistoryStateKey(int station, int buffer, const std::string& line) {
    std::string key = ZeroPadded(station, 3) + " " + FormatInt(buffer);
    return line.empty() ? key : key + " " + line;
}

std::string HistoryStateText(const std::map<std::string, HistoryMark>& state) {
    std::string text =
        "# zqvomc history: station, buffer, time of the last value written (seconds since 1970), that time in UTC,\n"
        "# how many values of that second were written, the line (a port, or a simulated or modem station)\n";
    for (const auto& [key, mark] : state) {
        // "012 1" and the line after it.
        const std::string stationBuffer = key.substr(0, 5);
        const std::string line = key.size() > 6 ? key.substr(6) : "";
        text += stationBuffer + " " + FormatInt(mark.time) + " " + Rfc3339Utc(static_cast<std::time_t>(mark.time)) + " " +
                FormatInt(mark.count) + (line.empty() ? "" : " " + line) + "\n";
    }
    return text;
}

}  // namespace zqvomc
