// Fault-injection soak: a driver instance runs reads, writes, alarm scans and
// history retrievals for a bounded time against a station on a noisy line.
// This header holds what both lines share: the request mix, the bounds, the
// checks and the figures.
//
// VirtualLine (virtual_line_test.cpp): the fake platform's port with the station model in process and
// a virtual clock, so hours of line time run in seconds. Between driver and
// station a noise layer damages or drops 1 to 5 % of the characters in both
// directions; the station adds faults of every kind to some answers (error
// answers, silence, broken frames, line feeds, a lone prompt, cut or slow
// answers); some requests meet a silent line or a station that refuses
// everything. PseudoTerminal (pty_test.cpp): the same on a real
// pseudo-terminal (the POSIX port) with the station's own faults, for a
// shorter time.
//
// For every request the soak asserts that it ends within its bound (seven
// tries of the time-outs per command, with the pauses and gaps), that its
// result is what the station did (0 on a clean line, 2 on a silent one, 1 or
// 2 from a station that refuses all, and any success backed by the station's
// real state), that the context stays consistent, and that after every
// successful retrieval each record the station logged in that buffer has been
// stored and force-logged in the host at least once. History is polled for
// several station numbers on the line in a random order; each keeps its own
// read position: once a (station, buffer) was read, its retrievals fetch no
// other header block than the buffer's and read only from its saved position,
// and a successful retrieval stores each new record exactly once, however
// many of its tries the line damaged.
//
// SOAK_SECONDS (default 120) is the total time, three quarters for the
// virtual line and a quarter (at most 30 s) for the pseudo-terminal;
// SOAK_SEED picks the random sequence (default 2650).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "host_log.h"
#include "omcsim.h"
#include "platform/platform.h"
#include "zqvomc/zqvomc.h"

namespace zqvsoak {

using omcsim::FaultKind;

using omcsim::FaultKind;

constexpr int kStation = 12;
// Station numbers whose history is polled: the station on the line answers
// for each, and each keeps its own read positions and gates.
constexpr int kHistoryStations[] = {12, 13, 14};
constexpr uint8_t kZqv = 1;
constexpr int32_t kInterFrameGap = 50;
constexpr int32_t kHistoryWriteTimeout = 2000;
constexpr int32_t kRetryPauseMs = 100;
constexpr int kTries = 7;

// Small buffers that wrap, so the station's state stays cheap to copy. Event
// buffers list two channels: a header with a single entry is refused.
constexpr char kStationText[] = R"(name "SOAK"
address 12
password OMC26
channel A1    12.5   0      NS    0.0    100.0  2    0.0  100.0
channel A2    47.25  1      AS    0.0    100.0  2    0.0  100.0
channel D1    1      1      NR
channel D2    0      0      AR
factor S1 1.0
actual 5 7
actual 105 1.5
interval P 10
interval Q 20
interval L 30
buffer 1 RP 0
  columns A1:1 A2:10
  capacity 200
  log-interval 900
  generate 3
buffer 2 RQ 1
  columns A1:8 A2:48
  capacity 200
  log-interval 3600
  generate 2
buffer 3 RR
  columns D1:1 D2:1
  capacity 200
  log-interval 1800
  generate 3
buffer 4 RS
  columns D1:1 D2:1
  capacity 200
  log-interval 7200
  generate 2
)";

// How a line is run: the receive time-out (whole seconds), how often a
// request meets a silent line or a refusing station (per thousand each), and
// up to how many commands (a login counts three) a request may have to meet one.
struct LineSettings {
    int timeoutSeconds;
    int spellPerMille;
    int spellMaxCommands;
};

inline std::string InitFile(const LineSettings& settings) {
    return "IFG=50\nCOMM_TIMEOUT=" + std::to_string(settings.timeoutSeconds) +
           "\n012PASSWORD=OMC26\n013PASSWORD=OMC26\n014PASSWORD=OMC26\n";
}

