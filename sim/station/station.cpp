// The station model: command lines in, answer frames out.
#include <algorithm>
#include <limits>
#include <utility>

#include "internal.h"
#include "omcsim.h"

namespace omcsim {

namespace {

// Characters past this length are not stored. They set overflow_, and at the carriage return the
// whole line is answered with a parameter error instead of being executed.
constexpr std::size_t kMaxLine = 600;  // the station's input line buffer
// Characters the add-characters fault inserts; sizeof - 1 leaves out the terminating NUL.
constexpr char kNoise[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// Splits at every comma and trims each piece, so callers may read f[0] unchecked: empty input
// gives one empty field, and "A1,,2" gives three with an empty middle.
std::vector<std::string_view> Fields(std::string_view args) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = args.find(',', start);
        // With no comma left, the length npos takes the rest of the text.
        fields.push_back(detail::Trim(args.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Write access starts granted only when there is no password. The generator is seeded from the
// configured seed, so the random fault sequence repeats for equal seeds. Configured fault kinds
// arrive as ints and are cast to FaultKind.
Station::Station(StationConfig config)
    : config_(std::move(config)), clock_([] { return std::time(nullptr); }), random_(config_.seed) {
    writeAccess_ = config_.password.empty();
    faultRate_ = config_.faultRate;
    for (int kind : config_.faultKinds) faultKinds_.push_back(static_cast<FaultKind>(kind));
}

Station::Station() : Station(DefaultStationConfig(std::time(nullptr))) {}

// ---- input ------------------------------------------------------------------------

void Station::Remember(std::string command) {
    // A station that runs for weeks keeps its recent commands only.
    if (commands_.size() >= kRememberedCommands) {
        // When full, the oldest half goes in one erase, so the list stays between half and full
        // size without shifting on every command.
        commands_.erase(commands_.begin(), commands_.begin() + kRememberedCommands / 2);
    }
    commands_.push_back(std::move(command));
}

// Runs under mutex_, as does every public accessor below. Line feeds are ignored, a break (0x03)
// discards the partial line, and a carriage return ends the line and answers it before the
// remaining bytes are read.
void Station::Feed(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (char c : bytes) {
        if (c == '\n') continue;
        if (c == '\x03') {  // break: the line typed so far is dropped
            line_.clear();
            overflow_ = false;
            Remember("^C");
            continue;
        }
        if (c == '\r') {
            std::string line;
            line.swap(line_);
            // exchange also clears the flag, so the next line starts without overflow.
            const bool overflow = std::exchange(overflow_, false);
            if (overflow) {
                Remember(line);
                Emit(Error(kErrParameter), line);
            } else {
                HandleLine(std::move(line));
            }
            continue;
        }
        // Once the buffer is full, later characters are dropped but remembered as an overflow.
        if (line_.size() < kMaxLine) line_ += c;
        else overflow_ = true;
    }
}

// A line is a command followed by four hex CRC digits, e.g. "*TIME 1A2B" splits into text "*TIME "
// and digits "1A2B". An empty line answers only the bare prompt, with no echo, no remembered
// command, no answer count and no fault.
void Station::HandleLine(std::string line) {
    if (line.empty()) {  // a bare carriage return (after a break): the prompt
        output_.push_back(Chunk{">", 0});
        return;
    }
    // The echo is queued ahead of the answer, so CRC errors are echoed too.
    if (config_.echo) output_.push_back(Chunk{line + "\r\n", 0});
    // Fewer than 5 characters cannot hold one text character plus four digits.
    if (line.size() < 5) {
        Remember(line);
        Emit(Error(kErrCrc), line);
        return;
    }
    const std::string text = line.substr(0, line.size() - 4);
    const std::string_view digits = std::string_view(line).substr(line.size() - 4);
    // The digits are checked as hex here, so ReadHex only ever sees four hex characters.
    const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
    const auto crc = hex ? detail::ReadHex(digits) : std::nullopt;
    // The command is remembered without its CRC, whether or not the CRC matches.
    Remember(text);
    if (!crc || *crc != Crc(text)) {
        Emit(Error(kErrCrc), text);
        return;
    }
    Emit(Execute(text), text);
}

// ---- commands ---------------------------------------------------------------------

Station::Answer Station::Single(std::string payload) const {
    // Wraps the payload in one Frame; single-frame answers carry no trailing prompt.
    Answer answer;
    answer.frames.push_back(Frame(payload));
    return answer;
}

Station::Answer Station::Error(int number) const { return Single("Error " + std::to_string(number)); }

// Returns the first channel whose name matches ignoring case, or nullptr.
Channel* Station::FindChannel(std::string_view name) {
    for (auto& channel : config_.channels)
        if (detail::EqualNoCase(channel.name, name)) return &channel;
    return nullptr;
}

HistoryBuffer* Station::FindBuffer(int number) {
    for (auto& buffer : config_.buffers)
        if (buffer.number == number) return &buffer;
    return nullptr;
}

// The command word is the first five characters. It must be followed by a space or nothing, and
// arguments start at index 6: "*ACVA A1" gives args "A1", "*TIME " and "*TIME" give empty args,
// and "*TIMEX" is unknown.
Station::Answer Station::Execute(const std::string& command) {
    if (command.size() < 5 || command[0] != '*') return Error(kErrUnknownCommand);
    const std::string_view word = std::string_view(command).substr(0, 5);
    if (command.size() > 5 && command[5] != ' ') return Error(kErrUnknownCommand);
    const std::string_view args = command.size() > 6 ? std::string_view(command).substr(6) : std::string_view();

    if (word == "*INEC") {
        // Only exactly "0" or "1" is accepted, untrimmed; the answer repeats the new setting.
        if (args == "0" || args == "1") {
            config_.echo = args == "1";
            return Single(std::string(args));
        }
        return Error(kErrParameter);
    }
    if (word == "*SYTE") return Single(Quoted(config_.name) + "," + std::to_string(config_.address));
    if (word == "*ENSY") {
        // A wrong password also withdraws access granted earlier; the answer is "3" with write
        // access and "1" without.
        writeAccess_ = config_.password.empty() || args == config_.password;
        return Single(writeAccess_ ? "3" : "1");
    }
    if (word == "*EXSY") {
        writeAccess_ = config_.password.empty();
        // An answer without frames makes Emit return at once: nothing is sent, counted or faulted.
        return Answer{};  // the station goes quiet
    }
    if (word == "*ALST") {
        Answer answer;
        answer.multiFrame = true;
        // One frame per channel, then an empty frame and the unframed ">" that closes every
        // multi-frame answer.
        for (const auto& channel : config_.channels) answer.frames.push_back(Frame(Quoted(channel.name) + "," + channel.alarm));
        answer.frames.push_back(Frame(""));
        answer.frames.emplace_back(">");
        return answer;
    }
    if (word == "*ACVA") {
        const Channel* channel = FindChannel(detail::Trim(args));
        if (channel == nullptr) return Error(kErrNoSuchObject);
        return Single(Quoted(channel->name) + "," + FormatReal(channel->value) + "," + std::to_string(channel->status));
    }
    if (word == "*ALRM") {
        if (detail::Trim(args) != "A") return Error(kErrParameter);
        for (auto& channel : config_.channels) {
            // Acknowledging turns NS into AS and NR into AR; any other alarm state is left alone.
            if (channel.alarm == "NS") channel.alarm = "AS";
            else if (channel.alarm == "NR") channel.alarm = "AR";
        }
        return Single("A");
    }
    if (word == "*TIME") return DoTime(args, false);
    if (word == "*DATE") return DoTime(args, true);
    if (word == "*CHSC") return DoChsc(args);
    if (word == "*SCFA") return DoScfa(args);
    if (word == "*ACST") return DoAcst(args);
    if (word == "*SYIN") return DoSyin(args);
    if (word == "*PRHE") return DoPrhe(args);
    if (word == "*GERA") return DoGera(args);
    if (word == "*PRDA") return DoPrda(args);
    return Error(kErrUnknownCommand);
}

// Station time is the host clock plus clockOffset. With arguments, the text is read into a tm that
// starts as the station's current local time. The input is checked before write access, so bad
// text gets a parameter error even when read-only. The new time is stored as an offset from the
// host, so the station clock keeps running: host 1000 and a set time of 1600 store offset 600.
Station::Answer Station::DoTime(std::string_view args, bool date) {
    const std::time_t host = clock_();
    const std::time_t now = host + config_.clockOffset;
    if (detail::Trim(args).empty()) return Single(date ? detail::DateText(now) : detail::TimeText(now));
    std::tm tm{};
    if (!detail::LocalTime(now, tm)) return Error(kErrParameter);
    if (!(date ? detail::ReadDate(args, tm) : detail::ReadTime(args, tm))) return Error(kErrParameter);
    if (!writeAccess_) return Error(kErrReadOnly);
    const std::time_t set = detail::MakeLocal(tm);
    if (set == static_cast<std::time_t>(-1)) return Error(kErrParameter);
    // The offset is a long (32 bits on Windows): a clock it cannot hold is refused.
    const std::time_t offset = set - host;
    if (offset < std::numeric_limits<long>::min() || offset > std::numeric_limits<long>::max())
        return Error(kErrParameter);
    config_.clockOffset = static_cast<long>(offset);
    return Single(date ? detail::DateText(set) : detail::TimeText(set));
}

// One field reads the channel's scaling; six fields also set it after all five values parse. Any
// other count is a parameter error. The reply always uses the stored channel name.
Station::Answer Station::DoChsc(std::string_view args) {
    const auto f = Fields(args);
    Channel* channel = FindChannel(f[0]);
    // The driver names the end it means with a trailing L or H (A3L, A3H).
    if (channel == nullptr && f[0].size() > 1 && (f[0].back() == 'L' || f[0].back() == 'H'))
        channel = FindChannel(f[0].substr(0, f[0].size() - 1));
    if (channel == nullptr) return Error(kErrNoSuchObject);
    if (f.size() == 6) {
        const auto s1 = detail::ReadDouble(f[1]);
        const auto s2 = detail::ReadDouble(f[2]);
        const auto n = detail::ReadInt(f[3]);
        const auto low = detail::ReadDouble(f[4]);
        const auto high = detail::ReadDouble(f[5]);
        if (!s1 || !s2 || !n || *n < 0 || *n > 65535 || !low || !high) return Error(kErrParameter);
        if (!writeAccess_) return Error(kErrReadOnly);
        channel->scale1 = *s1;
        channel->scale2 = *s2;
        channel->scaleInt = static_cast<int>(*n);
        channel->low = *low;
        channel->high = *high;
    } else if (f.size() != 1) {
        return Error(kErrParameter);
    }
    return Single(Quoted(channel->name) + "," + FormatReal(channel->scale1) + "," + FormatReal(channel->scale2) + "," +
                  std::to_string(channel->scaleInt) + "," + FormatReal(channel->low) + "," + FormatReal(channel->high));
}

// Reads or sets factor S<n> (either case of S). The reply always spells the id with an upper-case
// S and the number as parsed, so "s07" answers "S7".
Station::Answer Station::DoScfa(std::string_view args) {
    const auto f = Fields(args);
    std::string_view id = f[0];
    if (id.empty() || (id[0] != 'S' && id[0] != 's')) return Error(kErrParameter);
    const auto n = detail::ReadInt(id.substr(1));
    if (!n || *n < 0) return Error(kErrParameter);
    // A number beyond int names no factor (it must not wrap onto one).
    if (*n > std::numeric_limits<int>::max()) return Error(kErrNoSuchObject);
    auto it = config_.factors.find(static_cast<int>(*n));
    if (it == config_.factors.end()) return Error(kErrNoSuchObject);
    if (f.size() == 2) {
        const auto value = detail::ReadDouble(f[1]);
        if (!value) return Error(kErrParameter);
        if (!writeAccess_) return Error(kErrReadOnly);
        it->second = *value;
    } else if (f.size() != 1) {
        return Error(kErrParameter);
    }
    return Single(Quoted("S" + std::to_string(*n)) + "," + FormatReal(it->second));
}

// Registers 1 to 100 hold whole numbers from 0 to 65535, and 101 to 199 hold reals. Setting uses
// operator[], which creates a register that did not exist; reading a missing register answers 0.
// Whole values are printed truncated through long long.
Station::Answer Station::DoAcst(std::string_view args) {
    const auto f = Fields(args);
    const auto n = detail::ReadInt(f[0]);
    if (!n) return Error(kErrParameter);
    if (*n < 1 || *n > 199) return Error(kErrNoSuchObject);
    const int reg = static_cast<int>(*n);
    const bool whole = reg <= 100;
    if (f.size() == 2) {
        double value = 0;
        if (whole) {
            const auto v = detail::ReadInt(f[1]);
            if (!v || *v < 0 || *v > 65535) return Error(kErrParameter);
            value = static_cast<double>(*v);
        } else {
            const auto v = detail::ReadDouble(f[1]);
            if (!v) return Error(kErrParameter);
            value = *v;
        }
        if (!writeAccess_) return Error(kErrReadOnly);
        config_.actuals[reg].value = value;
    } else if (f.size() != 1) {
        return Error(kErrParameter);
    }
    const auto it = config_.actuals.find(reg);
    const double value = it == config_.actuals.end() ? 0.0 : it->second.value;
    return Single(whole ? std::to_string(static_cast<long long>(value)) : FormatReal(value));
}

// Empty arguments list all three intervals. "P,30" sets one, taking a single letter P, Q or L and
// a value from 0 to 65535.
Station::Answer Station::DoSyin(std::string_view args) {
    if (detail::Trim(args).empty()) {
        return Single("\"P\"," + std::to_string(config_.intervalP) + ",\"Q\"," + std::to_string(config_.intervalQ) +
                      ",\"L\"," + std::to_string(config_.intervalL));
    }
    const auto f = Fields(args);
    if (f.size() != 2 || f[0].size() != 1) return Error(kErrParameter);
    int* target = f[0] == "P" ? &config_.intervalP : f[0] == "Q" ? &config_.intervalQ : f[0] == "L" ? &config_.intervalL : nullptr;
    const auto value = detail::ReadInt(f[1]);
    if (target == nullptr || !value || *value < 0 || *value > 65535) return Error(kErrParameter);
    if (!writeAccess_) return Error(kErrReadOnly);
    *target = static_cast<int>(*value);
    return Single(Quoted(f[0]) + "," + std::to_string(*target));
}

// Only buffers numbered 1 to 4 are looked up. There is one frame per title, then one header frame
// in which every column, the last included, is followed by a comma. Value buffers put headerNumber
// before the columns.
Station::Answer Station::DoPrhe(std::string_view args) {
    const auto n = detail::ReadInt(args);
    if (!n) return Error(kErrParameter);
    const HistoryBuffer* buffer = *n >= 1 && *n <= 4 ? FindBuffer(static_cast<int>(*n)) : nullptr;
    if (buffer == nullptr) return Error(kErrNoSuchObject);
    Answer answer;
    answer.multiFrame = true;
    for (const auto& title : buffer->titles) answer.frames.push_back(Frame(Quoted(title)));
    std::string header = Quoted(buffer->type) + ",";
    if (buffer->IsValueBuffer()) header += std::to_string(buffer->headerNumber) + ",";
    for (const auto& column : buffer->columns) header += Quoted(column.name) + "," + std::to_string(column.flags) + ",";
    answer.frames.push_back(Frame(header));
    answer.frames.push_back(Frame(""));
    answer.frames.emplace_back(">");
    return answer;
}

// Every number is printed in hex. The wrapped flag is "1" once first is above zero, which
// AppendRecord causes by dropping the oldest record.
Station::Answer Station::DoGera(std::string_view args) {
    const auto n = detail::ReadInt(args);
    if (!n) return Error(kErrParameter);
    const HistoryBuffer* buffer = *n >= 1 && *n <= 4 ? FindBuffer(static_cast<int>(*n)) : nullptr;
    if (buffer == nullptr) return Error(kErrNoSuchObject);
    // first position, capacity, records held, next position, type, wrapped
    return Single(Quoted(detail::Hex(buffer->first)) + "," + Quoted(detail::Hex(buffer->capacity)) + "," +
                  Quoted(detail::Hex(buffer->records.size())) + "," + Quoted(detail::Hex(buffer->End())) + "," +
                  Quoted(buffer->type) + "," + Quoted(buffer->first > 0 ? "1" : "0"));
}

// Positions are absolute: records[0] sits at position first. The start is raised to first and the
// end lowered to End(), or to the given hex end unless it is "eof". Records before first are
// skipped silently, and a start at or past the end yields only the closing empty frame and prompt.
Station::Answer Station::DoPrda(std::string_view args) {
    const auto f = Fields(args);
    if (f.size() != 3) return Error(kErrParameter);
    const auto n = detail::ReadInt(f[0]);
    if (!n) return Error(kErrParameter);
    const HistoryBuffer* buffer = *n >= 1 && *n <= 4 ? FindBuffer(static_cast<int>(*n)) : nullptr;
    if (buffer == nullptr) return Error(kErrNoSuchObject);
    const auto from = detail::ReadHex(f[1]);
    if (!from) return Error(kErrParameter);
    uint64_t to = buffer->End();
    if (f[2] != "eof" && f[2] != "EOF") {
        const auto end = detail::ReadHex(f[2]);
        if (!end) return Error(kErrParameter);
        to = std::min(to, *end);
    }
    const uint64_t start = std::max(*from, buffer->first);
    Answer answer;
    answer.multiFrame = true;
    std::string previousDate;
    for (uint64_t position = start; position < to; ++position) {
        const Record& record = buffer->records[static_cast<std::size_t>(position - buffer->first)];
        const std::string date = detail::DateText(record.time);
        bool dateRecord = false;
        // A date frame precedes the first record sent when dateFirst is set, the buffer's oldest
        // record, and any record whose date differs from the record before it.
        if (position == start && buffer->dateFirst) {
            dateRecord = true;
        } else if (position == buffer->first) {
            dateRecord = true;  // the buffer's first record carries its date
        } else {
            // Starting mid-buffer without dateFirst, the previous date comes from the record just
            // before start. For example, from position 0x10 it is read from 0x0F.
            if (previousDate.empty()) previousDate = detail::DateText(buffer->records[static_cast<std::size_t>(position - 1 - buffer->first)].time);
            dateRecord = date != previousDate;
        }
        if (dateRecord) answer.frames.push_back(Frame("D," + Quoted(date)));
        previousDate = date;
        std::string payload;
        if (buffer->IsValueBuffer()) {
            payload = "R," + Quoted(detail::TimeText(record.time));
            for (double v : record.values) payload += "," + FormatCompact(v);
        } else {
            payload = "E," + Quoted(detail::TimeText(record.time)) + "," + Quoted(record.channel) + "," +
                      std::to_string(record.event);
        }
        answer.frames.push_back(Frame(payload));
    }
    answer.frames.push_back(Frame(""));
    answer.frames.emplace_back(">");
    return answer;
}

// ---- output and faults ------------------------------------------------------------

std::optional<Fault> Station::NextFault(const std::string& command) {
    // Scripted faults come first, strictly in queue order. The front fault fires only on a command
    // starting with its command text, or on any command when that text is empty, and faults queued
    // behind it wait. Otherwise a random fault comes at faultRate_.
    if (!script_.empty() && (script_.front().command.empty() || StartsWith(command, script_.front().command))) {
        Fault fault = script_.front();
        script_.erase(script_.begin());
        return fault;
    }
    // Unit() is drawn for every answer while the rate is above zero. This and the fixed order of
    // the draws below and in ApplyFault make a seed reproduce the same faults.
    if (faultRate_ > 0 && random_.Unit() < faultRate_) {
        Fault fault;
        if (faultKinds_.empty()) {
            // With no kinds configured, the kind is drawn from the enumerators numbered 1 up to
            // below kCount.
            fault.kind = static_cast<FaultKind>(1 + random_.Below(static_cast<uint64_t>(FaultKind::kCount) - 1));
        } else {
            fault.kind = faultKinds_[static_cast<std::size_t>(random_.Below(faultKinds_.size()))];
        }
        // Random faults use 1 to 3 repeats, error numbers 1 to 5, per-character delays of 5 to 24
        // ms, and 0 to 2 extra line feeds.
        fault.count = 1 + static_cast<int>(random_.Below(3));
        fault.errorNumber = 1 + static_cast<int>(random_.Below(5));
        fault.delayMs = 5 + static_cast<uint32_t>(random_.Below(20));
        if (fault.kind == FaultKind::kLineFeeds) fault.count = static_cast<int>(random_.Below(3));
        return fault;
    }
    return std::nullopt;
}

void Station::Emit(Answer answer, const std::string& command) {
    // Returning here, before the count and NextFault, keeps frameless answers from using up a
    // scripted fault.
    if (answer.frames.empty()) return;
    ++answers_;
    const std::optional<Fault> fault = NextFault(command);
    if (!fault || fault->kind == FaultKind::kNone) {
        std::string bytes;
        // A clean answer leaves as one chunk with no delay.
        for (const auto& frame : answer.frames) bytes += frame;
        output_.push_back(Chunk{std::move(bytes), 0});
        return;
    }
    ApplyFault(*fault, answer, output_);
}

void Station::ApplyFault(const Fault& fault, Answer& answer, std::vector<Chunk>& out) {
    auto& frames = answer.frames;
    // The frame to damage: the one asked for, else one of the data frames
    // (not the closing empty frame and prompt of a multi-frame answer).
    const std::size_t data = answer.multiFrame && frames.size() > 2 ? frames.size() - 2 : frames.size();
    std::size_t target = 0;
    if (fault.frame >= 0) target = std::min(static_cast<std::size_t>(fault.frame), frames.size() - 1);
    else target = static_cast<std::size_t>(random_.Below(data));
    // A bare prompt has no CRC to damage, so the first frame is used instead.
    if (frames[target] == ">") target = 0;
    std::string& frame = frames[target];

    switch (fault.kind) {
        case FaultKind::kNone:
        case FaultKind::kCount:
            break;
        case FaultKind::kCorruptCrc: {
            const std::size_t cr = frame.rfind('\r');
            // A frame ending in four CRC digits and '\r' gets new digits. These are the CRC of the
            // text before them XORed with 1 to 0xFFFF, so they always differ from it, while the
            // frame keeps its length. Frames without room, such as ">", are left unchanged.
            if (cr != std::string::npos && cr >= 4) {
                const uint16_t wrong =
                    static_cast<uint16_t>(Crc(std::string_view(frame).substr(0, cr - 4)) ^ (1 + random_.Below(0xFFFF)));
                char digits[8];
                std::snprintf(digits, sizeof digits, "%.4X", static_cast<unsigned>(wrong));
                frame.replace(cr - 4, 4, digits);
            }
            break;
        }
        case FaultKind::kDropChars:
            // Removes up to count characters at random positions, stopping if the frame empties.
            for (int i = 0; i < fault.count && !frame.empty(); ++i)
                frame.erase(static_cast<std::size_t>(random_.Below(frame.size())), 1);
            break;
        case FaultKind::kAddChars:
            for (int i = 0; i < fault.count; ++i) {
                // Below(size) never chooses the position after the last character, so a trailing
                // '\r' stays last.
                const std::size_t at = frame.empty() ? 0 : static_cast<std::size_t>(random_.Below(frame.size()));
                frame.insert(at, 1, kNoise[random_.Below(sizeof kNoise - 1)]);
            }
            break;
        case FaultKind::kErrorAnswer:
            frames = {Frame("Error " + std::to_string(fault.errorNumber))};
            break;
        case FaultKind::kSilent:
            frames.clear();
            break;
        case FaultKind::kLineFeeds: {
            std::string all;
            // A line feed follows each carriage return, then count more go in at random positions,
            // the end included.
            for (const auto& f : frames)
                for (char c : f) {
                    all += c;
                    if (c == '\r') all += '\n';
                }
            for (int i = 0; i < fault.count; ++i) all.insert(static_cast<std::size_t>(random_.Below(all.size() + 1)), 1, '\n');
            frames = {std::move(all)};
            break;
        }
        case FaultKind::kPromptOnly:
            frames = {">"};
            break;
        case FaultKind::kCutShort:
            if (answer.multiFrame) {
                // A multi-frame answer keeps only its first count frames (none for a negative
                // count). A single frame keeps the first half of the target frame.
                frames.resize(std::min(frames.size(), static_cast<std::size_t>(std::max(fault.count, 0))));
            } else {
                frame.resize(frame.size() / 2);
            }
            break;
        case FaultKind::kMissingPrompt:
            // Single-frame answers end without a prompt, so they pass unchanged.
            if (!frames.empty() && frames.back() == ">") frames.pop_back();
            break;
        case FaultKind::kSlow: {
            // Each byte becomes its own chunk carrying the delay. The runner that sends the chunks
            // waits, not the station.
            for (const auto& f : frames)
                for (char c : f) out.push_back(Chunk{std::string(1, c), fault.delayMs});
            return;
        }
    }
    std::string bytes;
    for (const auto& f : frames) bytes += f;
    // A silenced answer, or one cut to nothing, adds no chunk at all.
    if (!bytes.empty()) out.push_back(Chunk{std::move(bytes), 0});
}

std::vector<Chunk> Station::TakeOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Chunk> out;
    // The swap empties the queue under the lock, so each chunk is handed out once.
    out.swap(output_);
    return out;
}

// Joins the chunks and drops their delays.
std::string Station::TakeBytes() {
    std::string bytes;
    for (auto& chunk : TakeOutput()) bytes += chunk.bytes;
    return bytes;
}

bool Station::HasOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !output_.empty();
}

// Also forgets a half-typed line and its overflow, so the next bytes start a fresh command.
void Station::DiscardOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
    line_.clear();
    overflow_ = false;
}

// ---- clock, faults, history, state -----------------------------------------------

void Station::SetHostClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

// Caller must already hold mutex_.
std::time_t Station::NowLocked() const { return clock_() + config_.clockOffset; }

std::time_t Station::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return NowLocked();
}

long Station::ClockOffset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.clockOffset;
}

