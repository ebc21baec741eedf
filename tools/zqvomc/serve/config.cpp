/*
 * Turns a TOML config text into a Config and collects every problem as a ConfigIssue with its
 * source line, instead of stopping at the first one. LoadConfig reads the file within a size
 * bound, passes the text to ParseConfig, and sorts the issues by line. ParseConfig checks the
 * top-level keys and fills the root fields. It then hands off to ReadBroker, ReadHttp, the [store]
 * block and ReadLines, which calls ReadLine for each line and ReadStation for each station. All of
 * them share one Reader that type-checks values and records issues. InitFileText,
 * HistoryCandidates and AlarmCandidates derive driver text and gate address lists from a read
 * config or a station number.
 */
#include "config.h"

#include <toml++/toml.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "gates.h"
#include "safe_file.h"
#include "text.h"
#include "zone.h"

namespace zqvomc::serve {

namespace {

// The config and the secret files it names are read within a bound: a device
// such as /dev/zero is refused instead of read until memory runs out.
constexpr std::size_t kConfigFileMax = 4 * 1024 * 1024;
// Only the first line of a secret file is used, so a small bound is enough.
constexpr std::size_t kSecretFileMax = 64 * 1024;

// The first line of a password or token file, trimmed; false when the file
// cannot be read or is not a regular file of a sane size.
bool ReadSecretFile(const std::string& path, std::string* secret) {
    std::string text;
    try {
        // Any exception from the bounded read becomes false, so the caller can report the failure
        // in its own words.
        text = ReadBoundedFile(path, kSecretFileMax, "secret file");
    } catch (const std::exception&) {
        return false;
    }
    // An empty file counts as unreadable, so it never replaces the secret with nothing.
    if (text.empty()) return false;
    *secret = Trim(std::string_view(text).substr(0, text.find('\n')));
    return true;
}

// Wraps the shared issues vector. Each typed getter leaves *out untouched when the key is absent.
// When the value has the wrong kind or is out of range, it reports an issue and still leaves *out
// as it was, so the field keeps its default or earlier value.
class Reader {
public:
    Reader(std::string path, std::vector<ConfigIssue>* issues) : path_(std::move(path)), issues_(issues) {}

    void Issue(const toml::node* node, const std::string& message) {
        const int line = node != nullptr ? static_cast<int>(node->source().begin.line) : 0;
        issues_->push_back({line, message});
    }
    void Issue(int line, const std::string& message) { issues_->push_back({line, message}); }

    // Every key of `table` must be one of `known`.
    void Keys(const toml::table& table, std::initializer_list<const char*> known, const std::string& where) {
        for (const auto& [key, node] : table) {
            bool ok = false;
            // Keys are matched exactly. A typo such as "baudrate" inside a line gives: unknown key
            // "baudrate" in a line.
            for (const char* k : known) ok = ok || key.str() == k;
            if (!ok) Issue(&node, "unknown key \"" + std::string(key.str()) + "\"" + (where.empty() ? "" : " in " + where));
        }
    }

