/*
 * Turns gate text into what the driver takes. ParseGateSpec splits "ADDRESS:TYPE", checks the
 * address and upper-cases it, then takes the type from a name or number, or else from the
 * address's first character through DefaultDataType; ReadGateFile runs each line of a gate file
 * through it. CheckWriteValue screens written text by address form. EncodeValue then packs it into
 * a ValueArea by data type and value width, and DecodeValue reverses that for reads. GateIo points
 * at the caller's address string and area, so both must live through the request.
 */
#include "gates.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <sstream>

#include "errors.h"
#include "safe_file.h"
#include "text.h"

namespace zqvomc {

namespace {

struct TypeName {
    const char* name;
    int32_t type;
};

// Matched against the lower-cased name, so "INT", "Int0" and "int" give the same type; "cmd" is
// another spelling of command.
constexpr TypeName kTypeNames[] = {
    {"int", ZQV_TYPE_INT0},  {"int0", ZQV_TYPE_INT0},        {"int1", ZQV_TYPE_INT1},
    {"int2", ZQV_TYPE_INT2}, {"real", ZQV_TYPE_REAL},        {"command", ZQV_TYPE_COMMAND},
    {"cmd", ZQV_TYPE_COMMAND}, {"text", ZQV_TYPE_TEXT},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Limit passed to ReadBoundedFile: gate files larger than 1 MiB are refused.
constexpr std::size_t kGateFileMax = 1024 * 1024;

}  // namespace

std::optional<int32_t> DefaultDataType(std::string_view address) {
    if (address.empty()) return std::nullopt;
    switch (address[0]) {
        case '!': return ZQV_TYPE_COMMAND;
        case '$': return ZQV_TYPE_INT0;
        case 'V':
        case 'C':
        case 'S':
        case 'H': return ZQV_TYPE_REAL;
        case 'T':
        case 'D': return ZQV_TYPE_TEXT;
        case 'A':
        case 'E':
        case 'X':
        case 'I': return ZQV_TYPE_INT0;
        case 'P': {
            // P012V105: registers 101..199 hold reals.
            long number = 0;
            // Digits start after the "P", three station digits and a letter: "P012V105" reads 105
            // and gives real. A fourth digit pushes the number to 1000 or more, which stops the
            // loop before it can overflow and falls outside 101..199; an address of five
            // characters or fewer reads 0 and gives integer.
            std::size_t i = 5;
            while (i < address.size() && IsDigit(address[i]) && number < 1000) number = number * 10 + (address[i++] - '0');
            return number >= 101 && number <= 199 ? ZQV_TYPE_REAL : ZQV_TYPE_INT0;
        }
        default: return std::nullopt;
    }
}

std::optional<int32_t> DataTypeFromName(std::string_view name) {
    // Lower-cases ASCII letters only.
    const std::string lower = [&] {
        std::string s(name);
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    }();
    for (const TypeName& t : kTypeNames) {
        if (lower == t.name) return t.type;
    }
    // Numbers are parsed from the name as given; of the codes, only 0, 1, 2, 3, 6 and 7 are
    // accepted.
    const auto number = ParseInteger(name);
    if (number && (*number == 0 || *number == 1 || *number == 2 || *number == 3 || *number == 6 || *number == 7))
        return static_cast<int32_t>(*number);
    return std::nullopt;
}

const char* DataTypeName(int32_t dataType) {
    switch (dataType) {
        case ZQV_TYPE_INT0: return "int";
        case ZQV_TYPE_INT1: return "int1";
        case ZQV_TYPE_INT2: return "int2";
        case ZQV_TYPE_REAL: return "real";
        case ZQV_TYPE_COMMAND: return "command";
        case ZQV_TYPE_TEXT: return "text";
        default: return "?";
    }
}

const char* DataTypeNames() { return "int, int1, int2, real, command, text (or 0, 1, 2, 3, 6, 7)"; }

GateSpec ParseGateSpec(std::string_view text, const std::string& where) {
    const std::string prefix = where.empty() ? "" : where + ": ";
    std::string address(text);
    std::string typeText;
    // The type follows the last colon; no address form holds a colon.
    if (const auto colon = address.rfind(':'); colon != std::string::npos) {
        typeText = address.substr(colon + 1);
        address.resize(colon);
    }
    address = Trim(address);
    if (address.empty()) throw UsageError(prefix + "empty gate address");
    // The length is checked after trimming but before upper-casing.
    if (address.size() > 32) throw UsageError(prefix + "address " + Escape(address) + " is longer than 32 characters");
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // Rejects space, every control byte, DEL and every non-ASCII byte.
        if (byte <= 0x20 || byte >= 0x7F)
            throw UsageError(prefix + "address \"" + Escape(address) + "\" holds a blank or control character");
    }
    // The driver knows addresses in capitals only: v012a1 is V012A1.
    address = Upper(address);
    GateSpec spec;
    spec.address = address;
    if (!typeText.empty()) {
        const auto type = DataTypeFromName(Trim(typeText));
        if (!type) throw UsageError(prefix + "unknown data type \"" + Escape(typeText) + "\" (use " + DataTypeNames() + ")");
        spec.dataType = *type;
        // An explicit type returns before the address form is looked at, so "Q1:int" is accepted
        // while a bare "Q1" is refused below.
        return spec;
    }
    const auto type = DefaultDataType(address);
    if (!type) {
        throw UsageError(prefix + "unknown address " + address +
                         ": no address form starts with '" + Escape(address.substr(0, 1)) +
                         "' (V, A, T, D, C, S, P, I, H, E, X, !A, !H, !nnnCON, !nnnDIS, $)");
    }
    spec.dataType = *type;
    return spec;
}

std::vector<GateSpec> ReadGateFile(const std::string& path) {
    std::istringstream in(ReadBoundedFile(path, kGateFileMax, "gate file"));
    std::vector<GateSpec> gates;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Every line is counted, blank and comment lines included, so messages give the file's
        // real line number.
        ++number;
        // A '#' anywhere on the line drops the rest of it.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        // "ADDRESS TYPE" reads as "ADDRESS:TYPE".
        if (const auto blank = line.find_first_of(" \t"); blank != std::string::npos) {
            const std::string rest = Trim(line.substr(blank));
            // "P012V5 int1" becomes "P012V5:int1", while "P012V5 int1 x" has a second blank and is
            // refused.
            if (rest.find_first_of(" \t") != std::string::npos)
                throw UsageError(path + ":" + std::to_string(number) + ": expected ADDRESS [TYPE]");
            line = line.substr(0, blank) + ":" + rest;
        }
        gates.push_back(ParseGateSpec(line, path + ":" + std::to_string(number)));
    }
    // A file holding only blanks and comments is a usage error rather than an empty list.
    if (gates.empty()) throw UsageError("gate file " + path + " names no gate");
    return gates;
}

