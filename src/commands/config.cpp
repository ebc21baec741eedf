/*
 * Reads and writes a channel's configuration on the station: its scaling, its scaling factor, its
 * actual status and the system intervals. Most commands name their channel by the gate address
 * from a fixed position and run one exchange. They blank the answer's quotes and parse it with a
 * Scanner, and the number of fields converted decides acceptance. Sets take the new value from the
 * gate's descriptor. Setting one scaling limit first reads the whole scaling back, so the other
 * numbers go out as the station holds them.
 */
#include "commands/config.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands/scanner.h"
#include "host/gate_storage.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

// Room for any float in fixed notation with six decimals: the largest, about 3.4e38, needs a sign,
// 39 digits, a point and six decimals, 47 characters.
constexpr std::size_t kNumberSize = 64;

// The part of the gate address from `position` to its end.
const char* ChannelField(const GateCall* call, std::size_t position) {
    // An address no longer than `position` gives an empty field: with position 4, "ABCD12" gives
    // "12" and "ABCD" gives "".
    return std::strlen(call->address) > position ? call->address + position : "";
}

char LastCharacter(const GateCall* call) {
    const std::size_t n = std::strlen(call->address);
    return n > 0 ? call->address[n - 1] : '\0';
}

// Echoed channel name, then the scaling's first, second, integer, lowLimit and
// highLimit: the count of fields converted.
int ScanScaling(char* payload, ChannelScaling* scaling) {
    CleanQuotes(payload);
    int32_t integer = 0;
    Scanner scan(payload);
    int fields = SkipEchoedName(scan);
    if (scan.Float(&scaling->first)) ++fields;
    scan.Literal(',');
    if (scan.Float(&scaling->second)) ++fields;
    scan.Literal(',');
    if (scan.Int(&integer)) ++fields;
    scan.Literal(',');
    if (scan.Float(&scaling->lowLimit)) ++fields;
    scan.Literal(',');
    if (scan.Float(&scaling->highLimit)) ++fields;
    scaling->integer = static_cast<uint16_t>(static_cast<uint32_t>(integer) & 0xFFFFu);
    return fields;
}

// Echoed channel name and the scaling factor: the count of fields converted.
int ScanFactor(char* payload, float* factor) {
    CleanQuotes(payload);
    Scanner scan(payload);
    int fields = SkipEchoedName(scan);
    if (scan.Float(factor)) ++fields;
    return fields;
}

struct Interval {
    char letter;
    int32_t value;
};

// One interval: its letter and its value; the count of fields converted.
int ScanInterval(Scanner& scan, Interval* interval) {
    int fields = 0;
    // A failed letter stops the Scanner, so the value is not converted either and the count is 0.
    if (scan.Space().Char(&interval->letter)) ++fields;
    scan.Space().Literal(',');
    if (scan.Int(&interval->value)) ++fields;
    return fields;
}

// FormatFixed6 returns 0 when formatting fails, which leaves the field empty; 1.5 becomes
// "1.500000".
std::string_view Fixed6(double value, char (&buffer)[kNumberSize]) {
    return {buffer, FormatFixed6(value, buffer, sizeof buffer)};
}

}  // namespace

CommandResult GetChannelScaling(GateCall* call, ChannelScaling* scaling) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Get Channel Scaling retry ", true,
                                               "ZQVOMC: Get Channel Scaling: "};
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*CHSC %s", ChannelField(call, 4));
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    if (ScanScaling(payload, scaling) < 6) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Channel Scaling, sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult SetChannelScaling(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Set Channel Scaling retry ", true,
                                               "ZQVOMC: Set Channel Scaling: "};
    ChannelScaling scaling{};
    // The command writes all five numbers, so reading first keeps the other four as the station
    // holds them.
    const CommandResult read = GetChannelScaling(call, &scaling);
    if (read != CommandResult::kDone) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Set channel scaling, GetChannelScaling() failed.");
        return read;
    }
    const float value = ZqvValueReal(call->io->value);
    // An address ending in L sets the low limit; any other last character, an empty address
    // included, sets the high limit.
    if (LastCharacter(call) == 'L') {
        scaling.lowLimit = value;
    } else {
        scaling.highLimit = value;
    }
    char first[kNumberSize], second[kNumberSize], low[kNumberSize], high[kNumberSize];
    const auto a = Fixed6(scaling.first, first);
    const auto b = Fixed6(scaling.second, second);
    const auto c = Fixed6(scaling.lowLimit, low);
    const auto d = Fixed6(scaling.highLimit, high);
    char command[kFrameSize];
    // For example "*CHSC 12,1.000000,0.000000,65535,0.000000,100.000000" when the channel field is
    // "12".
    std::snprintf(command, sizeof command, "*CHSC %s,%.*s,%.*s,%u,%.*s,%.*s", ChannelField(call, 4),
                  static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data(),
                  static_cast<unsigned>(scaling.integer), static_cast<int>(c.size()), c.data(),
                  static_cast<int>(d.size()), d.data());
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    ChannelScaling echoed{};
    // The echoed scaling is parsed only to count its fields; six accept the write.
    if (ScanScaling(payload, &echoed) < 6) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Channel Scaling, sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult GetScalingFactor(GateCall* call, float* factor) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Get Scaling Factor retry ", true,
                                               "ZQVOMC: Get Scaling Factor: "};
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*SCFA %s", ChannelField(call, 4));
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    // Two fields: the echoed channel name and the factor.
    if (ScanFactor(payload, factor) < 2) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get Scaling factor, sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult SetScalingFactor(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Set Scaling Factor retry ", true,
                                               "ZQVOMC: Set scaling factor: "};
    char number[kNumberSize];
    const auto text = Fixed6(ZqvValueReal(call->io->value), number);
    char command[kFrameSize];
    std::snprintf(command, sizeof command, "*SCFA %s,%.*s", ChannelField(call, 4), static_cast<int>(text.size()),
                  text.data());
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    float echoed = 0.0f;
    if (ScanFactor(payload, &echoed) < 2) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Set Scaling factor, sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult GetActualStatus(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Get Actual Status retry ", true,
                                               "ZQVOMC: Get Actual Status: "};
    char command[kFrameSize];
    // Actual status gates carry their channel field one character later than scaling and factor
    // gates.
    std::snprintf(command, sizeof command, "*ACST %s", ChannelField(call, 5));
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    // An answer holding no number is not refused: it sets 0. Word gates keep the low 16 bits, so
    // 70000 becomes 4464.
    if (call->io->dataType == ZQV_TYPE_REAL) {
        ZqvSetValueReal(call->io->value, ToFloat(TextToReal(payload)));
    } else {
        ZqvSetValueWord(call->io->value, static_cast<uint16_t>(static_cast<uint32_t>(TextToInt(payload)) & 0xFFFFu));
    }
    return CommandResult::kDone;
}

