// The station file: reading it, the built-in station, generated history.
#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>

#include "internal.h"
#include "omcsim.h"

namespace omcsim {

namespace {

// The built-in station, parsed by DefaultStationConfig and printed by --print-default. Statements
// take effect in file order, so "seed 1" must stand above the buffers: each "generate" line draws
// its values with the seed in effect when it runs. A parse error in this text reaches the user
// under the name "built-in station".
constexpr char kDefaultStation[] = R"(# The built-in station of omc-sim.
name "NORTH 1"
address 12
password OMC26
echo off
clock-offset 0
seed 1
interval P 10
interval Q 20
interval L 30
#       name  value  status alarm scale1 scale2 int  low  high
channel A1    12.5   0      NS    0.0    100.0  2    0.0  100.0
channel A2    47.25  1      AS    0.0    100.0  2    0.0  100.0
channel A3    3.75   0      AR    0.0    10.0   1    0.0  10.0
channel D1    1      1      NR
channel D2    0      0      AR
factor S1 1.0
factor S2 2.5
factor S3 0.1
actual 1 0
actual 5 7
actual 105 1.5
buffer 1 RP 0
  title "LEVELS"
  columns A1:1 A2:3 A3:61
  log-interval 900
  generate 2000
  grow on
buffer 2 RQ 1
  columns A1:8 A2:16
  log-interval 3600
  generate 500
buffer 3 RR
  columns D1:1 D2:1
  log-interval 1800
  generate 300
buffer 4 RS
  columns D1:1 D2:1
  log-interval 7200
  generate 100
)";

// StationFileFormat returns this text, and --help prints it after the usage text; the statements
// it lists are the ones dispatched through kStatements below.
constexpr char kFormat[] = R"(Station file: one statement per line; '#' starts a comment; words are
separated by blanks; "double quotes" keep blanks inside a word.

  name "TEXT"                 station name ("*SYTE ")
  address N                   station address ("*SYTE ")
  password WORD               "*ENSY" password; without one (or "none") every
                              session may write
  echo on|off                 echo command lines until "*INEC 0" (default off)
  clock-offset SECONDS        station clock = host clock + offset
  seed N                      seed of faults and generated values
  fault-rate RATE [K,K,...]   fault on a share RATE (0..1) of the answers, of
                              the kinds K (default all): crc drop add error
                              silent lf prompt cut noprompt slow
  interval P|Q|L N            system intervals ("*SYIN")
  channel NAME VALUE [STATUS [ALARM [S1 S2 INT LOW HIGH]]]
                              a channel: actual value and status ("*ACVA"),
                              alarm state NS, NR, AS or AR ("*ALST"), scaling
                              ("*CHSC"); defaults 0, AR, 0.0 100.0 2 0.0 100.0
  factor Sn VALUE             scaling factor ("*SCFA Sn")
  actual N VALUE              actual status register ("*ACST N"): 1..100 hold
                              integers 0..65535, 101..199 reals; others read 0
  buffer N TYPE [HEADER]      history buffer N (1..4) of type RP or RQ (values)
                              or RR or RS (events); the lines below belong to
                              it up to the next "buffer":
    title "TEXT"              a header frame sent before the channel list
    columns NAME[:FLAGS] ...  channels; value-buffer flags: 1 value, 2 min,
                              4 value, 8 max, 16 sum, 32 dif (default 1)
    capacity N                records kept (default 10000)
    log-interval SECONDS      time between generated records (default 900)
    generate COUNT [yy/mm/dd hh:mm:ss]
                              COUNT generated records, the last one at the
                              latest whole interval (or starting at the time)
    record yy/mm/dd hh:mm:ss V1 V2 ...      a value record
    record yy/mm/dd hh:mm:ss CHANNEL N      an event record
    grow on|off               log a new record every interval while running
    date-first on|off         "*PRDA" starts with a date record (default on)

Station errors: Error 1 unknown command, 2 request CRC wrong, 3 bad parameter,
4 write refused (read-only session), 5 no such channel, register or buffer.
)";

