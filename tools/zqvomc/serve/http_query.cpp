// Parsing of the HTTP API's query strings and times: bounded, no exceptions,
// no locale; the fuzzer runs these.
#include <algorithm>

#include "http.h"
#include "text.h"

namespace zqvomc::serve {

namespace {

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most 18 of them (no overflow).
bool ReadUnsigned(std::string_view s, int64_t* out) {
    // Eighteen digits stay below 10^18, well inside int64_t, so v * 10 + digit cannot overflow; ""
    // and "-1" fail.
    if (!AllDigits(s) || s.size() > 18) return false;
    int64_t v = 0;
    for (const char c : s) v = v * 10 + (c - '0');
    *out = v;
    return true;
}

// Days since 1970-01-01 for a Gregorian date. Years start in March so the leap day falls last, and
// an era of 400 years holds 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
// doe 135080, and 4 * 146097 + 135080 - 719468 = 0. 1970-03-01 gives 59.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and "%hh" the byte of that value, any of 256. "%4" at the end or "%zz"
// fails, and i skips past the two hex digits.
bool PercentDecode(std::string_view in, std::string* out, std::string* error) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            *out += ' ';
        } else if (c == '%') {
            const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                *error = "a '%' without two hex digits";
                return false;
            }
            *out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            *out += c;
        }
    }
    return true;
}

}  // namespace

// Accepts either whole seconds since 1970 or an RFC 3339 time, each no later than kLatest. Text
// over 40 bytes is refused before any parsing.
bool ParseTime(std::string_view text, int64_t* out) {
    constexpr int64_t kLatest = 253402300799LL;  // 9999-12-31T23:59:59Z
    if (text.empty() || text.size() > 40) return false;
    if (AllDigits(text)) {
        int64_t v = 0;
        if (!ReadUnsigned(text, &v) || v > kLatest) return false;
        *out = v;
        return true;
    }
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (text.size() < 20) return false;
    // Each field must be exactly its count of digits. The 20-byte minimum above makes every fixed
    // index read here exist.
    auto num = [&](std::size_t at, std::size_t len, int64_t* v) { return ReadUnsigned(text.substr(at, len), v); };
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!num(0, 4, &y) || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' || !num(8, 2, &d) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !num(11, 2, &h) || text[13] != ':' ||
        !num(14, 2, &mi) || text[16] != ':' || !num(17, 2, &s))
        return false;
    std::size_t i = 19;
    // A fraction of 1 to 9 digits is checked and then dropped, so the result is whole seconds.
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == start || i - start > 9) return false;
    }
    if (i >= text.size()) return false;
    int64_t offset = 0;
    if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        int64_t oh = 0, om = 0;
        // The offset must end the text, so it is the last six bytes, e.g. "+02:00"; hours may be
        // up to 23 and minutes up to 59.
        if (text.size() - i != 6 || !num(i + 1, 2, &oh) || text[i + 3] != ':' || !num(i + 4, 2, &om) || oh > 23 ||
            om > 59)
            return false;
        // Local time minus its offset gives UTC: 10:00:00+02:00 subtracts 7200 seconds and yields
        // 08:00:00Z.
        offset = (oh * 3600 + om * 60) * (text[i] == '+' ? 1 : -1);
        i += 6;
    } else {
        return false;
    }
    if (i != text.size()) return false;
    // February allows 29 here, and the leap test below rejects it in common years.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return false;
    // A leap second of 60 counts as 59. The offset can still push t outside 0..kLatest:
    // 1970-01-01T00:00:00+01:00 gives -3600 and is refused.
    const int64_t t = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + std::min<int64_t>(s, 59) - offset;
    if (t < 0 || t > kLatest) return false;
    *out = t;
    return true;
}

// Two to 16 ASCII letters, digits, '!' or '$'; case is not checked here.
bool ValidGateAddress(std::string_view address) {
    if (address.size() < 2 || address.size() > 16) return false;
    return std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '!' || c == '$';
    });
}

// Reads the three characters from the first digit as a number: "V012A1" gives 12. Fewer than three
// characters left, or a non-digit among them, gives -1.
int StationOfAddress(std::string_view address) {
    const std::size_t at = address.find_first_of("0123456789");
    if (at == std::string_view::npos || address.size() - at < 3) return -1;
    int64_t v = 0;
    if (!ReadUnsigned(address.substr(at, 3), &v)) return -1;
    return static_cast<int>(v);
}

// Splits on '&' into decoded key/value pairs, kept in their order. Empty parts ("a=1&&b=2", a
// trailing '&') are skipped, and a part without '=' gets an empty value. Duplicates are found
// after decoding, so "a=1&%61=2" fails.
bool ParseQueryString(std::string_view query, std::vector<std::pair<std::string, std::string>>* out,
                      std::string* error) {
    out->clear();
    if (query.size() > kMaxQueryLength) {
        *error = "query longer than " + FormatInt(static_cast<long long>(kMaxQueryLength)) + " bytes";
        return false;
    }
    std::size_t start = 0;
    // The <= lets the part after the last '&' be read. An empty query reads one empty part, then
    // start is 1 and the loop ends.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view part = query.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // Checked before the pair is added, so the 17th non-empty parameter fails.
        if (out->size() >= 16) {
            *error = "more than 16 parameters";
            return false;
        }
        const std::size_t eq = part.find('=');
        std::string key;
        std::string value;
        if (!PercentDecode(part.substr(0, eq), &key, error)) return false;
        if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), &value, error)) return false;
        for (const auto& [k, v] : *out) {
            if (k == key) {
                *error = "parameter " + Escape(key) + " given twice";
                return false;
            }
        }
        out->emplace_back(std::move(key), std::move(value));
    }
    return true;
}