inline int TotalSeconds() {
    const char* text = std::getenv("SOAK_SECONDS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 120;
}
inline uint64_t Seed() {
    const char* text = std::getenv("SOAK_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 2650;
}

// ---- what a request is ------------------------------------------------------

enum class Kind {
    ReadValue, ReadFactor, WriteFactor, ReadStatus, WriteStatus, ReadRealStatus, WriteRealStatus,
    ReadScaling, WriteScaling, ReadInterval, WriteInterval, ReadTime, ReadDate, AlarmScan,
    ReadHistory, WriteHistory, WarmStart, Count
};

inline const char* KindName(Kind kind) {
    static const char* const kNames[] = {"value read", "factor read", "factor write", "status read",
                                         "status write", "real status read", "real status write",
                                         "scaling read", "scaling write", "interval read", "interval write",
                                         "time read", "date read", "alarm scan", "history read",
                                         "history write", "warm start"};
    return kNames[static_cast<int>(kind)];
}

// Relative weights of the kinds in the mix.
constexpr int kWeights[] = {10, 5, 5, 5, 5, 3, 3, 3, 3, 4, 3, 3, 3, 6, 12, 4, 2};
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<int>(Kind::Count));

struct Planned {
    Kind kind;
    std::string address;
    int32_t station;
    int32_t varKind;
    int32_t dataType;
    int buffer = 0;           // history
    char letter = 0;          // interval P, Q, L; scaling L or H
    float real = 0.0f;        // value written
    uint16_t word = 0;
};

inline Planned Plan(Kind kind, omcsim::Random& rng) {
    Planned p{kind, "", kStation, 0, ZQV_TYPE_REAL};
    switch (kind) {
        case Kind::ReadValue:
            p.address = rng.Below(2) == 0 ? "V012A1" : "V012A2";
            p.varKind = VK_ACTUAL_VALUE;
            break;
        case Kind::ReadFactor:
        case Kind::WriteFactor:
            p.address = "S012S1";
            p.varKind = VK_SCALING_FACTOR;
            p.real = static_cast<float>(rng.Below(4000)) * 0.25f;
            break;
        case Kind::ReadStatus:
        case Kind::WriteStatus:
            p.address = "P012V5";
            p.varKind = VK_ACTUAL_STATUS;
            p.dataType = ZQV_TYPE_INT0;
            p.word = static_cast<uint16_t>(rng.Below(65536));
            break;
        case Kind::ReadRealStatus:
        case Kind::WriteRealStatus:
            p.address = "P012V105";
            p.varKind = VK_ACTUAL_STATUS;
            p.real = static_cast<float>(rng.Below(100000)) * 0.125f;
            break;
        case Kind::ReadScaling:
        case Kind::WriteScaling:
            p.letter = rng.Below(2) == 0 ? 'L' : 'H';
            p.address = std::string("C012A1") + p.letter;
            p.varKind = VK_CHANNEL_SCALING;
            p.real = static_cast<float>(rng.Below(2000)) * 0.5f;
            break;
        case Kind::ReadInterval:
        case Kind::WriteInterval:
            p.letter = kind == Kind::WriteInterval ? 'Q' : "PQL"[rng.Below(3)];
            p.address = std::string("I012") + p.letter;
            p.varKind = VK_SYSTEM_INTERVAL;
            p.dataType = ZQV_TYPE_INT1;
            p.word = static_cast<uint16_t>(rng.Below(3600));
            break;
        case Kind::ReadTime:
            p.address = "T012";
            p.varKind = VK_STATION_TIME;
            p.dataType = ZQV_TYPE_TEXT;
            break;
        case Kind::ReadDate:
            p.address = "D012";
            p.varKind = VK_STATION_DATE;
            p.dataType = ZQV_TYPE_TEXT;
            break;
        case Kind::AlarmScan:
            p.address = "!A012";
            p.varKind = VK_ALARM_SCAN;
            p.dataType = ZQV_TYPE_COMMAND;
            break;
        case Kind::ReadHistory:
        case Kind::WriteHistory:
            p.buffer = 1 + static_cast<int>(rng.Below(4));
            p.station = kHistoryStations[rng.Below(std::size(kHistoryStations))];
            p.address = "!H0" + std::to_string(p.station) + "B" + std::to_string(p.buffer);
            p.varKind = VK_HISTORY_READ;
            p.dataType = ZQV_TYPE_COMMAND;
            break;
        case Kind::WarmStart:
        case Kind::Count:
            break;
    }
    return p;
}

inline bool IsWrite(Kind kind) {
    return kind == Kind::WriteFactor || kind == Kind::WriteStatus || kind == Kind::WriteRealStatus ||
           kind == Kind::WriteScaling || kind == Kind::WriteInterval;
}

// ---- frames for the collision check ---------------------------------------

// A frame the driver would accept although the station never sent it: noise
// that happens to keep the CRC right (about one damaged frame in 65536). Any
// part of a received text that ends a frame counts, since a reception may
// start in the middle of one.
// Judged here with the protocol's rule itself (text, then its CRC read with
// "%4X", then a carriage return), not with the driver's code under test.
inline bool CrcHolds(const std::string& frame) {
    const std::size_t cr = frame.find('\r');
    if (cr == std::string::npos || cr < 4 || frame.find("Error") != std::string::npos) return false;
    const std::string text = frame.substr(0, cr);
    if (text.find('\0') != std::string::npos) return false;
    unsigned received = 0;
    if (std::sscanf(text.c_str() + text.size() - 4, "%4X", &received) != 1) return false;
    return static_cast<uint16_t>(received) == omcsim::Crc(std::string_view(text).substr(0, text.size() - 4));
}

inline bool AcceptedForgery(const std::string& received, const std::set<std::string>& sent) {
    std::string frame;
    auto check = [&](const std::string& whole) {
        if (sent.count(whole) != 0) return false;
        for (std::size_t from = 0; from + 5 <= whole.size(); ++from) {
            const std::string part = whole.substr(from);
            if (sent.count(part) == 0 && CrcHolds(part)) return true;
        }
        return false;
    };
    for (char c : received) {
        if (c == '\n') continue;
        frame += c;
        if (c == '\r' || c == '>') {
            if (check(frame)) return true;
            frame.clear();
        }
    }
    return false;
}

// A command line the station would execute although the driver never sent it.
inline bool ExecutedForgery(const std::string& fed, const std::set<std::string>& written) {
    std::string line;
    for (char c : fed) {
        if (c == '\n') continue;
        if (c == '\x03') {
            line.clear();
            continue;
        }
        if (c != '\r') {
            line += c;
            continue;
        }
        if (line.size() >= 5 && written.count(line) == 0) {
            const std::string text = line.substr(0, line.size() - 4);
            char digits[8];
            std::snprintf(digits, sizeof digits, "%.4X", static_cast<unsigned>(omcsim::Crc(text)));
            std::string got = line.substr(line.size() - 4);
            for (char& d : got) d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
            if (got == digits) return true;
        }
        line.clear();
    }
    return false;
}

// The frames of a station's output as reception cuts them: at each carriage
// return or prompt, without line feeds.
inline std::set<std::string> FramesOf(const std::string& bytes) {
    std::set<std::string> frames;
    std::string frame;
    for (char c : bytes) {
        if (c == '\n') continue;
        frame += c;
        if (c == '\r' || c == '>') {
            frames.insert(frame);
            frame.clear();
        }
    }
    return frames;
}

// ---- figures ----------------------------------------------------------------

struct Figures {
    long requests = 0;
    long results[3] = {};
    long otherResults = 0;
    long exact = 0;  // requests whose result was predicted exactly
    long charsDamaged = 0;
    long charsDropped = 0;
    std::map<std::string, long> stationFaults;
    long silentSpells = 0;
    long errorSpells = 0;
    long recordsChecked = 0;
    long cleanRetrievals = 0;  // of those, retrievals on a clean line
    long retrievalsOnce = 0;   // successful retrievals whose records were counted exactly
    long forgeries = 0;
    long reloads = 0;
    double worstShare = 0.0;  // elapsed time / bound, the highest seen
    double lineHours = 0.0;

    long Faults() const {
        long n = charsDamaged + charsDropped + silentSpells + errorSpells;
        for (const auto& [kind, count] : stationFaults) n += count;
        return n;
    }
    void Print(const char* part) const {
        std::printf("[ figures  ] %s: %ld requests (0: %ld, 1: %ld, 2: %ld, other: %ld), %ld with an exact "
                    "expectation, %.2f hours of line time\n",
                    part, requests, results[0], results[1], results[2], otherResults, exact, lineHours);
        std::printf("[ figures  ] %s: %ld faults injected: %ld characters damaged, %ld dropped, %ld silent and "
                    "%ld refusing spells, station faults",
                    part, Faults(), charsDamaged, charsDropped, silentSpells, errorSpells);
        for (const auto& [kind, count] : stationFaults) std::printf(" %s %ld", kind.c_str(), count);
        std::printf("\n[ figures  ] %s: %ld history records checked, %ld retrievals (%ld on a clean line) stored "
                    "each record exactly once, %ld forged frames excused (%ld reloads), longest request %.0f %% of "
                    "its bound\n",
                    part, recordsChecked, retrievalsOnce, cleanRetrievals, forgeries, reloads, worstShare * 100.0);
    }
};

// ---- the driver instance and the host -------------------------------------

class Driver {
public:
    Driver() : context_(std::make_unique<zqv::DriverContext>()) {}

    int32_t Request(int32_t code, void* argument) {
        ZqvRequest request{};
        request.context = context_.get();
        request.requestCode = code;
        request.zqvNumber = kZqv;
        request.argument = argument;
        return ZqvMain(&request);
    }
    int32_t Load(const std::string& port) {
        LoadParams params{};
        std::snprintf(params.portName, sizeof params.portName, "%s", port.c_str());
        params.lineFlag = 1;
        params.baudRate = 9600;
        params.dataBits = 8;
        return Request(ZQV_REQ_LOAD, &params);
    }
    zqv::DriverContext& Context() { return *context_; }

private:
    std::unique_ptr<zqv::DriverContext> context_;
};

// The gates that a station's history records fill.
inline std::vector<std::string> HistoryGates(int station) {
    std::vector<std::string> gates;
    char number[8];
    std::snprintf(number, sizeof number, "%.3d", station);
    for (const auto& [letter, rest] : {std::pair{'V', "A1"}, {'H', "A2MIN"}, {'H', "A2MAX"}, {'H', "A1MAX"},
                                       {'H', "A2SUM"}, {'H', "A2DIF"}, {'E', "D1"}, {'E', "D2"}, {'X', "D1"},
                                       {'X', "D2"}}) {
        gates.push_back(letter + std::string(number) + rest);
    }
    return gates;
}

inline void DefineGates() {
    for (const char* gate : {"A012A1", "A012A2", "A012D1", "A012D2"}) QelSim_DefineGate(kZqv, gate, ZQV_TYPE_INT0);
    for (int station : kHistoryStations) {
        for (const std::string& gate : HistoryGates(station)) {
            QelSim_DefineGate(kZqv, gate.c_str(), gate[0] == 'E' || gate[0] == 'X' ? ZQV_TYPE_INT0 : ZQV_TYPE_REAL);
        }
    }
}

// The host's force-logged entries of the gates, read as they grow.
class HostLog {
public:
    static int32_t Count(const std::string& gate) {
        int32_t id = 0;
        return QelSim_FindGate(kZqv, gate.c_str(), &id) == 0 ? 0 : QelSim_LogEntryCount(id);
    }

    bool Has(const std::string& gate, double value, int32_t time) {
        int32_t id = 0;
        if (QelSim_FindGate(kZqv, gate.c_str(), &id) == 0) return false;
        Entries& entries = gates_[id];
        const int32_t count = QelSim_LogEntryCount(id);
        for (; entries.read < count; ++entries.read) {
            double v = 0;
            int32_t t = 0;
            if (QelSim_GetLogEntry(id, entries.read, &v, &t) != 0) entries.seen.insert({v, t});
        }
        return entries.seen.count({value, time}) != 0;
    }

    // The gate's last few entries, for a failure message.
    std::string Describe(const std::string& gate) const {
        int32_t id = 0;
        if (QelSim_FindGate(kZqv, gate.c_str(), &id) == 0) return "no such gate";
        const int32_t count = QelSim_LogEntryCount(id);
        std::string text = std::to_string(count) + " entries";
        for (int32_t i = std::max(0, count - 5); i < count; ++i) {
            double v = 0;
            int32_t t = 0;
            (void)QelSim_GetLogEntry(id, i, &v, &t);
            text += ", " + std::to_string(v) + " at " + std::to_string(t);
        }
        return text;
    }

private:
    struct Entries {
        int32_t read = 0;
        std::set<std::pair<double, int32_t>> seen;
    };
    std::map<int32_t, Entries> gates_;
};

// The gates and values a record of a buffer stores, in the driver's order.
inline std::vector<std::pair<std::string, std::vector<double>>> Expected(int station,
                                                                         const omcsim::HistoryBuffer& buffer,
                                                                         const omcsim::Record& record) {
    std::vector<std::pair<std::string, std::vector<double>>> out;
    char gate[40];
    if (!buffer.IsValueBuffer()) {
        std::snprintf(gate, sizeof gate, "%c%.3d%s", buffer.type == "RR" ? 'E' : 'X', station,
                      record.channel.c_str());
        out.push_back({gate, {static_cast<double>(static_cast<int16_t>(record.event))}});
        return out;
    }
    static const struct {
        int bit;
        const char* suffix;
    } kQuantities[] = {{1, ""}, {2, "MIN"}, {4, ""}, {8, "MAX"}, {16, "SUM"}, {32, "DIF"}};
    std::size_t q = 0;
    for (const auto& column : buffer.columns) {
        for (const auto& quantity : kQuantities) {
            if ((column.flags & quantity.bit) == 0) continue;
            const double v = q < record.values.size() ? record.values[q] : 0.0;
            ++q;
            std::snprintf(gate, sizeof gate, "%c%.3d%s%s", quantity.suffix[0] == '\0' ? 'V' : 'H', station,
                          column.name.c_str(), quantity.suffix);
            // The station writes the shortest text of the double; the driver
            // reads it as a float. Either rounding path is a correct reading.
            const std::string text = omcsim::FormatCompact(v);
            float direct = 0.0f;
            (void)std::from_chars(text.data(), text.data() + text.size(), direct);
            out.push_back({gate, {static_cast<double>(static_cast<float>(v)), static_cast<double>(direct)}});
        }
    }
    return out;
}

// Bytes as text for a trace: control characters escaped, one frame a line.
inline std::string Visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline uint64_t HexOf(const char* text) { return std::strtoull(text, nullptr, 16); }

// ---- the soak ----------------------------------------------------------------

// The state of the station and the driver that a request's checks need.
struct Before {
    omcsim::StationConfig station;
    bool sessionOpen = false;
    bool writeAccess = false;
    bool historyKnown = false;
    std::string historyPosition;  // the (station, buffer)'s saved position when known
    std::map<std::string, int32_t> logCounts;  // force-log entries of the station's history gates
};

class Soak {
public:
    Soak(omcsim::Station& station, Driver& driver, Figures& figures, uint64_t seed, LineSettings settings)
        : station_(station), driver_(driver), figures_(figures), settings_(settings), rng_(seed) {}
    virtual ~Soak() = default;

    // One request of a random kind; false after a failed check (the soak stops).
    bool Step() {
        Planned p = Plan(PickKind(), rng_);
        if (p.kind == Kind::ReadHistory || p.kind == Kind::WriteHistory) MaybeLog(p.buffer);
        if (p.kind == Kind::AlarmScan && rng_.Below(2) == 0) RaiseAlarms();
        return Run(p);
    }

    // Every buffer of every station retrieved on a clean line, then its records checked.
    bool Finish() {
        for (int station : kHistoryStations) {
            for (int b = 1; b <= 4; ++b) {
                Planned p = Plan(Kind::ReadHistory, rng_);
                p.buffer = b;
                p.station = station;
                p.address = "!H0" + std::to_string(station) + "B" + std::to_string(b);
                if (!Run(p, /*quiet=*/true)) return false;
                if (verifiedEnd_[station][b] != station_.Buffer(b)->End()) {
                    ADD_FAILURE() << "buffer " << b << " of station " << station
                                  << " was not retrieved on a clean line";
                    return false;
                }
            }
        }
        return true;
    }

protected:
    // The line's part: prepare a request (faults, spells), tell what it did.
    enum class Spell { None, Silent, Refusing };
    struct LineReport {
        bool clean = true;        // nothing damaged, dropped or faulted
        uint32_t pacingMs = 0;    // the station's own delays of this request
        std::string received;     // bytes given to the driver (after noise)
        std::string output;       // bytes the station sent (before noise)
        std::set<std::string> sent;     // frames of `output`
        std::string fed;          // bytes given to the station (after noise)
        std::set<std::string> written;  // command lines the driver wrote (before noise)
        std::string writtenStream;      // the same as bytes
    };
    virtual void BeginRequest(Spell spell, bool quiet) = 0;
    virtual LineReport EndRequest() = 0;
    virtual double NowMs() = 0;
    virtual int32_t ReadTimeoutNow() = 0;
    virtual bool PortConsistent() = 0;
    virtual double Slack(double boundMs) = 0;
    virtual std::string PortName() = 0;
    // Writes to the port so far, or -1 when the line cannot tell.
    virtual long Sends() { return -1; }

    omcsim::Random& Rng() { return rng_; }
    // The receive time-out in hundredths of a second.
    int32_t CommTimeout() const { return settings_.timeoutSeconds * 100; }

    bool Reload() {
        ++figures_.reloads;
        resumeStored_.clear();  // a new load reads every buffer afresh
        (void)driver_.Request(ZQV_REQ_CLOSE_LINE, nullptr);
        if (driver_.Load(PortName()) != ZQV_OK) {
            ADD_FAILURE() << "the driver did not load again";
            return false;
        }
        return true;
    }

    omcsim::Station& station_;
    Driver& driver_;
    Figures& figures_;
    // Per (station, buffer): what a run of failed retrievals from one start
    // force-logged, which the next read from that start passes over.
    std::map<std::pair<int, int>, std::map<std::string, int32_t>> resumeStored_;
    LineSettings settings_;

private:
    Kind PickKind() {
        int total = 0;
        for (int w : kWeights) total += w;
        int pick = static_cast<int>(rng_.Below(static_cast<uint64_t>(total)));
        for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
            if ((pick -= kWeights[k]) < 0) return static_cast<Kind>(k);
        }
        return Kind::ReadValue;
    }

    // New records now and then, never so many that a retrieval on a noisy
    // line has no chance or that the buffer wraps over unread ones.
    void MaybeLog(int buffer) {
        const auto b = station_.Buffer(buffer);
        uint64_t verified = UINT64_MAX;  // of the station number furthest behind
        for (int station : kHistoryStations) verified = std::min(verified, verifiedEnd_[station][buffer]);
        if (b && b->End() - verified < 6 && rng_.Below(2) == 0) {
            station_.LogRecords(buffer, 1 + static_cast<std::size_t>(rng_.Below(2)));
        }
    }

    void RaiseAlarms() {
        const uint64_t pick = rng_.Next();
        station_.Configure([pick](omcsim::StationConfig& c) {
            static const char* const kStates[] = {"NS", "NR", "AS", "AR"};
            for (std::size_t i = 0; i < c.channels.size(); ++i) c.channels[i].alarm = kStates[(pick >> (2 * i)) & 3];
        });
    }

    // The commands a request may send (besides a login), each up to seven times.
    static double Commands(const Planned& p, const Before& before) {
        switch (p.kind) {
            case Kind::WriteScaling: return 2;
            case Kind::AlarmScan: return 2 + static_cast<double>(before.station.channels.size());
            case Kind::ReadHistory:
            case Kind::WriteHistory: return before.historyKnown ? 3 : 6;  // known: perhaps its header block again
            case Kind::WarmStart: return 0;
            default: return 1;
        }
    }
    static bool LogsIn(const Planned& p, const Before& before) {
        return !before.sessionOpen && p.kind != Kind::WarmStart;
    }

    // Bound of a request in milliseconds: seven tries of every command it may
    // send, each with the retry pause, the inter-frame gap and one reception
    // that runs out of time (a reception ends at the first character that
    // does not come); the login's three commands when the session is closed
    // (echo off sends a break and its command per try, and waits once more
    // for its answer); the time the station itself took to send.
    double Bound(const Planned& p, const Before& before, uint32_t pacingMs) const {
        const double gap = kInterFrameGap;
        const double t = (p.kind == Kind::WriteHistory ? kHistoryWriteTimeout : CommTimeout()) * 10.0;
        const double tLogin = CommTimeout() * 10.0;
        double bound = Commands(p, before) * kTries * (kRetryPauseMs + gap + t) + pacingMs + 1;
        // The end of a history answer waits for its prompt up to twice.
        if (p.kind == Kind::ReadHistory || p.kind == Kind::WriteHistory) bound += kTries * t;
        if (LogsIn(p, before)) bound += kTries * (2 * gap + tLogin) + tLogin + 2 * kTries * (gap + tLogin);
        // A warm start drains the line until it is quiet for the purge time-out.
        if (p.kind == Kind::WarmStart) bound += zqv::kPortPurgeReadTimeout * 10.0;
        return bound;
    }
    // Frames a request may send: seven per command, 28 for a login.
    static long SendBound(const Planned& p, const Before& before) {
        return static_cast<long>(Commands(p, before)) * kTries + (LogsIn(p, before) ? 4 * kTries : 0);
    }

    bool Run(const Planned& p, bool quiet = false) {
        zqv::DriverContext& ctx = driver_.Context();
        Before before;
        before.station = station_.Config();
        before.sessionOpen = ctx.sessionOpen[p.station] == 1;
        before.writeAccess = station_.WriteAccess();
        if (p.buffer != 0) {
            const zqv::HistoryReadState& read = ctx.historyRead[p.station][p.buffer];
            before.historyKnown = read.known == 1;
            before.historyPosition = read.position;
            for (const std::string& gate : HistoryGates(p.station)) before.logCounts[gate] = HostLog::Count(gate);
        }
        std::optional<omcsim::HistoryBuffer> buffer;
        if (p.buffer != 0) buffer = station_.Buffer(p.buffer);
        const std::pair<int, int> key{p.station, p.buffer};
        if (p.buffer != 0) {
            // A retrieval that failed had stored records from the same start:
            // this one stores the rest, so the records count from before it.
            const zqv::HistoryReadState& read = ctx.historyRead[p.station][p.buffer];
            char start[32];
            std::snprintf(start, sizeof start, "%04llX", static_cast<unsigned long long>(buffer->first));
            const std::string from = before.historyKnown ? before.historyPosition : std::string(start);
            const auto stored = resumeStored_.find(key);
            if (read.resumeFrames > 0 && from == read.resumeStart && stored != resumeStored_.end()) {
                for (const auto& [gate, count] : stored->second) before.logCounts[gate] -= count;
            }
        }

        Spell spell = Spell::None;
        const double commands = Commands(p, before) + (LogsIn(p, before) ? 3 : 0);
        if (!quiet && p.kind != Kind::WarmStart && commands <= settings_.spellMaxCommands) {
            const auto roll = static_cast<int>(rng_.Below(1000));
            if (roll < settings_.spellPerMille) spell = Spell::Silent;
            else if (roll < 2 * settings_.spellPerMille) spell = Spell::Refusing;
        }
        if (spell == Spell::Silent) ++figures_.silentSpells;
        if (spell == Spell::Refusing) ++figures_.errorSpells;
        BeginRequest(spell, quiet);

        unsigned char value[128] = {};
        TagIoDescriptor io{};
        io.address = p.address.c_str();
        io.station = p.station;
        io.varKind = p.varKind;
        io.dataType = p.dataType;
        io.valueBits = p.dataType == ZQV_TYPE_REAL ? 32 : 16;
        io.value = value;
        if (p.dataType == ZQV_TYPE_REAL) {
            ZqvSetValueReal(value, p.real);
        } else {
            ZqvSetValueWord(value, p.word);
        }
        const bool write = IsWrite(p.kind) || p.kind == Kind::WriteHistory;
        const double start = NowMs();
        const long sendsBefore = Sends();
        int32_t rc = 0;
        if (p.kind == Kind::WarmStart) {
            WarmStartParams warm{static_cast<uint32_t>(kStation)};
            rc = driver_.Request(ZQV_REQ_WARM_START, &warm);
        } else {
            rc = driver_.Request(write ? ZQV_REQ_WRITE : ZQV_REQ_READ, &io);
        }
        const double elapsed = NowMs() - start;
        const long sends = Sends() - sendsBefore;
        if (p.buffer != 0) {
            if (rc != 0 && ctx.historyRead[p.station][p.buffer].resumeFrames > 0) {
                // What this run of failed retrievals stored: before.logCounts
                // stands before its first.
                std::map<std::string, int32_t>& stored = resumeStored_[key];
                for (const auto& [gate, count] : before.logCounts) stored[gate] = HostLog::Count(gate) - count;
            } else {
                resumeStored_.erase(key);
            }
        }
        const LineReport line = EndRequest();

        ++figures_.requests;
        if (rc >= 0 && rc <= 2) ++figures_.results[rc];
        else ++figures_.otherResults;
        const std::string what = std::string(KindName(p.kind)) + " " + p.address + " (request " +
                                 std::to_string(figures_.requests) + ")";
        SCOPED_TRACE(what);

        // Ends within its bound.
        const double bound = Bound(p, before, line.pacingMs);
        figures_.worstShare = std::max(figures_.worstShare, elapsed / bound);
        if (elapsed > bound + Slack(bound)) {
            ADD_FAILURE() << "took " << elapsed << " ms, bound " << bound << " ms";
            return false;
        }
        if (sendsBefore >= 0 && sends > SendBound(p, before)) {
            ADD_FAILURE() << "sent " << sends << " frames, at most " << SendBound(p, before) << " allowed";
            return false;
        }
        if (rc < 0 || rc > 2) {
            ADD_FAILURE() << "result " << rc;
            return false;
        }

        // The result is what the station did.
        const bool exact = line.clean || spell != Spell::None;
        if (exact) {
            ++figures_.exact;
            int expected = 0;
            if (spell == Spell::Silent) {
                expected = p.kind == Kind::WarmStart ? 0 : 2;
            } else if (spell == Spell::Refusing) {
                expected = before.sessionOpen ? 1 : 2;
            } else if (IsWrite(p.kind) && before.sessionOpen && !before.writeAccess) {
                expected = 1;  // a read-only session: the station refuses the write
            }
            if (rc != expected) {
                ADD_FAILURE() << "result " << rc << ", the station's doing says " << expected;
                return false;
            }
        }
        if (!ConsistentContext(ctx, before, p, rc)) return false;
        if (p.buffer != 0 && before.historyKnown) {
            // Read on from its own position: no other header block, no data
            // from anywhere else, whatever the result.
            const std::string header = "*PRHE " + std::to_string(p.buffer);
            const std::string data = "*PRDA " + std::to_string(p.buffer) + "," + before.historyPosition + ",eof";
            for (const std::string& w : line.written) {
                if ((w.rfind("*PRHE", 0) == 0 && w.rfind(header, 0) != 0) ||
                    (w.rfind("*PRDA", 0) == 0 && w.rfind(data, 0) != 0)) {
                    ADD_FAILURE() << "after its first read, a retrieval sent " << w;
                    return false;
                }
            }
        }
        if (rc != 0) return true;

        std::string failure = CheckSuccess(p, before, buffer, value);
        if (failure.empty() && p.buffer != 0) {
            // Whatever the line did to the tries before the good one: a try
            // that is sent again stores only what the ones before did not.
            failure = CheckStoredOnce(p, before, *buffer);
            if (failure.empty() && line.clean && spell == Spell::None) ++figures_.cleanRetrievals;
            if (failure.empty()) ++figures_.retrievalsOnce;
        }
        if (failure.empty()) return true;
        if (!exact && (AcceptedForgery(line.received, line.sent) || ExecutedForgery(line.fed, line.written))) {
            // Noise kept a CRC right: no protocol can tell. The instance starts
            // afresh so no forged position or record lingers.
            ++figures_.forgeries;
            std::printf("[ forged   ] %s: %s, after a damaged frame that kept its CRC right\n", what.c_str(),
                        failure.c_str());
            for (int station : kHistoryStations) {
                for (int b = 1; b <= 4; ++b) {
                    verifiedEnd_[station][b] = std::min(verifiedEnd_[station][b], station_.Buffer(b)->first);
                }
            }
            return Reload();
        }
        ADD_FAILURE() << failure;
        if (std::getenv("SOAK_TRACE") != nullptr) {
            std::printf("driver wrote:\n%s\nstation got:\n%s\nstation sent:\n%s\ndriver got:\n%s\n",
                        Visible(line.writtenStream).c_str(), Visible(line.fed).c_str(), Visible(line.output).c_str(),
                        Visible(line.received).c_str());
        }
        return false;
    }

    // What a successful request promises about the station and the host.
    std::string CheckSuccess(const Planned& p, const Before& before,
                             const std::optional<omcsim::HistoryBuffer>& buffer, const unsigned char* value) {
        const float real = ZqvValueReal(value);
        const uint16_t word = ZqvValueWord(value);
        const omcsim::StationConfig after = station_.Config();
        auto channel = [](const omcsim::StationConfig& c, const std::string& name) -> const omcsim::Channel& {
            for (const auto& ch : c.channels)
                if (ch.name == name) return ch;
            return c.channels.front();
        };
        auto actual = [](const omcsim::StationConfig& c, int reg) {
            const auto it = c.actuals.find(reg);
            return it == c.actuals.end() ? 0.0 : it->second.value;
        };
        switch (p.kind) {
            case Kind::ReadValue: {
                const float expected = static_cast<float>(channel(before.station, p.address.substr(4)).value);
                if (real != expected) return "value " + std::to_string(real) + ", station " + std::to_string(expected);
                return {};
            }
            case Kind::ReadFactor:
                if (real != static_cast<float>(before.station.factors.at(1))) return "factor " + std::to_string(real);
                return {};
            case Kind::WriteFactor:
                if (static_cast<float>(after.factors.at(1)) != p.real) return "station factor not written";
                return {};
            case Kind::ReadStatus:
                if (word != static_cast<uint16_t>(actual(before.station, 5))) return "status " + std::to_string(word);
                return {};
            case Kind::WriteStatus:
                if (actual(after, 5) != p.word) return "station status not written";
                return {};
            case Kind::ReadRealStatus:
                if (real != static_cast<float>(actual(before.station, 105))) return "real status " + std::to_string(real);
                return {};
            case Kind::WriteRealStatus:
                if (static_cast<float>(actual(after, 105)) != p.real) return "station real status not written";
                return {};
            case Kind::ReadScaling: {
                const auto& ch = channel(before.station, "A1");
                if (real != static_cast<float>(p.letter == 'L' ? ch.low : ch.high)) return "scaling end " + std::to_string(real);
                return {};
            }
            case Kind::WriteScaling: {
                const auto& ch = channel(after, "A1");
                if (static_cast<float>(p.letter == 'L' ? ch.low : ch.high) != p.real) return "station scaling not written";
                return {};
            }
            case Kind::ReadInterval: {
                const int expected = p.letter == 'P' ? before.station.intervalP
                                     : p.letter == 'Q' ? before.station.intervalQ : before.station.intervalL;
                if (word != expected) return "interval " + std::to_string(word);
                return {};
            }
            case Kind::WriteInterval:
                if (after.intervalQ != p.word) return "station interval not written";
                return {};
            case Kind::ReadTime:
            case Kind::ReadDate: {
                const char* text = reinterpret_cast<const char*>(value);
                if (strnlen(text, 9) != 8) return std::string("clock text ") + text;
                return {};
            }
            case Kind::AlarmScan: return CheckAlarms(before, after);
            case Kind::ReadHistory:
            case Kind::WriteHistory: return CheckHistory(p.station, p.buffer, *buffer);
            case Kind::WarmStart:
            case Kind::Count: return {};
        }
        return {};
    }

    std::string CheckAlarms(const Before& before, const omcsim::StationConfig& after) {
        for (const auto& ch : after.channels) {
            if (ch.alarm == "NS" || ch.alarm == "NR") return "channel " + ch.name + " still unacknowledged";
        }
        for (const auto& ch : before.station.channels) {
            const bool acknowledged = ch.alarm == "NS" || ch.alarm == "NR";
            const double expected = acknowledged ? static_cast<int16_t>(ch.status) : 256.0;
            int32_t id = 0;
            double got = 0;
            int32_t time = 0;
            int32_t puts = 0;
            if (QelSim_FindGate(kZqv, ("A012" + ch.name).c_str(), &id) == 0 ||
                QelSim_GetValue(id, &got, &time, &puts) == 0 || got != expected) {
                return "alarm gate of " + ch.name + " holds " + std::to_string(got);
            }
        }
        return {};
    }

    std::string CheckHistory(int station, int b, const omcsim::HistoryBuffer& buffer) {
        const zqv::DriverContext& ctx = driver_.Context();
        const char* saved = ctx.historyRead[station][b].position;
        if (HexOf(saved) != buffer.End()) {
            return std::string("saved position ") + saved + ", station end " + std::to_string(buffer.End());
        }
        uint64_t& verified = verifiedEnd_[station][b];
        if (verified < buffer.first) {
            return "records " + std::to_string(verified) + " and on were overwritten before a retrieval";
        }
        for (uint64_t position = verified; position < buffer.End(); ++position) {
            const omcsim::Record& record = buffer.records[static_cast<std::size_t>(position - buffer.first)];
            for (const auto& [gate, values] : Expected(station, buffer, record)) {
                const auto time = static_cast<int32_t>(record.time);
                const bool stored = std::any_of(values.begin(), values.end(),
                                                [&](double v) { return log_.Has(gate, v, time); });
                if (!stored) {
                    return "record " + std::to_string(position) + " of buffer " + std::to_string(b) + " (" +
                           std::to_string(values.front()) + " at " + std::to_string(time) +
                           ") not in the host's log of " + gate + ": " + log_.Describe(gate);
                }
            }
            ++figures_.recordsChecked;
        }
        verified = buffer.End();
        return {};
    }

    // A successful retrieval stores each record from where the station read
    // up to (a first read: the buffer's first position) exactly once.
    std::string CheckStoredOnce(const Planned& p, const Before& before, const omcsim::HistoryBuffer& buffer) {
        const uint64_t start = before.historyKnown ? HexOf(before.historyPosition.c_str()) : buffer.first;
        std::map<std::string, int32_t> expected;
        for (uint64_t position = std::max(start, buffer.first); position < buffer.End(); ++position) {
            const omcsim::Record& record = buffer.records[static_cast<std::size_t>(position - buffer.first)];
            for (const auto& [gate, values] : Expected(p.station, buffer, record)) ++expected[gate];
        }
        for (const auto& [gate, count] : before.logCounts) {
            const int32_t stored = HostLog::Count(gate) - count;
            const auto it = expected.find(gate);
            const int32_t want = it == expected.end() ? 0 : it->second;
            if (stored != want) {
                return gate + " was force-logged " + std::to_string(stored) + " times, the records since position " +
                       std::to_string(start) + " make " + std::to_string(want);
            }
        }
        return {};
    }

    bool ConsistentContext(const zqv::DriverContext& ctx, const Before& before, const Planned& p, int32_t rc) {
        std::string broken;
        if (ctx.commTimeout != CommTimeout() || ctx.interFrameGap != kInterFrameGap) broken = "line settings";
        else if (!PortConsistent() || ReadTimeoutNow() != CommTimeout()) broken = "port or its time-out";
        else if (ctx.modemMode != 0 || ctx.stopWord != 0 || ctx.emergencyArmed != 1) broken = "mode words";
        else if (ctx.sessionOpen[kStation] > 1 || ctx.timeAlertActive > 1 || ctx.dateAlertActive > 1) broken = "flags";
        else if (std::strcmp(ctx.passwords[kStation], "OMC26") != 0 || std::strcmp(ctx.passwords[0], "7086") != 0)
            broken = "passwords";
        auto polled = [](int s) { return std::find(std::begin(kHistoryStations), std::end(kHistoryStations), s) !=
                                         std::end(kHistoryStations); };
        for (int s = 0; s < zqv::kStations && broken.empty(); ++s) {
            if (ctx.connections[s] != ZQV_CONN_NONE) broken = "connection slot " + std::to_string(s);
            if (!polled(s) && ctx.sessionOpen[s] != 0) broken = "session of station " + std::to_string(s);
            for (int b = 0; b < zqv::kHistoryBuffers && broken.empty(); ++b) {
                const zqv::HistoryReadState& read = ctx.historyRead[s][b];
                if (read.known > 1 || (!polled(s) && read.known != 0) ||
                    strnlen(read.position, sizeof read.position) == sizeof read.position ||
                    strnlen(read.date, sizeof read.date) == sizeof read.date) {
                    broken = "history state of station " + std::to_string(s) + " buffer " + std::to_string(b);
                }
            }
        }
        if (broken.empty() && p.kind == Kind::WarmStart && ctx.sessionOpen[kStation] != 0) broken = "warm start";
        if (broken.empty() && p.buffer != 0) {
            const zqv::HistoryReadState& read = ctx.historyRead[p.station][p.buffer];
            if (rc != 0 && !before.historyKnown && read.known != 0) broken = "a failed first read marked its buffer read";
            if (rc != 0 && before.historyKnown && before.historyPosition != read.position)
                broken = "a failed retrieval moved its position";
        }
        if (broken.empty()) return true;
        ADD_FAILURE() << "context inconsistent: " << broken;
        return false;
    }

    omcsim::Random rng_;
    HostLog log_;
    uint64_t verifiedEnd_[zqv::kStations][zqv::kHistoryBuffers] = {};
};


class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Record times go through local time and back: one zone, no shifts.
        setenv("TZ", "UTC", 1);
        tzset();
        zqvtest::ResetHost();
    }
};

}  // namespace zqvsoak