// Scans the line one character at a time. Blanks, tabs and carriage returns separate words, and a
// '#' outside quotes ends the line. A quoted word runs to the next quote with no escape, so it may
// hold blanks or '#'. Example: title "A #1" # x gives {"title", "A #1"}, and "" gives an empty
// word. An unquoted word stops at '#' but not at a quote, so ab"c" stays one word.
std::vector<std::string> SplitWords(std::string_view line, int number) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            const std::size_t close = line.find('"', i + 1);
            // A quote with no closing quote on the same line fails, and the error carries the line
            // number.
            if (close == std::string_view::npos) throw ConfigError(number, "unterminated quote");
            words.emplace_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '#')
                ++end;
            words.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
    return words;
}

// Every integer statement goes through here with its own inclusive range; text that ReadInt
// rejects and values outside lo..hi both throw, naming the word.
long long Int(const std::string& word, int number, long long lo, long long hi) {
    auto value = detail::ReadInt(word);
    if (!value || *value < lo || *value > hi) throw ConfigError(number, "bad number: " + word);
    return *value;
}

// No range check here: each caller checks its own limits, as DoFaultRate does for 0..1.
double Real(const std::string& word, int number) {
    auto value = detail::ReadDouble(word);
    if (!value) throw ConfigError(number, "bad number: " + word);
    return *value;
}

// Accepts yes and no as well as on and off; any other word throws.
bool OnOff(const std::string& word, int number) {
    if (word == "on" || word == "yes") return true;
    if (word == "off" || word == "no") return false;
    throw ConfigError(number, "expected on or off: " + word);
}

// A plain name is 1 to 16 ASCII letters, digits or underscores; channel, column and event-channel
// names and passwords must all pass it.
bool PlainName(std::string_view name) {
    if (name.empty() || name.size() > 16) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The stamp is converted as local time, so the same file gives different epoch seconds under
// different time zones.
std::time_t ReadStamp(const std::string& date, const std::string& time, int number) {
    std::tm tm{};
    if (!detail::ReadDate(date, tm) || !detail::ReadTime(time, tm))
        throw ConfigError(number, "bad date or time: " + date + " " + time);
    return detail::MakeLocal(tm);
}

// Counts include the keyword as w[0]; w[0] is read for the message, so the list must not be empty.
void Expect(const std::vector<std::string>& w, std::size_t lo, std::size_t hi, int number) {
    if (w.size() < lo || w.size() > hi) throw ConfigError(number, "wrong number of words for " + w[0]);
}

// Folds two numbers into one Random seed and returns that generator's first draw; the history
// generators chain it to derive one value from several inputs.
uint64_t Mix(uint64_t a, uint64_t b) {
    Random r(a * 0x100000001B3ull ^ b);
    return r.Next();
}

}  // namespace

// Each column adds one quantity per set bit among its low six flag bits, and higher bits are
// ignored. Example, built-in buffer 1: A1:1 gives 1, A2:3 gives 2, and A3:61 (bits 1, 4, 8, 16,
// 32) gives 5, so each record holds 8 values.
std::size_t HistoryBuffer::QuantityCount() const {
    std::size_t n = 0;
    for (const auto& column : columns) n += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(column.flags & 63)));
    return n;
}

// A sine of amplitude 40 around 50 whose period is about 96 positions (96 × 0.0654 ≈ 2π), shifted
// in phase by q. Hash noise adds 0.0 to 9.9, and the sum is rounded to one decimal, so values lie
// in 10.0..99.9. Example: position 0, q 0 gives sin 0 = 0, so the value is 50 + (h % 100) / 10.
double GeneratedValue(uint64_t seed, int buffer, uint64_t position, std::size_t q) {
    const uint64_t h = Mix(Mix(seed, static_cast<uint64_t>(buffer)), position * 1000 + q);
    const double wave = 40.0 * std::sin(static_cast<double>(position % 96) * 0.0654 + static_cast<double>(q));
    const double noise = static_cast<double>(h % 100) / 10.0;
    return std::round((50.0 + wave + noise) * 10.0) / 10.0;
}

