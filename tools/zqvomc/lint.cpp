/*
 * Checks the user's files without a station. LintInitFile reads an initialisation file as the
 * driver does: blanks dropped, reading stops at the first empty line and after 100 lines, and each
 * kept line goes to CheckInitLine. LintStationFile first rejects lines too long for the driver. It
 * then lets omc-sim's parser report its first error, and finally scans the text again for
 * addresses, passwords, buffers and event-buffer columns. A finding's line is 1-based, or 0 for
 * the whole file.
 */
#include "lint.h"

#include <ctime>
#include <sstream>

#include "omcsim.h"
#include "text.h"

namespace zqvomc {

namespace {

// The driver's limits of an initialisation file.
constexpr int kInitMaxLines = 100;
constexpr std::size_t kInitLineLimit = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool DigitsOnly(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

// The line's text as the driver keeps it: every character above a blank.
std::string Kept(const std::string& line) {
    std::string kept;
    for (const char c : line) {
        // The signed cast also drops bytes of 0x80 and above, which are negative. For example, "
        // COMM_TIMEOUT = 5\t" is kept as "COMM_TIMEOUT=5".
        if (static_cast<signed char>(c) > 0x20) kept += c;
    }
    return kept;
}

std::string CheckInitLine(const std::string& line) {
    if (line.find("PASSWORD=") != std::string::npos) {
        // Three digits, "PASSWORD=" at offset 3, and at least one character after it. For example,
        // "012PASSWORD=abc" gives station "012" and word "abc". Case is kept here, unlike the
        // other keys.
        const bool shape = line.size() > 12 && line.compare(3, 9, "PASSWORD=") == 0 && IsDigit(line[0]) &&
                           IsDigit(line[1]) && IsDigit(line[2]);
        if (!shape) return "a password line is NNNPASSWORD=WORD with a three-digit station number; the driver ignores it";
        const std::string word = line.substr(12);
        if (word.size() > 6) return "password of station " + line.substr(0, 3) + " is longer than 6 characters; the driver ignores it";
        for (const char c : word) {
            if (!IsAlnum(c)) return "password of station " + line.substr(0, 3) + " holds a character other than A-Z, a-z, 0-9; the driver ignores it";
        }
        return "";
    }
    const std::string upper = Upper(line);
    // The length cap leaves at most four characters after "TIMEDIFF="; a longer line falls through
    // to the unknown-line message at the end.
    if (upper.rfind("TIMEDIFF=", 0) == 0 && upper.size() <= 13) {
        const std::string value = upper.substr(9);
        // DigitsOnly runs before stoul, so stoul never sees a non-digit; "0000" passes DigitsOnly
        // and then fails the zero test.
        if (!DigitsOnly(value) || value.size() > 4 || std::stoul(value) == 0) return "TIMEDIFF takes 1 to 9999 seconds; the driver ignores this line";
        return "";
    }
    if (upper == "MODEM") return "";
    if (upper.rfind("COMM_TIMEOUT", 0) == 0) {
        std::string digits;
        // Digits are read from index 13, one character after "COMM_TIMEOUT", and stop at the first
        // non-digit. For example, "COMM_TIMEOUT=5" gives "5" and "COMM_TIMEOUT=90" gives 90, which
        // the range check refuses.
        for (std::size_t i = 13; i < upper.size() && IsDigit(upper[i]); ++i) digits += upper[i];
        if (upper.size() <= 13 || digits.empty()) return "COMM_TIMEOUT=SECONDS expected; the driver ignores this line";
        // The nine-digit cap comes first, so stoul's value fits before it is compared with 1..60.
        if (digits.size() > 9 || std::stoul(digits) < 1 || std::stoul(digits) > 60)
            return "COMM_TIMEOUT takes 1 to 60 seconds; the driver ignores this line";
        return "";
    }
    // At most five characters after "IFG=", so stoi cannot overflow.
    if (upper.rfind("IFG=", 0) == 0 && upper.size() <= 9) {
        const std::string value = upper.substr(4);
        if (!DigitsOnly(value) || std::stoi(value) < 50 || std::stoi(value) > 1000)  // at most five digits here
            return "IFG takes 50 to 1000 ms; the driver ignores this line";
        return "";
    }
    return "the driver knows no line " + Escape(line) + " (NNNPASSWORD=, TIMEDIFF=, COMM_TIMEOUT=, IFG=, MODEM)";
}

}  // namespace

std::vector<Finding> LintInitFile(const std::string& text) {
    std::vector<Finding> findings;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool stopped = false;
    int stoppedAt = 0;
    while (std::getline(in, raw)) {
        ++number;
        // A CR-LF file reads like an LF file.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string line = Kept(raw);
        // After an empty line, the first non-empty line gives one finding, placed at the empty
        // line, and ends the check; empty lines up to the end give none.
        if (stopped) {
            if (!line.empty()) {
                findings.push_back({stoppedAt, "the driver stops reading at this blank line; line " + FormatInt(number) +
                                                   " and those after it are ignored"});
                break;
            }
            continue;
        }
        if (number > kInitMaxLines) {
            findings.push_back({number, "the driver reads " + FormatInt(kInitMaxLines) +
                                            " lines at most; this line and those after it are ignored"});
            break;
        }
        if (line.empty()) {
            stopped = true;
            stoppedAt = number;
            continue;
        }
        if (line.size() > kInitLineLimit) {
            findings.push_back({number, "longer than " + FormatInt(kInitLineLimit) + " characters"});
            // A line that is too long gets this finding only; its content is not checked.
            continue;
        }
        const std::string why = CheckInitLine(line);
        if (!why.empty()) findings.push_back({number, why});
    }
    return findings;
}

Finding StationFileFinding(const omcsim::ConfigError& error) {
    // The error's text may start with its line, which the finding carries.
    std::string message = error.what();
    // The prefix is removed only when it names the same line as error.line().
    const std::string prefix = "line " + FormatInt(error.line()) + ": ";
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    return {error.line(), Escape(message)};
}

namespace {

// What the driver takes of a station's identity: the name token of its
// answer to "*SYTE " (kNameSize less its end) and one received frame.
constexpr std::size_t kDriverNameMax = 99;
constexpr std::size_t kDriverFrameMax = 3000;

// Lines the driver cannot take whatever omc-sim makes of them: a name longer
// than the driver reads, a line longer than one of its frames.
void CheckLongLines(const std::string& text, std::vector<Finding>* findings) {
    std::size_t start = 0;
    // Lines are counted from 1; `length` excludes the '\n', and a last line without one ends at
    // the text's end.
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        const std::size_t keyAt = text.find_first_not_of(" \t", start);
        // A name line is one whose first word, after blanks and tabs, is "name". A keyAt past
        // `end` belongs to a later line and does not count.
        const bool name = keyAt < end && text.compare(keyAt, 5, "name ") == 0;
        // The whole line may be 106 characters, 99 plus 7 for "name " and more; a 107-character
        // name line is reported.
        if (name && length > kDriverNameMax + 7) {
            findings->push_back({number, "the station name is longer than the " + FormatInt(kDriverNameMax) +
                                             " characters the driver reads: its login fails"});
        } else if (length > kDriverFrameMax) {
            findings->push_back({number, "a line of " + FormatInt(static_cast<long long>(length)) +
                                             " characters: longer than any frame the driver receives (" +
                                             FormatInt(kDriverFrameMax) + ")"});
        }
        start = end + 1;
    }
}

}  // namespace

std::vector<Finding> LintStationFile(const std::string& text) {
    std::vector<Finding> findings;
    CheckLongLines(text, &findings);
    // Long lines are reported alone, without parsing.
    if (!findings.empty()) return findings;
    try {
        (void)omcsim::ParseStationConfig(text, std::time(nullptr));
    } catch (const omcsim::ConfigError& e) {
        findings.push_back(StationFileFinding(e));
        return findings;
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Indexed by buffer number 1..4; index 0 is unused.
    bool buffers[5] = {};
    bool address = false;
    int eventBufferLine = 0;
    int eventColumns = 0;
    // Runs at each buffer line and after the last line, so every RR or RS buffer is judged on the
    // columns line seen before the next buffer.
    auto closeEventBuffer = [&] {
        if (eventBufferLine > 0 && eventColumns < 2)
            findings.push_back({eventBufferLine, "an event buffer needs at least two columns for the driver to take its header"});
        eventBufferLine = 0;
    };
    while (std::getline(in, line)) {
        ++number;
        // A comment from '#' is cut off before the line is split into words.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string key;
        std::string value;
        words >> key >> value;
        if (key == "address") {
            address = true;
            const auto given = ParseInteger(value);
            if (given && *given > 999)
                findings.push_back({number, "address " + value + " is over 999: the driver addresses stations 0..999"});
        } else if (key == "password" && value != "none" && value.size() > 6) {
            findings.push_back({number, "password longer than 6 characters: the driver cannot send it, so it cannot write"});
        } else if (key == "buffer") {
            closeEventBuffer();
            const auto n = ParseInteger(value);
            // Buffer numbers outside 1..4 are not recorded.
            if (n && *n >= 1 && *n <= 4) buffers[*n] = true;
            std::string type;
            words >> type;
            if (type == "RR" || type == "RS") {
                eventBufferLine = number;
                eventColumns = 0;
            }
        } else if (key == "columns" && eventBufferLine > 0) {
            // The first column word is already in `value`, hence the start at 1. For example,
            // "columns a b" gives 2, and a bare "columns" gives 1.
            eventColumns = 1;
            while (words >> value) ++eventColumns;
        }
    }
    closeEventBuffer();
    if (!address) findings.push_back({0, "no address line: the station reports address 1 whatever it is asked as"});
    std::string missing;
    for (int b = 1; b <= 4; ++b) {
        // For example, only buffers 1 and 3 present gives "2, 4".
        if (!buffers[b]) missing += (missing.empty() ? "" : ", ") + FormatInt(b);
    }
    if (!missing.empty())
        findings.push_back({0, "no buffer " + missing + ": a first history read fetches the header blocks of all four"});
    return findings;
}

bool LooksLikeInitFile(const std::string& name, const std::string& text) {
    const std::string upper = Upper(name);
    // ".int" matches too, since the name is upper-cased first.
    if (upper.size() >= 4 && upper.compare(upper.size() - 4, 4, ".INT") == 0) return true;
    const std::string all = Upper(text);
    // A key anywhere in the upper-cased text is enough, comments included.
    for (const char* key : {"PASSWORD=", "COMM_TIMEOUT", "IFG=", "TIMEDIFF="}) {
        if (all.find(key) != std::string::npos) return true;
    }
    return false;
}

std::string ShowFinding(const std::string& file, const Finding& finding) {
    // A line of 0 leaves out ":LINE", so whole-file findings read "FILE: message".
    return ShownName(file) + (finding.line > 0 ? ":" + FormatInt(finding.line) : "") + ": " + finding.message;
}

}  // namespace zqvomc
