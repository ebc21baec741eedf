// The tool's own parsers of outside input: initialisation and station files
// as zqvomc checks them (lint), gate addresses and gate-file lines, the
// history state file, values to write and numbers. The first byte chooses
// the parser, the rest is its text. A parser may refuse its input with a
// usage error; anything else thrown, or a broken promise, is a finding.
#include <string>
#include <string_view>

#include "errors.h"
#include "fuzz_support.h"
#include "gates.h"
#include "history_state.h"
#include "lint.h"
#include "text.h"

namespace {

// A station file's "generate COUNT" makes COUNT records of every quantity
// (up to ten million): the same code for 64 records as for millions, but
// the millions would take the run. Counts from 65 to the limit are read as
// 64; a count over the limit stays, to be refused.
constexpr std::string_view kGenerateCap = "64";
constexpr std::string_view kGenerateLimit = "10000000";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

ZQV_FUZZ_UNTRACED std::string CapGenerated(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        start = end;
        std::size_t i = 0;
        while (i < line.size() && Blank(line[i])) ++i;
        std::string_view rest = line.substr(i);
        std::size_t key = 0;
        if (rest.substr(0, 8) == "generate") key = 8;
        if (rest.substr(0, 10) == "\"generate\"") key = 10;
        std::size_t j = key;
        while (key > 0 && j < rest.size() && Blank(rest[j])) ++j;
        if (key == 0 || j == key) {
            out += line;
            continue;
        }
        // The count: plain or quoted, an optional '+', then digits.
        std::size_t k = j;
        const bool quoted = k < rest.size() && rest[k] == '"';
        if (quoted) ++k;
        if (k < rest.size() && rest[k] == '+') ++k;
        const std::size_t digits = k;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
        std::string_view number = rest.substr(digits, k - digits);
        while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
        if (quoted && (k >= rest.size() || rest[k] != '"')) k = digits;  // not a count: left as it is
        const bool over = number.size() > kGenerateCap.size() || (number.size() == kGenerateCap.size() && number > kGenerateCap);
        const bool legal = number.size() < kGenerateLimit.size() ||
                           (number.size() == kGenerateLimit.size() && number <= kGenerateLimit);
        if (k == digits || !over || !legal) {
            out += line;
            continue;
        }
        out += line.substr(0, i + j);
        out += kGenerateCap;
        out += rest.substr(quoted ? k + 1 : k);
    }
    return out;
}

void Gates(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        try {
            const zqvomc::GateSpec spec = zqvomc::ParseGateSpec(line);
            ZQV_FUZZ_CHECK(!spec.address.empty() && spec.address.size() <= 32);
            ZQV_FUZZ_CHECK(zqvomc::Upper(spec.address) == spec.address);
            for (const char c : spec.address) ZQV_FUZZ_CHECK(c > 0x20 && c < 0x7F);
            std::string why;
            zqvomc::ValueArea area;
            (void)zqvomc::CheckWriteValue(spec, line, &why);
            (void)zqvomc::EncodeValue(spec.dataType, spec.dataType == 3 ? 32 : 16, line, &area, &why);
        } catch (const zqvomc::ExitError& e) {
            ZQV_FUZZ_CHECK(e.code() == zqvomc::kExitUsage);
        }
    }
}

void State(const std::string& text) {
    try {
        const auto state = zqvomc::ParseHistoryState(text, "state");
        // What is written reads back the same.
        ZQV_FUZZ_CHECK(zqvomc::ParseHistoryState(zqvomc::HistoryStateText(state), "again").size() == state.size());
        for (const auto& [key, mark] : zqvomc::ParseHistoryState(zqvomc::HistoryStateText(state), "again")) {
            ZQV_FUZZ_CHECK(state.at(key).time == mark.time && state.at(key).count == mark.count);
        }
    } catch (const zqvomc::ExitError& e) {
        ZQV_FUZZ_CHECK(e.code() == zqvomc::kExitUsage);
    }
}

void Numbers(const std::string& text) {
    if (const auto value = zqvomc::ParseInteger(text)) ZQV_FUZZ_CHECK(zqvomc::ParseInteger(zqvomc::FormatInt(*value)) == value);
    if (const auto value = zqvomc::ParseReal(text)) {
        if (*value == *value) ZQV_FUZZ_CHECK(zqvomc::ParseReal(zqvomc::FormatDouble(*value)) == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0:
                for (const zqvomc::Finding& f : zqvomc::LintInitFile(text)) ZQV_FUZZ_CHECK(f.line >= 0 && !f.message.empty());
                break;
            case 1:
                for (const zqvomc::Finding& f : zqvomc::LintStationFile(CapGenerated(text)))
                    ZQV_FUZZ_CHECK(f.line >= 0 && !f.message.empty());
                break;
            case 2: Gates(text); break;
            case 3: State(text); break;
            default: Numbers(text); break;
        }
    } catch (const zqvomc::ExitError&) {
        zqvfuzz::Fail("a usage error escaped its parser", __FILE__, __LINE__);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        zqvfuzz::Fail("only usage errors are thrown", __FILE__, __LINE__);
    }
    return 0;
}