    void String(const toml::table& t, const char* key, std::string* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return;
        // The is_string check means only a real TOML string is taken, not a value that could
        // merely be read as one.
        if (const auto v = n->value<std::string>(); v && n->is_string()) {
            *out = *v;
        } else {
            Issue(n, std::string(key) + " must be a text in double quotes");
        }
    }
    template <typename T>
    void Integer(const toml::table& t, const char* key, T* out, long long min, long long max) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return;
        const auto v = n->value<int64_t>();
        // Only an integer node passes, and both bounds are inclusive. For example, timeout = 0
        // against 1..60 is reported, and the line keeps its timeout of 2. The cast below is safe
        // only because T can hold min..max.
        if (!n->is_integer() || !v || *v < min || *v > max) {
            Issue(n, std::string(key) + " must be a whole number " + FormatInt(min) + ".." + FormatInt(max));
            return;
        }
        *out = static_cast<T>(*v);
    }
    void Seconds(const toml::table& t, const char* key, double* out, bool zeroOk) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return;
        const auto v = n->value<double>();
        // Both integers and floats are accepted. The lower bound is 0.1, or 0 when zeroOk allows 0
        // as "off", and the upper bound is 604800 seconds (7 days).
        if (!(n->is_integer() || n->is_floating_point()) || !v || *v < (zeroOk ? 0.0 : 0.1) || *v > 86400 * 7) {
            Issue(n, std::string(key) + " must be a number of seconds " + (zeroOk ? "(0: off) " : "") +
                         "from 0.1 to 604800");
            return;
        }
        *out = *v;
    }
    void Bool(const toml::table& t, const char* key, bool* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return;
        // Only a TOML boolean passes; 1 or "yes" is reported.
        if (!n->is_boolean()) {
            Issue(n, std::string(key) + " must be true or false");
            return;
        }
        *out = *n->value<bool>();
    }
    std::vector<std::string> Strings(const toml::table& t, const char* key) {
        // An absent key gives an empty list. An element that is not a string is reported and
        // skipped, and the other elements are kept.
        std::vector<std::string> out;
        const toml::node* n = t.get(key);
        if (n == nullptr) return out;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            Issue(n, std::string(key) + " must be a list of texts");
            return out;
        }
        for (const toml::node& e : *a) {
            if (!e.is_string()) {
                Issue(&e, std::string(key) + " must be a list of texts");
                continue;
            }
            out.push_back(*e.value<std::string>());
        }
        return out;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<ConfigIssue>* issues_;
};

