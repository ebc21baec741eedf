/*
 * These helpers check and shape a write request before a line is asked to perform it.
 * WritableStation finds the station whose config permits the address, and CheckWriteLimit tests
 * the value against that station's ranges. WriteValueOfPayload turns the raw payload into value
 * text, and SteadyMs gives the clock base for deadlines.
 */
#include "write_policy.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "text.h"

namespace zqvomc::serve {

bool WriteValueOfPayload(std::string_view payload, std::string* value, std::string* error) {
    std::string text = Trim(payload);
    if (text.empty()) {
        *error = "the payload is the value, or {\"value\": ...}";
        return false;
    }
    if (text[0] == '{') {
        // Parsing without exceptions gives a discarded value for invalid JSON, and that is refused
        // just below.
        const auto j = nlohmann::json::parse(text, nullptr, false);
        // Only an object with the single key "value" is accepted, so {"value": 20, "x": 1} is
        // refused.
        if (j.is_discarded() || !j.is_object() || !j.contains("value") || j.size() != 1) {
            *error = "the payload is the value, or {\"value\": ...}";
            return false;
        }
        const auto& v = j["value"];
        // A JSON string is taken unquoted, and any other JSON value is dumped, so 20.5 becomes
        // "20.5". A payload not starting with '{' is taken as it stands.
        text = v.is_string() ? v.get<std::string>() : v.dump();
    }
    *value = text;
    return true;
}

std::string CheckWriteLimit(const StationConfig& station, std::string_view address, const std::string& value) {
    for (const WriteLimit& limit : station.writeLimits) {
        // The first limit whose upper-cased address matches decides the result. An address with no
        // matching limit falls through and is accepted.
        if (Upper(limit.address) != address) continue;
        const auto number = ParseReal(Trim(value));
        // Text that is not a number, NaN or infinity is refused, and a missing bound is open. With
        // min 0 and max 100, "150" gets "from 0 to 100".
        const bool inside = number && std::isfinite(*number) && (!limit.min || *number >= *limit.min) &&
                            (!limit.max || *number <= *limit.max);
        if (inside) return "";
        const std::string range = limit.min && limit.max ? "from " + FormatDouble(*limit.min) + " to " + FormatDouble(*limit.max)
                                  : limit.min            ? "from " + FormatDouble(*limit.min)
                                                         : "up to " + FormatDouble(*limit.max);
        return std::string(address) + " takes numbers " + range + " (see writable in the config); not written";
    }
    return "";
}

const StationConfig* WritableStation(const Config& config, std::string_view address) {
    for (const LineConfig& l : config.lines) {
        for (const StationConfig& s : l.stations) {
            for (const std::string& w : s.writable) {
                // The first station in config order that lists the address wins.
                if (Upper(w) == address) return &s;
            }
        }
    }
    return nullptr;
}

// The steady clock is used so that wall-clock changes do not move deadlines.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zqvomc::serve