namespace {

// Which of the history query's parameters were given.
struct Given {
    // These flags let ParseHistoryQuery tell a missing value from one that equals the default.
    bool gate = false;
    bool from = false;
    bool to = false;
};

// One parameter of a history query into `q`; false with `error` when it is
// not one or its value is bad.
bool ReadHistoryParam(const std::string& key, const std::string& value, HistoryQuery* q, Given* seen,
                      std::string* error) {
    // Repeated keys never reach here, because ParseQueryString rejects them.
    if (key == "gate") {
        if (!ValidGateAddress(value)) {
            *error = "gate must be a gate address (letters, digits, '!' or '$', 2 to 16 of them)";
            return false;
        }
        // Stored upper-cased, so gate=v012a1 and gate=V012A1 ask for the same gate.
        q->gate = Upper(value);
        seen->gate = true;
    } else if (key == "from" || key == "to") {
        int64_t t = 0;
        if (!ParseTime(value, &t)) {
            *error = key + " must be seconds since 1970 or an RFC 3339 time (2026-12-12T10:00:00Z)";
            return false;
        }
        (key == "from" ? q->from : q->to) = t;
        (key == "from" ? seen->from : seen->to) = true;
    } else if (key == "limit") {
        int64_t v = 0;
        if (!ReadUnsigned(value, &v) || v < 1 || v > kMaxPageLimit) {
            *error = "limit must be a whole number from 1 to " + FormatInt(kMaxPageLimit);
            return false;
        }
        q->limit = static_cast<int>(v);
    } else if (key == "format") {
        if (value != "json" && value != "csv") {
            *error = "format must be json or csv";
            return false;
        }
        q->csv = value == "csv";
    } else if (key == "source") {
        if (value != "history" && value != "live") {
            *error = "source must be history or live";
            return false;
        }
        q->source = value == "live" ? Source::kLive : Source::kHistory;
    } else if (key == "cursor") {
        // "<time>-<skip>", as the previous page's "next" gave it.
        const std::size_t dash = value.find('-');
        int64_t t = 0;
        int64_t skip = 0;
        // Both halves must be plain digits: "1700000000-3" sets from to 1700000000 and skip to 3,
        // while "-3" or "1700000000-" fails. The time uses ParseTime's upper limit.
        if (dash == std::string::npos || !ReadUnsigned(std::string_view(value).substr(0, dash), &t) ||
            !ReadUnsigned(std::string_view(value).substr(dash + 1), &skip) || skip > kMaxCursorSkip ||
            t > 253402300799LL) {
            *error = "cursor must be the \"next\" of the previous page";
            return false;
        }
        q->from = t;
        q->skip = skip;
        // Marked as from so the default range start is not applied over the cursor's time.
        seen->from = true;
    } else {
        *error = "unknown parameter " + Escape(key) + " (gate, from, to, limit, cursor, format, source)";
        return false;
    }
    return true;
}

}  // namespace

// Parameters are read in order into a fresh query and then checked together; *out changes only on
// success.
bool ParseHistoryQuery(std::string_view query, int64_t now, HistoryQuery* out, std::string* error) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!ParseQueryString(query, &params, error)) return false;
    HistoryQuery q;
    Given seen;
    for (const auto& [key, value] : params) {
        if (!ReadHistoryParam(key, value, &q, &seen, error)) return false;
    }
    const bool cursor = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "cursor"; });
    const bool from = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "from"; });
    // Decided from the parameter names, because seen.from is set by either key.
    if (cursor && from) {
        *error = "give from or cursor, not both";
        return false;
    }
    if (!seen.gate) {
        *error = "gate is missing (gate=V012A1)";
        return false;
    }
    // By default, to is now (never below 0) and from is kDefaultRangeSeconds earlier, clamped at
    // 0. A given from that falls after the default to is refused below.
    if (!seen.to) q.to = std::max<int64_t>(now, 0);
    if (!seen.from) q.from = std::max<int64_t>(q.to - kDefaultRangeSeconds, 0);
    if (q.from > q.to) {
        *error = "from is later than to";
        return false;
    }
    // With a cursor, the span runs from the cursor's time to to, so an old cursor can exceed this
    // limit too.
    if (q.to - q.from > kMaxRangeSeconds) {
        *error = "from..to spans more than " + FormatInt(kMaxRangeSeconds / 86400) + " days; ask page by page";
        return false;
    }
    *out = std::move(q);
    return true;
}

}  // namespace zqvomc::serve