bool ValidPassword(const std::string& password) {
    // An empty password passes and means the station has none. Otherwise it must be up to 6 ASCII
    // letters and digits: "ab12" passes, "abc-12" does not.
    if (password.size() > 6) return false;
    for (const char c : password) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

bool ValidName(const std::string& name) {
    // An empty name fails, so a missing site or line name is reported by this check.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    }
    return true;
}

// A station's "gates": a list of { address = "...", interval = N, type = "..." }.
void ReadPolledGates(Reader& r, const toml::node& g, double valueInterval, StationConfig* s) {
    const toml::array* a = g.as_array();
    // When the value is not a list, the loop condition stops it from running at all.
    if (a == nullptr) r.Issue(&g, "gates must be a list of { address = \"...\", interval = N }");
    for (std::size_t i = 0; a != nullptr && i < a->size(); ++i) {
        const toml::node& e = *a->get(i);
        const toml::table* gt = e.as_table();
        if (gt == nullptr) {
            r.Issue(&e, "gates must be a list of { address = \"...\", interval = N }");
            continue;
        }
        r.Keys(*gt, {"address", "interval", "type"}, "a gate");
        PolledGate pg;
        // The station's value_interval is the default, and the gate's own interval overrides it.
        pg.interval = valueInterval;
        r.String(*gt, "address", &pg.address);
        r.Seconds(*gt, "interval", &pg.interval, false);
        std::string type;
        r.String(*gt, "type", &type);
        // Without a type, the type is derived from the address. Either lookup may come back empty,
        // and then the gate is rejected below.
        const auto dataType = type.empty() ? DefaultDataType(pg.address) : DataTypeFromName(type);
        // Only gates with an address and a known type are polled; a rejected gate is dropped.
        if (pg.address.empty() || !dataType) {
            r.Issue(&e, "gate \"" + pg.address + "\": not an address (or type) the tool knows");
            continue;
        }
        pg.dataType = *dataType;
        s->gates.push_back(pg);
    }
}

// A station's "writable": a list of addresses, each either a text or
// { gate = "...", min = N, max = N } (a bound may be left out).
void ReadWritable(Reader& r, const toml::node& w, StationConfig* s) {
    const char* form = "writable must be a list of gates: \"C012A3H\" or { gate = \"C012A3H\", min = 0, max = 100 }";
    const toml::array* a = w.as_array();
    if (a == nullptr) r.Issue(&w, form);
    for (std::size_t i = 0; a != nullptr && i < a->size(); ++i) {
        const toml::node& e = *a->get(i);
        WriteLimit limit;
        // The plain text form carries no bounds.
        if (e.is_string()) {
            limit.address = *e.value<std::string>();
        } else if (const toml::table* gt = e.as_table()) {
            r.Keys(*gt, {"gate", "min", "max"}, "a writable gate");
            r.String(*gt, "gate", &limit.address);
            for (const char* key : {"min", "max"}) {
                const toml::node* n = gt->get(key);
                if (n == nullptr) continue;
                const auto v = n->value<double>();
                // Each bound must be a finite number. A rejected bound stays unset and the gate is
                // still taken.
                if (!(n->is_integer() || n->is_floating_point()) || !v || !std::isfinite(*v)) {
                    r.Issue(n, std::string(key) + " must be a number");
                    continue;
                }
                (std::string_view(key) == "min" ? limit.min : limit.max) = *v;
            }
            if (limit.min && limit.max && *limit.min > *limit.max) r.Issue(&e, "writable: min is above max");
        } else {
            r.Issue(&e, form);
            continue;
        }
        // This also rejects a table that gave no gate, because its address is then empty.
        if (!DefaultDataType(limit.address)) {
            r.Issue(&e, "writable: \"" + limit.address + "\" is not a gate address");
            continue;
        }
        // Every accepted address is writable. Only an address with at least one bound also goes
        // into writeLimits: {gate = "X", max = 100} lands in both lists, while "X" alone lands
        // only in writable.
        s->writable.push_back(limit.address);
        if (limit.min || limit.max) s->writeLimits.push_back(limit);
    }
}

void ReadStation(Reader& r, const toml::table& t, const LineConfig& line, StationConfig* s) {
    r.Keys(t, {"number", "password", "values", "value_interval", "alarm_interval", "clock_interval", "history",
               "history_interval", "gates", "writable", "history_gates", "simulator"},
           "a station");
    // -1 marks "no valid number". The station is then returned half-read, and ReadLine leaves it
    // out of the duplicate check.
    s->number = -1;
    r.Integer(t, "number", &s->number, 0, 999);
    if (t.get("number") == nullptr) r.Issue(&t, "a station needs its number (0..999)");
    if (s->number < 0) return;
    r.String(t, "password", &s->password);
    if (!ValidPassword(s->password))
        r.Issue(t.get("password"), "a station password is at most 6 letters and digits");
    r.String(t, "simulator", &s->simulator);
    if (!s->simulator.empty() && !line.modem)
        r.Issue(t.get("simulator"), "a station of its own simulator needs a modem line (a serial line has one simulator)");
    // The three-digit station number used in every derived address; station 12 gives "012".
    const std::string nnn = ZeroPadded(s->number, 3);

    // Defaults: values every 60 s, alarm scans and clock checks off, history every 900 s.
    double valueInterval = 60, alarmInterval = 0, clockInterval = 0, historyInterval = 900;
    r.Seconds(t, "value_interval", &valueInterval, false);
    r.Seconds(t, "alarm_interval", &alarmInterval, true);
    r.Seconds(t, "clock_interval", &clockInterval, true);
    r.Seconds(t, "history_interval", &historyInterval, false);
    for (const std::string& channel : r.Strings(t, "values")) {
        // Station 12 with channel "A1" gives "V012A1", a real value polled every value_interval.
        const std::string address = "V" + nnn + channel;
        if (channel.empty() || channel.size() > 4 || !DefaultDataType(address)) {
            r.Issue(t.get("values"), "\"" + channel + "\" is not a channel name (A1, D7)");
            continue;
        }
        s->gates.push_back({address, ZQV_TYPE_REAL, valueInterval});
    }
    // With alarm_interval set, station 12 gets the command gate "!A012"; with clock_interval set,
    // it gets the text gate "T012".
    if (alarmInterval > 0) s->gates.push_back({"!A" + nnn, ZQV_TYPE_COMMAND, alarmInterval});
    if (clockInterval > 0) s->gates.push_back({"T" + nnn, ZQV_TYPE_TEXT, clockInterval});
    if (const toml::node* h = t.get("history")) {
        if (const toml::array* a = h->as_array()) {
            for (const toml::node& e : *a) {
                const auto b = e.value<int64_t>();
                // Buffers are 1 to 4. For station 12, history = [1, 2] adds "!H012B1" and
                // "!H012B2", each polled every history_interval.
                if (!e.is_integer() || !b || *b < 1 || *b > 4) {
                    r.Issue(&e, "history buffers are 1, 2, 3 or 4");
                    continue;
                }
                s->gates.push_back({"!H" + nnn + "B" + FormatInt(*b), ZQV_TYPE_COMMAND, historyInterval});
            }
        } else {
            r.Issue(h, "history must be a list of buffers, e.g. [1, 2]");
        }
    }
    // Explicit gates come after the derived ones and default to the same value_interval.
    if (const toml::node* g = t.get("gates")) ReadPolledGates(r, *g, valueInterval, s);
    if (const toml::node* w = t.get("writable")) ReadWritable(r, *w, s);
    s->historyGates = r.Strings(t, "history_gates");
}

void ReadLine(Reader& r, const toml::table& t, LineConfig* line) {
    r.Keys(t, {"name", "port", "modem", "baud", "data_bits", "parity", "stop_bits", "timeout", "ifg", "simulator",
               "modem_linger", "station"},
           "a line");
    // The line's position in the file, kept for issues raised later across lines (the modem number
    // check).
    line->line = static_cast<int>(t.source().begin.line);
    r.String(t, "name", &line->name);
    r.String(t, "port", &line->port);
    r.Bool(t, "modem", &line->modem);
    r.Integer(t, "baud", &line->baud, 50, 57600);  // the driver takes 16 bits
    // The rates a serial port is set to; any other would never open.
    static constexpr uint32_t kRates[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600,
                                          19200, 38400, 57600};
    // This runs on whatever baud now holds. An absent or out-of-range baud leaves the default
    // 9600, which is in the list.
    if (std::find(std::begin(kRates), std::end(kRates), line->baud) == std::end(kRates)) {
        r.Issue(t.get("baud"), "baud must be a standard rate: 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, "
                               "4800, 9600, 19200, 38400 or 57600");
    }
    r.Integer(t, "data_bits", &line->dataBits, 5, 8);
    r.String(t, "parity", &line->parity);
    r.String(t, "stop_bits", &line->stopBits);
    r.Integer(t, "timeout", &line->timeout, 1, 60);
    r.Integer(t, "ifg", &line->ifg, 50, 1000);
    r.Integer(t, "modem_linger", &line->modemLinger, 0, 86400);
    // The value is still stored on a non-modem line; only the issue marks it.
    if (t.get("modem_linger") != nullptr && !line->modem)
        r.Issue(t.get("modem_linger"), "modem_linger is for a line with modem = true");
    r.String(t, "simulator", &line->simulator);
    if (!ValidName(line->name)) r.Issue(&t, "a line needs a name of letters, digits, '-', '_' or '.'");
    // Exactly one source is allowed: a line with both port and simulator counts 2 and is reported,
    // and a line with none counts 0 and is reported too.
    const int sources = (line->port.empty() ? 0 : 1) + (line->modem ? 1 : 0) + (line->simulator.empty() ? 0 : 1);
    if (sources != 1) r.Issue(&t, "a line has exactly one of port = \"...\", modem = true or simulator = \"...\"");
    // A longer name is a path (a stable /dev/serial/by-id/... name): the line
    // opens the device it leads to under its short name.
    if (line->port.size() > 11 && line->port[0] != '/')
        r.Issue(t.get("port"), "a port name longer than 11 characters must be a path (/dev/serial/by-id/...)");
    // A path is bounded to 4096 characters.
    if (line->port.size() > 4096) r.Issue(t.get("port"), "port: a path of at most 4096 characters");
    // Parity is compared in upper case, so "Even" is accepted, but it is stored as written.
    const std::string p = Upper(line->parity);
    if (p != "NONE" && p != "ODD" && p != "EVEN" && p != "MARK" && p != "SPACE")
        r.Issue(t.get("parity"), "parity is none, odd, even, mark or space");
    // Stop bits are matched as exact text, so "1.0" fails.
    if (line->stopBits != "1" && line->stopBits != "1.5" && line->stopBits != "2")
        r.Issue(t.get("stop_bits"), "stop_bits is \"1\", \"1.5\" or \"2\"");
    const toml::node* stations = t.get("station");
    const toml::array* a = stations != nullptr ? stations->as_array() : nullptr;
    // Without stations the line is returned unfinished, and no station checks run.
    if (a == nullptr || a->empty()) {
        r.Issue(&t, "line " + line->name + " has no [[line.station]]");
        return;
    }
    std::set<int> numbers;
    for (const toml::node& e : *a) {
        const toml::table* st = e.as_table();
        // An entry that is not a table is skipped without an issue.
        if (st == nullptr) continue;
        StationConfig s;
        ReadStation(r, *st, *line, &s);
        // A duplicate number is reported, but both stations are still kept.
        if (s.number >= 0 && !numbers.insert(s.number).second)
            r.Issue(st, "station " + FormatInt(s.number) + " stands twice on line " + line->name);
        line->stations.push_back(std::move(s));
    }
    // A simulator line must end up with exactly one station, counting stations with issues.
    if (!line->simulator.empty() && line->stations.size() != 1)
        r.Issue(&t, "a simulator line serves one station");
}

}  // namespace