namespace {

// "NN?NN?NN" with digits and this separator.
bool ClockShape(const std::string& text, char separator) {
    if (text.size() != 8 || text[2] != separator || text[5] != separator) return false;
    for (const int i : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(text[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

// Assumes two digits at `at`; it is only called after ClockShape has passed, because && stops at
// the first false check.
int PairAt(const std::string& text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

bool CheckWriteValue(const GateSpec& spec, const std::string& text, std::string* why) {
    const char form = spec.address.empty() ? '\0' : spec.address[0];
    if (spec.dataType == ZQV_TYPE_TEXT && form == 'T') {
        if (Upper(text) == "NOW") return true;
        // "now" matches in any case; "24:00:00" fails on the hour check.
        if (ClockShape(text, ':') && PairAt(text, 0) <= 23 && PairAt(text, 3) <= 59 && PairAt(text, 6) <= 59) return true;
        *why = "\"" + Escape(text) + "\" is not a time HH:MM:SS (00:00:00 to 23:59:59) or now";
        return false;
    }
    if (spec.dataType == ZQV_TYPE_TEXT && form == 'D') {
        if (Upper(text) == "TODAY") return true;
        // The two-digit year is unchecked and the day is not matched to the month, so "24/02/31"
        // passes.
        if (ClockShape(text, '/') && PairAt(text, 3) >= 1 && PairAt(text, 3) <= 12 && PairAt(text, 6) >= 1 &&
            PairAt(text, 6) <= 31)
            return true;
        *why = "\"" + Escape(text) + "\" is not a date YY/MM/DD (month 01..12, day 01..31) or today";
        return false;
    }
    if ((form == 'P' || form == 'I') && spec.dataType != ZQV_TYPE_REAL && spec.dataType != ZQV_TYPE_TEXT &&
        spec.dataType != ZQV_TYPE_COMMAND) {
        const auto value = ParseInteger(text);
        if (value && *value >= 0 && *value <= 65535) return true;
        *why = "\"" + Escape(text) + "\" is not an integer from 0 to 65535 (the station takes an unsigned 16-bit word)";
        return false;
    }
    // Other forms are left to EncodeValue's type check.
    return true;
}

const char* KindName(int32_t varKind) {
    switch (varKind) {
        case VK_HISTORY_RS: return "history event RS";
        case VK_ALARM_SCAN: return "alarm scan";
        case VK_HISTORY_READ: return "history read";
        case VK_ALARM_CHANNEL: return "alarm channel";
        case VK_ACTUAL_VALUE: return "actual value";
        case VK_STATION_TIME: return "station time";
        case VK_STATION_DATE: return "station date";
        case VK_CHANNEL_SCALING: return "channel scaling";
        case VK_SCALING_FACTOR: return "scaling factor";
        case VK_ACTUAL_STATUS: return "actual status";
        case VK_SYSTEM_INTERVAL: return "system interval";
        case VK_HISTORY_AGGREGATE: return "history aggregate";
        case VK_HISTORY_RR: return "history event RR";
        case VK_AUTO_ANSWER: return "auto answer";
        case VK_CONNECT: return "connect";
        case VK_DISCONNECT: return "disconnect";
        default: return "-";
    }
}

bool IsReceiveOnly(int32_t varKind) {
    return varKind == VK_HISTORY_RS || varKind == VK_ALARM_CHANNEL || varKind == VK_HISTORY_AGGREGATE ||
           varKind == VK_HISTORY_RR;
}

bool IsWritable(int32_t varKind) { return ZqvKindIsWritable(varKind) != 0; }

std::string DecodeValue(int32_t dataType, int32_t valueBits, const ValueArea& area) {
    if (dataType == ZQV_TYPE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(area.bytes);
        // Reads up to the first zero byte; strnlen caps it at the area's 256 bytes when there is
        // none.
        return Escape(std::string_view(text, strnlen(text, sizeof area.bytes)));
    }
    // A 32-bit value is read as a real; any other width is read as a 16-bit word.
    if (valueBits == 32) return FormatFloat(ZqvValueReal(area.bytes));
    return FormatInt(ZqvValueWord(area.bytes));
}

bool EncodeValue(int32_t dataType, int32_t valueBits, const std::string& text, ValueArea* area, std::string* why) {
    *area = ValueArea{};
    if (dataType == ZQV_TYPE_TEXT) {
        // Text of 256 bytes or more is refused, so at least one zero byte always follows it; 255
        // bytes fit.
        if (text.size() >= sizeof area->bytes) {
            *why = "text too long";
            return false;
        }
        std::memcpy(area->bytes, text.data(), text.size());
        return true;
    }
    if (valueBits == 32) {
        const auto value = ParseReal(text);
        // Refuses NaN, infinities and any magnitude a float cannot hold, such as "1e39".
        if (!value || !std::isfinite(*value) || std::fabs(*value) > static_cast<double>(FLT_MAX)) {
            *why = "\"" + Escape(text) + "\" is not a real number";
            return false;
        }
        ZqvSetValueReal(area->bytes, static_cast<float>(*value));
        return true;
    }
    const auto value = ParseInteger(text);
    // The range takes both signed and unsigned 16-bit spellings.
    if (!value || *value < -32768 || *value > 65535) {
        *why = "\"" + Escape(text) + "\" is not an integer from -32768 to 65535";
        return false;
    }
    // Only the low 16 bits are kept: -1 becomes 0xFFFF, the same word as 65535.
    ZqvSetValueWord(area->bytes, static_cast<uint16_t>(static_cast<uint32_t>(*value) & 0xFFFFu));
    return true;
}

TagIoDescriptor GateIo(const std::string& address, int32_t dataType, const TagDescriptor& tag, ValueArea* area) {
    TagIoDescriptor io{};
    // Stores the string's pointer, not a copy, so `address` must not change or go away before the
    // request ends.
    io.address = address.c_str();
    io.station = tag.station;
    io.varKind = tag.varKind;
    io.varIndex = tag.varIndex;
    io.auxCode = tag.auxCode;
    io.valueBits = tag.valueBits;
    io.dataType = dataType;
    // The driver reads and writes the caller's area directly through this pointer.
    io.value = area->bytes;
    return io;
}

}  // namespace zqvomc
