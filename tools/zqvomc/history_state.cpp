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
        if (Trim(line).empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string station, buffer, time, utc, count;
        fields >> station >> buffer >> time >> utc >> count;
        const auto s = ParseInteger(station);
        const auto b = ParseInteger(buffer);
        const auto t = ParseInteger(time);
        const auto n = count.empty() ? std::optional<long long>(INT32_MAX) : ParseInteger(count);
        std::string rest;
        if (!s || !b || !t || !n || *s < 0 || *s > 999 || *b < 1 || *b > 4 || *n < 0 || *t < INT32_MIN ||
            *t > INT32_MAX || (fields >> rest))
            throw UsageError("state file " + path + ":" + FormatInt(number) +
                             ": expected STATION BUFFER TIME [UTC-TIME [COUNT]]");
        state[ZeroPadded(*s, 3) + " " + FormatInt(*b)] = {*t, *n};
    }
    return state;
}

std::string HistoryStateText(const std::map<std::string, HistoryMark>& state) {
    std::string text =
        "# zqvomc history: station, buffer, time of the last value written (seconds since 1970), that time in UTC,\n"
        "# how many values of that second were written\n";
    for (const auto& [key, mark] : state) {
        text += key + " " + FormatInt(mark.time) + " " + Rfc3339Utc(static_cast<std::time_t>(mark.time)) + " " +
                FormatInt(mark.count) + "\n";
    }
    return text;
}

}  // namespace zqvomc