namespace {

// A secret read from the file that `key` names, if it names one: its first
// line replaces *secret; an issue when the file cannot be read.
void ReadSecret(Reader& r, const toml::table& table, const char* key, const std::string& message, std::string* secret) {
    std::string file;
    r.String(table, key, &file);
    // An absent or empty key leaves the secret as it is, for example the inline password. Because
    // this runs after the inline key is read, a file wins over it.
    if (file.empty()) return;
    // On failure, *secret is not touched.
    if (!ReadSecretFile(file, secret)) {
        r.Issue(table.get(key), message);
        return;
    }
    // A secret others may read is no secret: refused, with the mode to set.
    struct stat info {};
    // The 0007 bits are the others' read, write and run permissions. When stat fails, the check is
    // skipped.
    if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 0007) != 0) {
        char mode[8];
        // For example, mode 0644 is shown as "0644". The secret is then cleared, so the readable
        // file is never used.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        r.Issue(table.get(key), std::string(key) + " " + file + " may be read by others (mode " + mode +
                                    "): chmod 600 it (or 640 for a group of its own)");
        secret->clear();
    }
}

// [broker]
void ReadBroker(Reader& r, const toml::table& bt, BrokerConfig& br) {
    r.Keys(bt, {"host", "port", "client_id", "username", "password", "password_file", "keepalive", "tls",
                 "ca_file", "cert_file", "key_file", "tls_insecure", "topic_prefix"},
           "[broker]");
    r.String(bt, "host", &br.host);
    r.Integer(bt, "port", &br.port, 1, 65535);
    r.String(bt, "client_id", &br.clientId);
    r.String(bt, "username", &br.username);
    r.String(bt, "password", &br.password);
    // Read after password, so password_file replaces it.
    ReadSecret(r, bt, "password_file", "cannot read the broker's password_file", &br.password);
    r.Integer(bt, "keepalive", &br.keepalive, 5, 3600);
    r.Bool(bt, "tls", &br.tls);
    r.String(bt, "ca_file", &br.caFile);
    r.String(bt, "cert_file", &br.certFile);
    r.String(bt, "key_file", &br.keyFile);
    r.Bool(bt, "tls_insecure", &br.tlsInsecure);
    r.String(bt, "topic_prefix", &br.topicPrefix);
    // + and # are MQTT topic wildcards, so the prefix could not be published under. An empty
    // prefix is refused too.
    if (br.topicPrefix.empty() || br.topicPrefix.find_first_of("+#") != std::string::npos)
        r.Issue(bt.get("topic_prefix"), "topic_prefix must be a topic without + or #");
    // TLS without a CA file is refused.
    if (br.tls && br.caFile.empty()) r.Issue(&bt, "tls = true needs ca_file");
}

