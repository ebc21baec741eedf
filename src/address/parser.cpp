// Gate address parser: request 3 (parse a gate address) and request 4 (parse
// a block, always refused).
#include "address/parser.h"

#include <cstring>
#include <limits>

#include "core/context.h"
#include "zqvomc/host_services.h"

namespace zqv {

namespace {

constexpr std::string_view kChannelLetters = "ACDEP";  // channel letter of A, V and H gates
constexpr std::string_view kIntervalLetters = "PQL";   // system interval of an I gate

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII only, whatever the process locale.
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool OneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

bool LengthIn(std::size_t length, std::size_t low, std::size_t high) { return length >= low && length <= high; }

// True when every position from `from` up to (not including) `end` lies in
// the text and holds a digit; an empty range holds.
bool DigitsAt(const char* text, std::size_t length, std::size_t from, std::size_t end) {
    if (end > length) return false;
    for (std::size_t i = from; i < end; ++i) {
        if (!IsDigit(text[i])) return false;
    }
    return true;
}

// The decimal number that starts at `from`, up to the first non-digit, the
// end of the text or `end` (0 when there is no digit). Saturates instead of
// overflowing.
int32_t NumberAt(const char* text, std::size_t length, std::size_t from, std::size_t end) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    int32_t value = 0;
    for (std::size_t i = from; i < length && i < end && IsDigit(text[i]); ++i) {
        const int32_t digit = text[i] - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

void UpperCase(char* text, std::size_t from, std::size_t length) {
    for (std::size_t i = from; i < length; ++i) text[i] = ToUpper(text[i]);
}

// The state of one parse: the working copy and the words written so far.
struct Parse {
    char* copy;
    std::size_t length;
    int32_t dataType;
    AddressWords& words;
    AddressNote& note;

    bool Refuse(AddressNote why) {
        note = why;
        return false;
    }
    char At(std::size_t position) const { return position < length ? copy[position] : '\0'; }
    bool Digits(std::size_t from, std::size_t end) const { return DigitsAt(copy, length, from, end); }
    // A channel or variable number: all the digits from `from` on.
    int32_t Number(std::size_t from) const { return NumberAt(copy, length, from, length); }
    // A station or ZQV number: the `count` digits from `from` on.
    int32_t Number(std::size_t from, std::size_t count) const { return NumberAt(copy, length, from, from + count); }
};

// "!sssCON" / "!sssDIS" (modem mode): connect and disconnect gates.
bool ConnectionCommand(Parse& p, bool connect) {
    p.words.auxCode = kAuxCode;
    p.words.varIndex = kConnectionIndex;
    p.words.valueBits = 16;
    UpperCase(p.copy, 0, p.length);
    if (!p.Digits(1, 4)) return p.Refuse(AddressNote::kPlcAddressDigits);
    p.words.station = p.Number(1, 3);
    if (connect) {
        p.words.varKind = VK_CONNECT;
        p.words.station += kConnectStationOffset;
    } else {
        p.words.varKind = VK_DISCONNECT;
    }
    if (p.dataType != ZQV_TYPE_COMMAND) return p.Refuse(AddressNote::kCommandType);
    return true;
}

// Addresses that start with "!": alarm scan, history read, and in modem
// mode connect and disconnect.
bool CommandGrammar(Parse& p, bool modemMode) {
    if (modemMode) {
        const std::size_t tail = p.length < 4 ? p.length : 4;
        UpperCase(p.copy, tail, p.length);
        const std::string_view command(p.copy + tail, p.length - tail);
        if (command == "CON") return ConnectionCommand(p, true);
        if (command == "DIS") return ConnectionCommand(p, false);
    }
    if (!p.Digits(2, 5)) return false;
    p.words.station = p.Number(2, 3);
    switch (p.At(1)) {
    case 'A':  // !Asss
        p.words.varKind = VK_ALARM_SCAN;
        return p.length == 5 && p.dataType == ZQV_TYPE_COMMAND;
    case 'H':  // !HsssBn, history buffer n = 1..4
        p.words.varKind = VK_HISTORY_READ;
        return p.length == 7 && p.dataType == ZQV_TYPE_COMMAND && p.At(5) == 'B' && p.At(6) >= '1' &&
               p.At(6) <= '4';
    default:
        return false;
    }
}

// "$xNNxsss" (modem mode): the gate that takes over incoming calls for ZQV NN.
bool AutoAnswerGrammar(Parse& p, uint32_t zqvNumber) {
    if (!p.Digits(2, 4)) return p.Refuse(AddressNote::kZqvDigits);
    if (static_cast<uint32_t>(p.Number(2, 2)) != zqvNumber) return p.Refuse(AddressNote::kZqvNumber);
    if (!p.Digits(5, 8)) return p.Refuse(AddressNote::kStationDigits);
    p.words.station = p.Number(5, 3);
    if (p.dataType != ZQV_TYPE_INT0 && p.dataType != ZQV_TYPE_INT1 && p.dataType != ZQV_TYPE_INT2) {
        return p.Refuse(AddressNote::kAutoAnswerType);
    }
    p.words.varKind = VK_AUTO_ANSWER;
    p.words.auxCode = kAuxCode;
    p.words.varIndex = 0;
    p.words.valueBits = 16;
    return true;
}

// Asss<c>n (alarm channel) and Vsss<c>n (actual value).
bool ChannelValue(Parse& p, int32_t dataType, int32_t varKind, int32_t valueBits) {
    if (!LengthIn(p.length, 6, 8)) return p.Refuse(AddressNote::kTooLong);
    if (p.dataType != dataType || !OneOf(p.At(4), kChannelLetters) || !p.Digits(5, p.length)) return false;
    p.words.varKind = varKind;
    p.words.varIndex = p.Number(5);
    p.words.valueBits = valueBits;
    return true;
}

// Tsss and Dsss: station time and date as text.
bool StationClock(Parse& p, int32_t varKind, int32_t varIndex) {
    if (p.length != 4 || p.dataType != ZQV_TYPE_TEXT) return false;
    p.words.varKind = varKind;
    p.words.varIndex = varIndex;
    return true;
}

// Csss<x>nL / Csss<x>nH: low or high end of a channel's scaling.
bool ChannelScaling(Parse& p) {
    if (!LengthIn(p.length, 7, 9)) return p.Refuse(AddressNote::kTooLong);
    if (p.dataType != ZQV_TYPE_REAL || !p.Digits(5, p.length - 1)) return false;
    const char end = p.At(p.length - 1);
    if (end != 'L' && end != 'H') return false;
    p.words.varKind = VK_CHANNEL_SCALING;
    p.words.varIndex = p.Number(5);
    p.words.valueBits = 32;
    return true;
}

// SsssSn<x>: scaling factor n; the last character is not looked at.
bool ScalingFactor(Parse& p) {
    if (!LengthIn(p.length, 6, 8)) return p.Refuse(AddressNote::kTooLong);
    if (p.dataType != ZQV_TYPE_REAL || p.At(4) != 'S' || !p.Digits(5, p.length - 1)) return false;
    p.words.varKind = VK_SCALING_FACTOR;
    p.words.varIndex = p.Number(5);
    p.words.valueBits = 32;
    return true;
}

// PsssVn: actual status n, an integer for 1..100, a real for 101..199.
bool ActualStatus(Parse& p) {
    if (!LengthIn(p.length, 6, 8) || p.At(4) != 'V') return p.Refuse(AddressNote::kTooLong);
    if (!p.Digits(5, p.length)) return false;
    const int32_t number = p.Number(5);
    p.words.varKind = VK_ACTUAL_STATUS;
    p.words.varIndex = number;
    if (number == 0) return false;
    if (number <= 100 && (p.dataType == ZQV_TYPE_INT0 || p.dataType == ZQV_TYPE_INT1)) return true;
    if (number >= 101 && number <= 199 && p.dataType == ZQV_TYPE_REAL) {
        p.words.valueBits = 32;
        return true;
    }
    return p.Refuse(AddressNote::kStatusNumberType);
}

// IsssP, IsssQ, IsssL: one system interval.
bool SystemInterval(Parse& p) {
    if (p.length != 5 || (p.dataType != ZQV_TYPE_INT0 && p.dataType != ZQV_TYPE_INT1)) {
        return p.Refuse(AddressNote::kIntervalForm);
    }
    if (!OneOf(p.At(4), kIntervalLetters)) return false;
    p.words.varKind = VK_SYSTEM_INTERVAL;
    return true;
}

// Hsss<c>nMIN, ...MAX, ...SUM, ...DIF: aggregates that history decoding fills.
bool HistoryAggregate(Parse& p) {
    p.words.varKind = VK_HISTORY_AGGREGATE;
    if (!LengthIn(p.length, 6, 11)) return p.Refuse(AddressNote::kIllegalAddress);
    if (!p.Digits(5, p.length - 3)) return false;
    p.words.varIndex = p.Number(5);
    const std::string_view suffix(p.copy + p.length - 3, 3);
    const bool letterOk = p.dataType == ZQV_TYPE_REAL ? OneOf(p.At(4), kChannelLetters) : p.At(4) == 'D';
    if (!letterOk) return false;
    if (suffix != "MIN" && suffix != "MAX" && suffix != "SUM" && suffix != "DIF") return false;
    p.words.valueBits = 32;
    return true;
}

// EsssDn (channel type RR) and Xsss<x>n (channel type RS): history gates.
bool HistoryChannel(Parse& p, int32_t varKind, bool integerOne, bool letterD) {
    p.words.varKind = varKind;
    if (!LengthIn(p.length, 6, 8)) return p.Refuse(AddressNote::kIllegalAddress);
    const bool typeOk = p.dataType == ZQV_TYPE_INT0 || (integerOne && p.dataType == ZQV_TYPE_INT1);
    if (!typeOk || (letterD && p.At(4) != 'D') || !p.Digits(5, p.length)) return false;
    p.words.varIndex = p.Number(5);
    return true;
}

// Every address that does not start with "!".
bool LetterGrammar(Parse& p, bool modemMode, uint32_t zqvNumber) {
    if (modemMode && p.At(0) == '$') return AutoAnswerGrammar(p, zqvNumber);
    if (!p.Digits(1, 4)) return false;
    p.words.station = p.Number(1, 3);
    switch (p.At(0)) {
    case 'A': return ChannelValue(p, ZQV_TYPE_INT0, VK_ALARM_CHANNEL, 16);
    case 'V': return ChannelValue(p, ZQV_TYPE_REAL, VK_ACTUAL_VALUE, 32);
    case 'T': return StationClock(p, VK_STATION_TIME, 0);
    case 'D': return StationClock(p, VK_STATION_DATE, 1);
    case 'C': return ChannelScaling(p);
    case 'S': return ScalingFactor(p);
    case 'P': return ActualStatus(p);
    case 'I': return SystemInterval(p);
    case 'H': return HistoryAggregate(p);
    case 'E': return HistoryChannel(p, VK_HISTORY_RR, false, true);
    case 'X': return HistoryChannel(p, VK_HISTORY_RS, true, false);
    default: return false;
    }
}

// The diagnostic that precedes "Parse Failed", with the working copy.
void LogNote(AddressNote note, const char* copy) {
    switch (note) {
    case AddressNote::kNone: break;
    case AddressNote::kPlcAddressDigits: err(ZQV_LOG_DIAG, "ZQVOMC: Parse() error in plc address tag %s", copy); break;
    case AddressNote::kCommandType: err(ZQV_LOG_DIAG, "ZQVOMC: Parse() Tag (%s) Illegal Tag Type", copy); break;
    case AddressNote::kZqvDigits: err(ZQV_LOG_OPER, "ZQVOMC: Parse() error in ZQV number. Tag %s", copy); break;
    case AddressNote::kZqvNumber: err(ZQV_LOG_OPER, "ZQVOMC: Parse() illegal ZQV number Tag %s", copy); break;
    case AddressNote::kStationDigits: err(ZQV_LOG_OPER, "ZQVOMC: Parse() error in Station no. Tag %s", copy); break;
    case AddressNote::kAutoAnswerType: err(ZQV_LOG_OPER, "ZQVOMC: Parse() Illegal tag type. Tag %s", copy); break;
    case AddressNote::kTooLong: err(ZQV_LOG_OPER, "ZQVOMC: Tag Address %s too long", copy); break;
    case AddressNote::kStatusNumberType:
        err(ZQV_LOG_OPER, "ZQVOMC: Tag %s, Illegal Address or Illegal type for this Addrss", copy);
        break;
    case AddressNote::kIntervalForm:
        err(ZQV_LOG_OPER, "ZQVOMC: Address length or Tag Type is wrong. tag %s", copy);
        break;
    case AddressNote::kIllegalAddress: err(ZQV_LOG_OPER, "ZQVOMC: Illegal Tag Address, %s ", copy); break;
    }
}

// The host's address text, read no further than one character past the
// longest address: its length, or kAddressCopySize when it is longer (or not
// terminated within that many characters).
std::size_t BoundedLength(const char* address) { return strnlen(address, kAddressCopySize); }

}  // namespace

void ParseGateAddress(std::string_view address, int32_t dataType, bool modemMode, uint32_t zqvNumber,
                      AddressParse& result) {
    result.accepted = false;
    result.note = AddressNote::kNone;
    std::memset(result.copy, 0, sizeof result.copy);
    const std::size_t length = address.substr(0, address.find('\0')).size();
    if (length > kAddressMaxLength) return;
    std::memcpy(result.copy, address.data(), length);

    Parse p{result.copy, length, dataType, result.words, result.note};
    result.accepted = p.At(0) == '!' ? CommandGrammar(p, modemMode) : LetterGrammar(p, modemMode, zqvNumber);
}

int32_t ParseAddress(ZqvRequest* request) {
    auto* tag = static_cast<TagDescriptor*>(request->argument);
    if (tag == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: Parse Failed. Address %s", "(null)");
        return ZQV_FAILED;
    }
    tag->auxCode = kAuxCode;
    tag->valueBits = 16;
    tag->station = 0;
    tag->varKind = 0;
    const char* address = tag->address;
    if (address == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: Parse Failed. Address %s", "(null)");
        return ZQV_FAILED;
    }

    const DriverContext* context = ContextOf(request);
    const bool modemMode = context != nullptr && context->modemMode == 1;
    const std::size_t length = BoundedLength(address);
    AddressParse result;
    result.words = {tag->station, tag->varKind, tag->varIndex, tag->auxCode, tag->valueBits};
    ParseGateAddress(std::string_view(address, length), tag->dataType, modemMode, request->zqvNumber, result);
    tag->station = result.words.station;
    tag->varKind = result.words.varKind;
    tag->varIndex = result.words.varIndex;
    tag->auxCode = result.words.auxCode;
    tag->valueBits = result.words.valueBits;
    if (result.accepted) return ZQV_OK;

    LogNote(result.note, result.copy);
    err(ZQV_LOG_OPER, "ZQVOMC: Parse Failed. Address %.*s", static_cast<int>(length), address);
    return ZQV_FAILED;
}

int32_t ParseBlock(ZqvRequest* request) {
    const auto* block = static_cast<const BlockParseParams*>(request->argument);
    const char* address = block != nullptr ? block->address : nullptr;
    if (address == nullptr) {
        err(ZQV_LOG_OPER, "ZQVOMC: Parse failed. Blocks not supported. Address %s", "(null)");
    } else {
        err(ZQV_LOG_OPER, "ZQVOMC: Parse failed. Blocks not supported. Address %.*s",
            static_cast<int>(BoundedLength(address)), address);
    }
    return ZQV_FAILED;
}

}  // namespace zqv
