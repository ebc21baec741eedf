// The OMC 2650 station simulator: a station model that takes the bytes a
// driver writes and produces the bytes a station answers, with no I/O of its
// own. The line runners (runner.h), the simulated modem manager and
// in-process tests all drive the same model.
//
// Wire format: a request is a command text ("*ACVA A3"), four upper-case hex
// CRC digits and a carriage return; an answer is a payload, its four CRC
// digits and a carriage return. Multi-frame answers end with an empty frame
// ("0000" and a carriage return) and the prompt ">".
//
// Station error numbers ("Error n" answers):
//   1 unknown command       2 request CRC wrong or missing
//   3 bad parameter         4 write refused (session is read-only)
//   5 no such channel, register or buffer
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace omcsim {

// ---- CRC and frames ----------------------------------------------------------

// The station's CRC: CRC-CCITT table (0x1021, MSB first); each byte enters
// at the low end of the register, the table is indexed by its high byte.
uint16_t UpdateCrc(uint8_t byte, uint16_t reg);
uint16_t Crc(std::string_view text);
// Payload, "%.4X" CRC and carriage return.
std::string Frame(std::string_view payload);
// Command text, CRC and carriage return: what a driver writes.
std::string Request(std::string_view command);

// Numbers as the station writes them, independent of the process locale:
// the shortest text that reads back to the same double. `Real` always shows
// a decimal point ("100.0"), `Compact` does not ("100").
std::string FormatReal(double value);
std::string FormatCompact(double value);

// ---- Errors --------------------------------------------------------------------

enum StationError : int {
    kErrUnknownCommand = 1,
    kErrCrc = 2,
    kErrParameter = 3,
    kErrReadOnly = 4,
    kErrNoSuchObject = 5,
};

// A station file that does not read; `line` counts from 1 (0: not from a line).
class ConfigError : public std::runtime_error {
public:
    ConfigError(int line, const std::string& message);
    int line() const noexcept { return line_; }

private:
    int line_;
};

// ---- Configuration -------------------------------------------------------------

struct Channel {
    std::string name;         // e.g. "A1", "D7": a letter and a number
    double value = 0.0;       // actual value ("*ACVA")
    int status = 0;           // status word ("*ACVA")
    std::string alarm = "AR"; // "NS", "NR", "AS" or "AR" ("*ALST")
    // Scaling ("*CHSC"): two reals, an integer, low and high limit.
    double scale1 = 0.0;
    double scale2 = 100.0;
    int scaleInt = 2;
    double low = 0.0;
    double high = 100.0;
};

// A value register of "*ACST": 1..100 hold integers, 101..199 reals.
struct ActualStatus {
    double value = 0.0;
};

// One logged record. Value buffers use `values` (all announced quantities
// of all channels, in header order); event buffers use `channel` and `event`.
struct Record {
    std::time_t time = 0;  // station clock, seconds since 1970
    std::vector<double> values;
    std::string channel;
    int event = 0;
};

struct BufferColumn {
    std::string name;  // at most 2 characters
    int flags = 1;     // value buffers: bits 1, 2, 4, 8, 16, 32 announce quantities
};

struct HistoryBuffer {
    int number = 0;                // 1..4
    std::string type = "RP";       // "RP", "RQ" (values), "RR", "RS" (events)
    int headerNumber = 0;          // the integer behind a value buffer's type
    std::vector<std::string> titles;  // frames sent before the channel list
    std::vector<BufferColumn> columns;
    std::size_t capacity = 10000;  // oldest records are overwritten beyond it
    uint64_t first = 0;            // position of records.front()
    std::vector<Record> records;
    int interval = 900;            // seconds between generated records
    bool grow = false;             // log a new record every interval while running
    bool dateFirst = true;         // "*PRDA" starts with a date record

    bool IsValueBuffer() const { return type == "RP" || type == "RQ"; }
    // Numbers in one record of a value buffer.
    std::size_t QuantityCount() const;
    uint64_t End() const { return first + records.size(); }
};

struct StationConfig {
    std::string name = "OMC 2650";
    int address = 1;
    std::string password;  // empty: no protection, writes always allowed
    bool echo = false;     // the station echoes command lines until "*INEC 0"
    std::vector<Channel> channels;
    std::map<int, double> factors;       // "*SCFA": S<n>
    std::map<int, ActualStatus> actuals;  // "*ACST": 1..199 (unlisted ones read 0)
    int intervalP = 10;
    int intervalQ = 20;
    int intervalL = 30;
    long clockOffset = 0;  // station clock = host clock + offset (seconds)
    std::vector<HistoryBuffer> buffers;
    uint64_t seed = 1;     // faults and generated values
    double faultRate = 0.0;
    std::vector<int> faultKinds;  // FaultKind values drawn by rate (empty: all)
};

// Reads a station file's text (format: StationFileFormat()). `now` is the
// station clock used for generated history without a start time.
// Throws ConfigError.
StationConfig ParseStationConfig(std::string_view text, std::time_t now);
// The built-in station as file text, and parsed.
const char* DefaultStationText();
StationConfig DefaultStationConfig(std::time_t now);
// The description of the file format (for --help).
const char* StationFileFormat();

// Appends `count` generated records to a buffer, `interval` seconds apart,
// starting one interval after the last record (or at `start` when the buffer
// is empty). Values depend only on the seed, the position and the column.
void GenerateRecords(HistoryBuffer& buffer, std::size_t count, std::time_t start, uint64_t seed);
// The value a generated record at `position` holds for quantity `q`.
double GeneratedValue(uint64_t seed, int buffer, uint64_t position, std::size_t q);

// ---- Faults --------------------------------------------------------------------

enum class FaultKind : int {
    kNone = 0,       // a clean answer (a placeholder in a script)
    kCorruptCrc,     // one frame's CRC digits are wrong
    kDropChars,      // `count` characters of one frame are lost
    kAddChars,       // `count` noise characters appear in one frame
    kErrorAnswer,    // "Error <errorNumber>" instead of the answer
    kSilent,         // no answer at all
    kLineFeeds,      // a line feed after every carriage return, and `count` more
    kPromptOnly,     // only ">"
    kCutShort,       // the answer stops after `count` frames (a single frame: half of it)
    kMissingPrompt,  // a multi-frame answer without its final ">"
    kSlow,           // every character `delayMs` late
    kCount
};

struct Fault {
    FaultKind kind = FaultKind::kNone;
    int count = 1;        // characters, line feeds or frames, as the kind says
    int frame = -1;       // frame of the answer to damage; -1: chosen at random
    int errorNumber = 9;  // kErrorAnswer
    uint32_t delayMs = 0; // kSlow
    std::string command;  // applies only to a command starting with this ("*PRDA"); empty: any
};

// "crc", "drop:2", "add:3", "error:7", "silent", "lf:1", "prompt", "cut:5",
// "noprompt", "slow:20", "none", optionally followed by "@*PRDA" (command)
// and "#3" (frame). Throws ConfigError.
Fault ParseFault(std::string_view text);
const char* FaultName(FaultKind kind);

// A small, reproducible random source (splitmix64), the same everywhere.
class Random {
public:
    explicit Random(uint64_t seed = 1) : state_(seed) {}
    uint64_t Next();
    // Uniform in [0, bound); 0 when bound is 0.
    uint64_t Below(uint64_t bound);
    double Unit();  // [0, 1)

private:
    uint64_t state_;
};

// ---- The station ---------------------------------------------------------------

// Bytes that go out after a pause: the pause (milliseconds) comes before the
// first byte of the chunk.
struct Chunk {
    std::string bytes;
    uint32_t delayMs = 0;
};

// The station model. Thread-safe: every member locks the station, so a
// runner thread may serve it while a test changes it.
class Station {
public:
    using Clock = std::function<std::time_t()>;

    explicit Station(StationConfig config);
    Station();  // the built-in station
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Feeds bytes that the driver wrote; answers go to the output queue.
    void Feed(std::string_view bytes);
    // Takes every pending output chunk (in order), or all bytes at once.
    std::vector<Chunk> TakeOutput();
    std::string TakeBytes();
    bool HasOutput() const;
    // Discards pending output and any half-received command line.
    void DiscardOutput();

    // -- clock
    void SetHostClock(Clock clock);  // default: std::time
    std::time_t Now() const;         // station clock
    long ClockOffset() const;
    void SetClockOffset(long seconds);

    // -- faults
    void QueueFault(Fault fault);
    void ClearFaults();
    void SetFaultRate(double rate, std::vector<FaultKind> kinds = {});
    void Seed(uint64_t seed);
    std::size_t PendingFaults() const;

    // -- history
    // Logs `count` new generated records in buffer b (1..4); false if none.
    bool LogRecords(int buffer, std::size_t count);
    bool AppendRecord(int buffer, Record record);
    // Logs the records of growing buffers whose time has come.
    void Tick();
    std::optional<HistoryBuffer> Buffer(int buffer) const;

    // -- state for tests
    StationConfig Config() const;  // a copy of the current state
    void Configure(const std::function<void(StationConfig&)>& change);
    bool WriteAccess() const;
    bool Echo() const;
    // Command lines received (text without CRC; a break reads "^C"); the
    // most recent ones only, after a long run.
    std::vector<std::string> Commands() const;
    std::size_t AnswerCount() const;

private:
    struct Answer {
        std::vector<std::string> frames;  // complete frames, each with its CR (or ">")
        bool multiFrame = false;
    };

    static constexpr std::size_t kRememberedCommands = 100000;
    void Remember(std::string command);
    void HandleLine(std::string line);
    Answer Execute(const std::string& command);
    Answer Single(std::string payload) const;
    Answer Error(int number) const;
    void Emit(Answer answer, const std::string& command);
    std::optional<Fault> NextFault(const std::string& command);
    void ApplyFault(const Fault& fault, Answer& answer, std::vector<Chunk>& out);

    Channel* FindChannel(std::string_view name);
    HistoryBuffer* FindBuffer(int number);
    std::time_t NowLocked() const;
    bool LogLocked(HistoryBuffer& buffer, std::size_t count);

    Answer DoTime(std::string_view args, bool date);
    Answer DoChsc(std::string_view args);
    Answer DoScfa(std::string_view args);
    Answer DoAcst(std::string_view args);
    Answer DoSyin(std::string_view args);
    Answer DoPrhe(std::string_view args);
    Answer DoGera(std::string_view args);
    Answer DoPrda(std::string_view args);

    mutable std::mutex mutex_;
    StationConfig config_;
    Clock clock_;
    std::string line_;
    bool overflow_ = false;
    bool writeAccess_ = false;
    std::vector<Chunk> output_;
    std::vector<Fault> script_;
    double faultRate_ = 0.0;
    std::vector<FaultKind> faultKinds_;
    Random random_;
    std::vector<std::string> commands_;
    std::size_t answers_ = 0;
};

}  // namespace omcsim