CommandResult SetActualValue(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Set Actual Status retry ", true,
                                               "ZQVOMC: Set Actual Status: "};
    const bool real = call->io->dataType == ZQV_TYPE_REAL;
    const float written = ZqvValueReal(call->io->value);
    const uint16_t word = ZqvValueWord(call->io->value);
    char command[kFrameSize];
    if (real) {
        char number[kNumberSize];
        const auto text = Fixed6(written, number);
        std::snprintf(command, sizeof command, "*ACST %s,%.*s", ChannelField(call, 5), static_cast<int>(text.size()),
                      text.data());
    } else {
        std::snprintf(command, sizeof command, "*ACST %s,%u", ChannelField(call, 5), static_cast<unsigned>(word));
    }
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    // The echo is converted the same way as a read. A word gate compares the whole parsed integer,
    // so an echo of 65536 does not match a written 0.
    const bool same = real ? ToFloat(TextToReal(payload)) == written : TextToInt(payload) == static_cast<int32_t>(word);
    if (!same) {
        err(ZQV_LOG_DIAG, "ZQVOMC: SetActualValue(),values mismatch");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

CommandResult GetSystemInterval(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Get System Interval retry ", true,
                                               "ZQVOMC: Get System Interval: "};
    char payload[kResponseBufferSize];
    // The answer is three letter and value pairs, e.g. P,10,Q,20,L,30 once quotes are blanked.
    const CommandResult rc = ExchangeFor(call, "*SYIN", kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    CleanQuotes(payload);
    // Three intervals, each a letter and a value.
    Interval intervals[3] = {};
    Scanner scan(payload);
    int fields = ScanInterval(scan, &intervals[0]);
    scan.Literal(',');
    fields += ScanInterval(scan, &intervals[1]);
    scan.Literal(',');
    fields += ScanInterval(scan, &intervals[2]);
    if (fields < 6) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get System Interval, sscanf() failed");
        return CommandResult::kRefused;
    }
    // The pairs must come in the order P, Q, L; the field count alone would accept any three
    // letters.
    if (intervals[0].letter != 'P' || intervals[1].letter != 'Q' || intervals[2].letter != 'L') {
        err(ZQV_LOG_DIAG, "ZQVOMC: Get System Interval, Illegal response data");
        return CommandResult::kRefused;
    }
    // The fifth address character picks the pair. With the answer above, Q sets the gate's word to
    // 20; a letter naming no pair refuses without a log line.
    const char letter = call->address[4];
    for (const Interval& interval : intervals) {
        if (interval.letter == letter) {
            ZqvSetValueWord(call->io->value, static_cast<uint16_t>(static_cast<uint32_t>(interval.value) & 0xFFFFu));
            return CommandResult::kDone;
        }
    }
    return CommandResult::kRefused;
}

CommandResult SetSystemInterval(GateCall* call) {
    static constexpr CommandMessages kMessages{"ZQVOMC: Set System Interval retry ", true,
                                               "ZQVOMC: Set system interval: "};
    char command[kFrameSize];
    // Sends the gate's letter and word, e.g. "*SYIN Q,20"; an answer that parses to one letter and
    // value accepts.
    std::snprintf(command, sizeof command, "*SYIN %c,%u", call->address[4],
                  static_cast<unsigned>(ZqvValueWord(call->io->value)));
    char payload[kResponseBufferSize];
    const CommandResult rc = ExchangeFor(call, command, kMessages, payload);
    if (rc != CommandResult::kDone) return rc;
    CleanQuotes(payload);
    Interval echoed{};
    Scanner scan(payload);
    if (ScanInterval(scan, &echoed) < 2) {
        err(ZQV_LOG_DIAG, "ZQVOMC: Set System Interval, sscanf() failed");
        return CommandResult::kRefused;
    }
    return CommandResult::kDone;
}

}  // namespace zqv