void Station::SetClockOffset(long seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.clockOffset = seconds;
}

void Station::QueueFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(fault));
}

// Also stops random faults by zeroing the rate; the configured kinds stay.
void Station::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.clear();
    faultRate_ = 0;
}

void Station::SetFaultRate(double rate, std::vector<FaultKind> kinds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rates are clamped to between 0 and 1.
    faultRate_ = std::clamp(rate, 0.0, 1.0);
    faultKinds_ = std::move(kinds);
}

void Station::Seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Restarts the random sequence, so equal seeds give the same faults from here on.
    random_ = Random(seed);
}

std::size_t Station::PendingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

// Count 0 logs nothing and returns false. The start time is now rounded down to a whole step,
// defaulting to 60 s: now 125 with step 60 gives 120.
bool Station::LogLocked(HistoryBuffer& buffer, std::size_t count) {
    if (count == 0) return false;
    const std::time_t step = buffer.interval > 0 ? buffer.interval : 60;
    GenerateRecords(buffer, count, NowLocked() / step * step, config_.seed);
    return true;
}

bool Station::LogRecords(int buffer, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    HistoryBuffer* b = FindBuffer(buffer);
    return b != nullptr && LogLocked(*b, count);
}

bool Station::AppendRecord(int buffer, Record record) {
    std::lock_guard<std::mutex> lock(mutex_);
    HistoryBuffer* b = FindBuffer(buffer);
    if (b == nullptr) return false;
    // Past capacity the oldest record goes and first advances, so kept records keep their
    // positions. With capacity 3 holding positions 0 to 2, a fourth append leaves positions 1 to 3
    // with first 1.
    b->records.push_back(std::move(record));
    if (b->records.size() > b->capacity) {
        b->records.erase(b->records.begin());
        ++b->first;
    }
    return true;
}