// Appends count records, step seconds apart. A buffer that already holds records continues one
// step after its last record and ignores start. The step is 60 when the interval is not positive.
void GenerateRecords(HistoryBuffer& buffer, std::size_t count, std::time_t start, uint64_t seed) {
    const std::time_t step = buffer.interval > 0 ? buffer.interval : 60;
    std::time_t t = buffer.records.empty() ? start : buffer.records.back().time + step;
    const std::size_t quantities = buffer.QuantityCount();
    // Big records are logged as whole numbers, so that a frame stays short.
    const bool whole = quantities > 300;
    buffer.records.reserve(buffer.records.size() + count);
    for (std::size_t i = 0; i < count; ++i, t += step) {
        // End() is read before the push_back, so each pass gets the next position. Values depend
        // on the position, not on the time.
        const uint64_t position = buffer.End();
        Record record;
        record.time = t;
        if (buffer.IsValueBuffer()) {
            record.values.resize(quantities);
            for (std::size_t q = 0; q < quantities; ++q) {
                const double v = GeneratedValue(seed, buffer.number, position, q);
                record.values[q] = whole ? std::round(v) : v;
            }
        } else {
            const std::size_t n = buffer.columns.size();
            // Event records cycle through the columns by position, and a buffer with no columns
            // names D1. The event value drawn below is always 0 or 1.
            record.channel = n == 0 ? "D1" : buffer.columns[static_cast<std::size_t>(position % n)].name;
            record.event = static_cast<int>(Mix(seed, position * 7 + static_cast<uint64_t>(buffer.number)) % 2);
        }
        buffer.records.push_back(std::move(record));
    }
    // Trimming happens once, after the whole batch: the oldest surplus records are dropped and
    // first moves forward by as many, so first stays the position of records[0].
    if (buffer.records.size() > buffer.capacity) {
        const std::size_t drop = buffer.records.size() - buffer.capacity;
        buffer.records.erase(buffer.records.begin(), buffer.records.begin() + static_cast<std::ptrdiff_t>(drop));
        buffer.first += drop;
    }
}

