/*
 * Turns a zone text into a TZ string. UTC aliases become "UTC0". "UTC±..." or "GMT±..." and the
 * angle-bracket TZ form are read as fixed offsets. Anything else goes to NamedZone. ReadOffset
 * parses one offset into Offset. AngleForm accepts only when the bracketed name and the
 * west-positive number after it agree. Every refusal is a ZoneError, and most of them quote
 * kForms.
 */
#include "zone.h"

#include <optional>

#include "platform.h"
#include "text.h"

namespace zqvomc {

namespace {

constexpr const char* kForms =
    "give UTC, UTC+HH[:MM] (east of Greenwich), <+HH>-H (the TZ form, west positive) or a name such as Europe/Berlin";

// `east` means the offset is ahead of UTC.
struct Offset {
    bool east = true;
    int hours = 0;
    int minutes = 0;
    bool operator==(const Offset&) const = default;
};

// [+-]HH[:MM] or [+-]HHMM (`compact`), or [+-]H[:MM]; up to 14 hours.
std::optional<Offset> ReadOffset(const std::string& text, bool signRequired, bool compact) {
    if (text.empty()) return std::nullopt;
    Offset o;
    std::size_t at = 0;
    if (text[0] == '+' || text[0] == '-') {
        o.east = text[0] == '+';
        at = 1;
    } else if (signRequired) {
        return std::nullopt;
    }
    const std::string rest = text.substr(at);
    if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789:") != std::string::npos) return std::nullopt;
    std::string hours = rest;
    std::string minutes = "0";
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
        hours = rest.substr(0, colon);
        minutes = rest.substr(colon + 1);
        if (minutes.size() != 2) return std::nullopt;
    } else if (compact && rest.size() == 4) {
        hours = rest.substr(0, 2);
        minutes = rest.substr(2);
    }
    const auto h = ParseInteger(hours);
    const auto m = ParseInteger(minutes);
    // The range allows up to 14 h 59 min. "+15" fails on the hours and "+1:60" fails on the
    // minutes.
    if (hours.empty() || hours.size() > 2 || !h || !m || *h > 14 || *m > 59) return std::nullopt;
    o.hours = static_cast<int>(*h);
    o.minutes = static_cast<int>(*m);
    // A zero offset is made east so that "+00" and "-0" compare equal in AngleForm.
    if (o.hours == 0 && o.minutes == 0) o.east = true;
    return o;
}

std::string Fixed(const Offset& o) {
    if (o.hours == 0 && o.minutes == 0) return "UTC0";
    return FixedOffsetZone(o.east, o.hours, o.minutes);
}

// Used only in messages. For example, east 1 h gives "UTC+01:00".
std::string Spelled(const Offset& o) {
    return std::string("UTC") + (o.east ? "+" : "-") + ZeroPadded(o.hours, 2) + ":" + ZeroPadded(o.minutes, 2);
}

// <+01>-1: the name in angle brackets, then the offset west of Greenwich.
std::string AngleForm(const std::string& zone) {
    const auto close = zone.find('>');
    if (close == std::string::npos) throw ZoneError(std::string("not a zone; ") + kForms);
    // The caller has already checked the '<'. The name inside the brackets must have a sign and
    // may be compact ("+0100"). The number after it may be unsigned.
    const auto named = ReadOffset(zone.substr(1, close - 1), true, true);
    // Anything after the offset, such as "-1<+02>,M3.5.0,M10.5.0", fails ReadOffset here and is
    // refused as not a fixed offset.
    const auto west = ReadOffset(zone.substr(close + 1), false, false);
    if (!named || !west) throw ZoneError(std::string("only a fixed offset is taken in the <...> form; ") + kForms);
    Offset number = *west;
    // The sign of the TZ number is flipped into east terms. "<+01>-1" gives east 1 h and matches
    // its name. "<+01>1" gives west 1 h and is refused. A zero offset stays east.
    number.east = !west->east || (west->hours == 0 && west->minutes == 0);
    if (!(number == *named))
        throw ZoneError("the name says " + Spelled(*named) + " but the number after it means " + Spelled(number) +
                        " (the TZ form counts west of Greenwich positive: UTC+01:00 is <+01>-1)");
    return Fixed(*named);
}

}  // namespace

std::string StationZone(const std::string& zone) {
    if (zone.empty()) throw ZoneError(std::string("no zone given; ") + kForms);
    // The length limit is checked before any parsing.
    if (zone.size() > 64) throw ZoneError(std::string("too long for a zone; ") + kForms);
    const std::string upper = Upper(zone);
    // Comparing the upper-cased text accepts "z" and "utc" as well.
    if (upper == "UTC" || upper == "GMT" || upper == "Z" || upper == "UTC0") return "UTC0";
    // Only a sign right after "UTC" or "GMT" leads here. "UTC5" falls through to NamedZone.
    if ((upper.rfind("UTC", 0) == 0 || upper.rfind("GMT", 0) == 0) && upper.size() > 3 &&
        (upper[3] == '+' || upper[3] == '-')) {
        const auto o = ReadOffset(upper.substr(3), true, false);
        if (!o) throw ZoneError("expected UTC+HH[:MM] (0..14 hours) or a zone name");
        return Fixed(*o);
    }
    // The angle form gets the original text, not the upper-cased one.
    if (zone[0] == '<') return AngleForm(zone);
    return NamedZone(zone);
}

}  // namespace zqvomc