// [http]
void ReadHttp(Reader& r, const toml::table& ht, HttpConfig& http) {
    r.Keys(ht, {"listen", "port", "token", "token_file", "writes", "hosts", "cors_origins", "max_connections"},
           "[http]");
    http.hosts = r.Strings(ht, "hosts");
    http.corsOrigins = r.Strings(ht, "cors_origins");
    r.Integer(ht, "max_connections", &http.maxConnections, 8, 4096);
    // The table's presence alone turns HTTP on, with whatever defaults the keys leave.
    http.enabled = true;
    r.String(ht, "listen", &http.listen);
    r.Integer(ht, "port", &http.port, 1, 65535);
    r.String(ht, "token", &http.token);
    // Read after token, so token_file replaces it.
    ReadSecret(r, ht, "token_file", "cannot read the http token_file", &http.token);
    r.Bool(ht, "writes", &http.writes);
    if (http.listen.empty()) r.Issue(ht.get("listen"), "listen must be an address such as \"127.0.0.1\"");
    // The length is counted in bytes of the token text.
    if (http.writes && http.token.size() < 16)
        r.Issue(&ht, "writes = true needs a token (or token_file) of at least 16 characters");
}

// [[line]]: each line, names once, the modem manager's numbers once.
void ReadLines(Reader& r, const toml::array& a, Config& config) {
    std::set<std::string> names;
    for (const toml::node& e : a) {
        const toml::table* lt = e.as_table();
        // An entry that is not a table is skipped without an issue.
        if (lt == nullptr) continue;
        LineConfig line;
        ReadLine(r, *lt, &line);
        // Empty names are left out of the duplicate check, because ReadLine already reported them.
        if (!line.name.empty() && !names.insert(line.name).second) r.Issue(lt, "line name " + line.name + " stands twice");
        config.lines.push_back(std::move(line));
    }
    if (config.lines.size() > 99) r.Issue(0, "at most 99 lines in one serve process (driver instances 1..99)");
    std::set<int> modemNumbers;
    // Stations on every modem line must have distinct numbers. Station 5 on two modem lines is
    // reported at the second line's position.
    for (const LineConfig& line : config.lines) {
        if (!line.modem) continue;
        for (const StationConfig& s : line.stations) {
            if (!modemNumbers.insert(s.number).second)
                r.Issue(line.line, "station " + FormatInt(s.number) + " is reached through the modem manager on two lines");
        }
    }
}

}  // namespace