// Only growing buffers are ticked. An empty one gets one record. Otherwise one record is logged
// per whole step since the last record, capped at 100000: last 1000, step 60 and now 1130 log 2.
void Station::Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::time_t now = NowLocked();
    for (auto& buffer : config_.buffers) {
        if (!buffer.grow) continue;
        const std::time_t step = buffer.interval > 0 ? buffer.interval : 60;
        if (buffer.records.empty()) {
            LogLocked(buffer, 1);
            continue;
        }
        const std::time_t last = buffer.records.back().time;
        if (now < last + step) continue;
        const auto due = static_cast<std::size_t>((now - last) / step);
        LogLocked(buffer, std::min<std::size_t>(due, 100000));
    }
}

// Returns a copy of the buffer, so the caller sees it as it was at the call.
std::optional<HistoryBuffer> Station::Buffer(int buffer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& b : config_.buffers)
        if (b.number == buffer) return b;
    return std::nullopt;
}

StationConfig Station::Config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

void Station::Configure(const std::function<void(StationConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(config_);
    // Clearing the password grants write access; setting one does not withdraw access already
    // granted.
    if (config_.password.empty()) writeAccess_ = true;
}

bool Station::WriteAccess() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeAccess_;
}

bool Station::Echo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.echo;
}

std::vector<std::string> Station::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::size_t Station::AnswerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

}  // namespace omcsim