namespace {

// ---- Statements of the station file ----------------------------------------------

// What a statement works on: the station so far, the buffer whose lines
// follow (the last "buffer" statement's), and where in the file it stands.
struct Parse {
    StationConfig config;
    // Points into config.buffers. DoBuffer resets it to back() right after its push_back, and
    // nothing else adds to that vector, so the pointer stays valid.
    HistoryBuffer* buffer = nullptr;
    // Host time, used by "generate" when no start date is given.
    std::time_t now = 0;
    int number = 0;  // line number, from 1
};

using Words = std::vector<std::string>;

void DoName(const Words& w, Parse& p) {
    // The name may not contain a double quote, comma, CR or LF. An unquoted word can still carry a
    // quote, for example NOR"TH.
    if (w[1].find_first_of("\",\r\n") != std::string::npos) throw ConfigError(p.number, "bad station name");
    p.config.name = w[1];
}

// Station address, 0..99999.
void DoAddress(const Words& w, Parse& p) { p.config.address = static_cast<int>(Int(w[1], p.number, 0, 99999)); }

void DoPassword(const Words& w, Parse& p) {
    // "none", like an empty quoted word, stores an empty password. The empty check below lets it
    // through even though PlainName rejects empty names.
    p.config.password = w[1] == "none" ? "" : w[1];
    if (!PlainName(p.config.password) && !p.config.password.empty()) throw ConfigError(p.number, "bad password");
}

void DoEcho(const Words& w, Parse& p) { p.config.echo = OnOff(w[1], p.number); }

void DoClockOffset(const Words& w, Parse& p) {
    // Within 32 bits, so that a file reads alike where a long has only those.
    p.config.clockOffset = static_cast<long>(Int(w[1], p.number, -2147483647LL, 2147483647LL));
}

void DoSeed(const Words& w, Parse& p) {
    // Int reads a long long, so the seed is capped at the largest signed 64-bit value.
    p.config.seed = static_cast<uint64_t>(Int(w[1], p.number, 0, 0x7FFFFFFFFFFFFFFFLL));
}

void DoFaultRate(const Words& w, Parse& p) {
    StationConfig& config = p.config;
    config.faultRate = Real(w[1], p.number);
    if (config.faultRate < 0 || config.faultRate > 1) throw ConfigError(p.number, "fault rate must be 0..1");
    // Each fault-rate line replaces the kind list. With no list it stays empty, which the format
    // text describes as all kinds.
    config.faultKinds.clear();
    if (w.size() != 3) return;
    const std::string& kinds = w[2];
    std::size_t start = 0;
    // Splits at commas, and the <= lets the last piece through. Example "crc,drop": piece "crc",
    // start 4; piece "drop" up to size 8, start 9, loop ends. A trailing comma passes an empty
    // piece to ParseFault.
    while (start <= kinds.size()) {
        std::size_t comma = kinds.find(',', start);
        if (comma == std::string::npos) comma = kinds.size();
        try {
            config.faultKinds.push_back(static_cast<int>(ParseFault(kinds.substr(start, comma - start)).kind));
        } catch (const ConfigError& e) {
            // Rethrown so that the message carries this file's line number.
            throw ConfigError(p.number, e.what());
        }
        start = comma + 1;
    }
}

void DoInterval(const Words& w, Parse& p) {
    // The number is read before the letter is checked, so a line with both wrong reports the
    // number.
    const int value = static_cast<int>(Int(w[2], p.number, 0, 65535));
    if (w[1] == "P") p.config.intervalP = value;
    else if (w[1] == "Q") p.config.intervalQ = value;
    else if (w[1] == "L") p.config.intervalL = value;
    else throw ConfigError(p.number, "interval letter must be P, Q or L");
}

void DoChannel(const Words& w, Parse& p) {
    const int number = p.number;
    // With more than five words the channel needs exactly ten, all five scaling numbers; the
    // table's range of 3..10 lets six to nine words reach this check. Duplicate channel names are
    // not rejected.
    if (w.size() > 5 && w.size() != 10) throw ConfigError(number, "scaling needs five numbers");
    Channel c;
    if (!PlainName(w[1])) throw ConfigError(number, "bad channel name: " + w[1]);
    c.name = w[1];
    c.value = Real(w[2], number);
    if (w.size() > 3) c.status = static_cast<int>(Int(w[3], number, -32768, 65535));
    if (w.size() > 4) {
        c.alarm = w[4];
        if (c.alarm != "NS" && c.alarm != "NR" && c.alarm != "AS" && c.alarm != "AR")
            throw ConfigError(number, "alarm state must be NS, NR, AS or AR");
    }
    if (w.size() == 10) {
        c.scale1 = Real(w[5], number);
        c.scale2 = Real(w[6], number);
        c.scaleInt = static_cast<int>(Int(w[7], number, 0, 65535));
        c.low = Real(w[8], number);
        c.high = Real(w[9], number);
    }
    p.config.channels.push_back(std::move(c));
}

void DoFactor(const Words& w, Parse& p) {
    std::string_view id = w[1];
    // An S or s prefix is optional, so "S1" and "1" give the same factor; a repeated number
    // replaces the earlier value.
    if (!id.empty() && (id[0] == 'S' || id[0] == 's')) id.remove_prefix(1);
    p.config.factors[static_cast<int>(Int(std::string(id), p.number, 0, 9999))] = Real(w[2], p.number);
}

void DoActual(const Words& w, Parse& p) {
    const int n = static_cast<int>(Int(w[1], p.number, 1, 199));
    ActualStatus a;
    // Registers 1..100 take whole numbers 0..65535, stored as double; 101..199 take any real, such
    // as "actual 105 1.5". A repeated register overwrites the earlier one.
    if (n <= 100) a.value = static_cast<double>(Int(w[2], p.number, 0, 65535));
    else a.value = Real(w[2], p.number);
    p.config.actuals[n] = a;
}

void DoBuffer(const Words& w, Parse& p) {
    const int number = p.number;
    HistoryBuffer b;
    // Everything is checked before the push_back, so a bad line adds no buffer. A second buffer
    // with the same number (1..4) is refused.
    b.number = static_cast<int>(Int(w[1], number, 1, 4));
    b.type = w[2];
    if (b.type != "RP" && b.type != "RQ" && b.type != "RR" && b.type != "RS")
        throw ConfigError(number, "buffer type must be RP, RQ, RR or RS");
    if (w.size() == 4) b.headerNumber = static_cast<int>(Int(w[3], number, -32768, 65535));
    std::vector<HistoryBuffer>& buffers = p.config.buffers;
    auto same =
        std::find_if(buffers.begin(), buffers.end(), [&](const HistoryBuffer& x) { return x.number == b.number; });
    if (same != buffers.end()) throw ConfigError(number, "buffer defined twice");
    buffers.push_back(std::move(b));
    p.buffer = &buffers.back();
}

// The statements below belong to the buffer above them (Parse::buffer is set).

void DoTitle(const Words& w, Parse& p) {
    // A title may not contain CR, LF, '>' or the text "Error". Titles accumulate in file order,
    // one per line.
    if (w[1].find_first_of("\r\n>") != std::string::npos || w[1].find("Error") != std::string::npos)
        throw ConfigError(p.number, "bad title");
    p.buffer->titles.push_back(w[1]);
}

void DoColumns(const Words& w, Parse& p) {
    // A later columns line replaces the earlier one. Each word is split at its first colon, and
    // the flags after it must be 0..65535, so "A1:" fails. Flags are read before the name is
    // checked, so bad flags are reported first.
    p.buffer->columns.clear();
    for (std::size_t i = 1; i < w.size(); ++i) {
        BufferColumn column;
        const std::size_t colon = w[i].find(':');
        column.name = w[i].substr(0, colon);
        if (colon != std::string::npos)
            column.flags = static_cast<int>(Int(w[i].substr(colon + 1), p.number, 0, 65535));
        if (!PlainName(column.name)) throw ConfigError(p.number, "bad column name: " + column.name);
        p.buffer->columns.push_back(column);
    }
}

void DoCapacity(const Words& w, Parse& p) {
    // Records already generated are not trimmed here; a lower capacity takes effect at the
    // buffer's next added record.
    p.buffer->capacity = static_cast<std::size_t>(Int(w[1], p.number, 1, 10000000));
}

void DoLogInterval(const Words& w, Parse& p) {
    // Ranges from one second to 366 days. "generate" reads the interval when it runs, so
    // log-interval must come before it.
    p.buffer->interval = static_cast<int>(Int(w[1], p.number, 1, 86400 * 366));
}

void DoGrow(const Words& w, Parse& p) { p.buffer->grow = OnOff(w[1], p.number); }

void DoDateFirst(const Words& w, Parse& p) { p.buffer->dateFirst = OnOff(w[1], p.number); }

void DoGenerate(const Words& w, Parse& p) {
    // The table gives "generate" a minimum of 0 words, so the count of 2 or 4 is checked here.
    if (w.size() != 2 && w.size() != 4) throw ConfigError(p.number, "generate COUNT [yy/mm/dd hh:mm:ss]");
    const auto count = static_cast<std::size_t>(Int(w[1], p.number, 0, 10000000));
    std::time_t start = 0;
    if (w.size() == 4) {
        start = ReadStamp(w[2], w[3], p.number);
    } else {
        const std::time_t step = p.buffer->interval;
        // Without a date the last record falls on the latest whole multiple of the interval at or
        // before now. Example: interval 900, now 10000 and count 3 give last 9900 and start 8100,
        // so records at 8100, 9000 and 9900. A buffer that already holds records ignores this
        // start.
        const std::time_t last = p.now / step * step;
        start = last - static_cast<std::time_t>(count > 0 ? count - 1 : 0) * step;
    }
    GenerateRecords(*p.buffer, count, start, p.config.seed);
}

// Value records take every word after the time as a value, up to 600; the count is not compared
// with QuantityCount. Event records need exactly a channel and a number. Times are not checked for
// order.
void DoRecord(const Words& w, Parse& p) {
    HistoryBuffer& buffer = *p.buffer;
    Record record;
    record.time = ReadStamp(w[1], w[2], p.number);
    if (buffer.IsValueBuffer()) {
        for (std::size_t i = 3; i < w.size(); ++i) record.values.push_back(Real(w[i], p.number));
    } else {
        Expect(w, 5, 5, p.number);
        if (!PlainName(w[3])) throw ConfigError(p.number, "bad event channel: " + w[3]);
        record.channel = w[3];
        record.event = static_cast<int>(Int(w[4], p.number, -2147483647LL, 2147483647LL));
    }
    buffer.records.push_back(std::move(record));
    // One record is added at a time, so at most the single oldest record is dropped, with first
    // moving forward to match.
    if (buffer.records.size() > buffer.capacity) {
        buffer.records.erase(buffer.records.begin());
        ++buffer.first;
    }
}

struct Statement {
    std::string_view keyword;
    bool inBuffer;                  // only after a "buffer" statement
    std::size_t minWords;           // words with the keyword; 0: the handler checks them
    std::size_t maxWords;
    void (*handle)(const Words& w, Parse& p);
};

// Looked up linearly by the first word. Entries marked true are reported as unknown until a
// "buffer" line has been seen, and then they apply to the latest buffer. A top-level statement
// between buffer lines does not close that buffer. The columns line allows 100 names.
constexpr Statement kStatements[] = {
    {"name", false, 2, 2, DoName},
    {"address", false, 2, 2, DoAddress},
    {"password", false, 2, 2, DoPassword},
    {"echo", false, 2, 2, DoEcho},
    {"clock-offset", false, 2, 2, DoClockOffset},
    {"seed", false, 2, 2, DoSeed},
    {"fault-rate", false, 2, 3, DoFaultRate},
    {"interval", false, 3, 3, DoInterval},
    {"channel", false, 3, 10, DoChannel},
    {"factor", false, 3, 3, DoFactor},
    {"actual", false, 3, 3, DoActual},
    {"buffer", false, 3, 4, DoBuffer},
    {"title", true, 2, 2, DoTitle},
    {"columns", true, 2, 101, DoColumns},
    {"capacity", true, 2, 2, DoCapacity},
    {"log-interval", true, 2, 2, DoLogInterval},
    {"grow", true, 2, 2, DoGrow},
    {"date-first", true, 2, 2, DoDateFirst},
    {"generate", true, 0, 0, DoGenerate},
    {"record", true, 3, 603, DoRecord},
};

}  // namespace

// Reads the text line by line; the counter also counts blank and comment lines, so errors name the
// file's own line. The config builds up in file order, and any error throws ConfigError with no
// partial result.
StationConfig ParseStationConfig(std::string_view text, std::time_t now) {
    Parse p;
    p.now = now;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        ++p.number;
        const Words w = SplitWords(line, p.number);
        if (w.empty()) continue;
        const auto* statement = std::find_if(std::begin(kStatements), std::end(kStatements),
                                             [&](const Statement& s) { return s.keyword == w[0]; });
        if (statement == std::end(kStatements) || (statement->inBuffer && p.buffer == nullptr))
            throw ConfigError(p.number, "unknown statement: " + w[0]);
        // A minimum of 0 leaves the word count to the handler.
        if (statement->minWords != 0) Expect(w, statement->minWords, statement->maxWords, p.number);
        statement->handle(w, p);
    }
    return std::move(p.config);
}

const char* DefaultStationText() { return kDefaultStation; }

// Goes through the same parser, so the built-in history ends at the latest whole interval before
// now.
StationConfig DefaultStationConfig(std::time_t now) { return ParseStationConfig(kDefaultStation, now); }

const char* StationFileFormat() { return kFormat; }

}  // namespace omcsim