Config ParseConfig(const std::string& text, const std::string& path, std::vector<ConfigIssue>* issues) {
    Config config;
    Reader r(path, issues);
    toml::table root;
    try {
        // A syntax error gives one issue at its line and an otherwise empty Config; nothing else
        // is checked.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        r.Issue(static_cast<int>(e.source().begin.line), std::string(e.description()));
        return config;
    }
    // An empty where leaves the " in ..." suffix off the message.
    r.Keys(root, {"site", "state", "timezone", "write_timeout", "stop_timeout", "broker", "http", "store", "line"}, "");
    r.Integer(root, "write_timeout", &config.writeTimeout, 1, 3600);
    r.Integer(root, "stop_timeout", &config.stopTimeout, 1, 3600);
    r.String(root, "site", &config.site);
    r.String(root, "state", &config.state);
    r.String(root, "timezone", &config.timezone);
    // Only an explicit timezone is normalised. On a ZoneError it is cleared, so the process's own
    // zone applies.
    if (root.get("timezone") != nullptr) {
        // One spelling of a zone for the command line and the config; the
        // TZ text it gives is what the store remembers.
        try {
            config.timezone = StationZone(config.timezone);
        } catch (const ZoneError& e) {
            r.Issue(root.get("timezone"), "timezone " + Escape(config.timezone) + ": " + e.what());
            config.timezone.clear();
        }
    }
    // site is checked even when absent, so a config without a site is reported.
    if (!ValidName(config.site)) r.Issue(root.get("site"), "site must be a name of letters, digits, '-', '_' or '.' (it goes into the topics)");
    if (const toml::node* b = root.get("broker")) {
        if (const toml::table* bt = b->as_table()) {
            ReadBroker(r, *bt, config.broker);
        } else {
            r.Issue(b, "broker must be a table [broker]");
        }
    }
    // Filled in after [broker] is read, so an explicit client_id wins. It uses the site as read,
    // even when the site failed its check.
    if (config.broker.clientId.empty()) config.broker.clientId = "zqvomc-" + config.site;
    if (const toml::node* h = root.get("http")) {
        if (const toml::table* ht = h->as_table()) {
            config.http.enabled = true;
            ReadHttp(r, *ht, config.http);
        } else {
            r.Issue(h, "http must be a table [http]");
        }
    }
    if (const toml::node* st = root.get("store")) {
        if (const toml::table* t = st->as_table()) {
            r.Keys(*t, {"live_days", "history_days", "min_free_mb"}, "[store]");
            r.Integer(*t, "live_days", &config.store.liveDays, 0, 36500);
            r.Integer(*t, "history_days", &config.store.historyDays, 0, 36500);
            // The upper bound is 1 << 30 megabytes.
            r.Integer(*t, "min_free_mb", &config.store.minFreeMb, 0, 1 << 30);
        } else {
            r.Issue(st, "store must be a table [store]");
        }
    }
    const toml::node* lines = root.get("line");
    const toml::array* a = lines != nullptr ? lines->as_array() : nullptr;
    if (a == nullptr || a->empty()) {
        // The Config is still returned with what was read so far, so the issue list can show every
        // problem.
        r.Issue(0, path + ": no [[line]]");
        return config;
    }
    ReadLines(r, *a, config);
    return config;
}

Config LoadConfig(const std::string& path, std::vector<ConfigIssue>* issues) {
    std::string text;
    try {
        text = ReadBoundedFile(path, kConfigFileMax, "config file");
    } catch (const std::exception& e) {
        issues->push_back({0, e.what()});
        return {};
    }
    Config config = ParseConfig(text, path, issues);
    // Issues are sorted by line. stable_sort keeps the parse order among issues on the same line,
    // and line-0 issues come first.
    std::stable_sort(issues->begin(), issues->end(),
                     [](const ConfigIssue& a, const ConfigIssue& b) { return a.line < b.line; });
    return config;
}

std::string InitFileText(const LineConfig& line) {
    // For station 7 with password "ab12" on a modem line with timeout 2 and ifg 50, the text is
    // "007PASSWORD=ab12\nMODEM\nCOMM_TIMEOUT=2\nIFG=50\n". Stations without a password get no
    // line.
    std::string text;
    for (const StationConfig& s : line.stations) {
        if (!s.password.empty()) text += ZeroPadded(s.number, 3) + "PASSWORD=" + s.password + "\n";
    }
    if (line.modem) text += "MODEM\n";
    text += "COMM_TIMEOUT=" + FormatInt(line.timeout) + "\n";
    text += "IFG=" + FormatInt(line.ifg) + "\n";
    return text;
}

std::vector<std::pair<std::string, int32_t>> HistoryCandidates(int station) {
    const std::string s = ZeroPadded(station, 3);
    std::vector<std::pair<std::string, int32_t>> out;
    // 5 letters × 10 digits, each with a "V" gate and four "H" variants, gives 250 gates. For
    // station 12 the first are "V012A0" and "H012A0MIN".
    for (const char letter : {'A', 'C', 'D', 'E', 'P'}) {
        for (char digit = '0'; digit <= '9'; ++digit) {
            const std::string channel{letter, digit};
            out.emplace_back("V" + s + channel, ZQV_TYPE_REAL);
            for (const char* suffix : {"MIN", "MAX", "SUM", "DIF"}) out.emplace_back("H" + s + channel + suffix, ZQV_TYPE_REAL);
        }
    }
    // Adds 10 "E" gates and then 26 × 10 = 260 "X" gates, so the list has 520 entries in all.
    for (char digit = '0'; digit <= '9'; ++digit) out.emplace_back("E" + s + "D" + digit, ZQV_TYPE_INT0);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        for (char digit = '0'; digit <= '9'; ++digit) out.emplace_back("X" + s + letter + digit, ZQV_TYPE_INT0);
    }
    return out;
}

std::vector<std::string> AlarmCandidates(int station) {
    const std::string s = ZeroPadded(station, 3);
    std::vector<std::string> out;
    // 50 addresses for station 12, "A012A0" through "A012P9".
    for (const char letter : {'A', 'C', 'D', 'E', 'P'}) {
        for (char digit = '0'; digit <= '9'; ++digit) out.push_back("A" + s + letter + digit);
    }
    return out;
}

}  // namespace zqvomc::serve
