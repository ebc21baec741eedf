// Taking station answers apart, as the standard scanf conversions would,
// but bounded and independent of the process locale: the decimal point is
// always ".", a text field never overruns its buffer, and numbers that do not
// fit their type saturate instead of being undefined.
//
// A Scanner walks one NUL-terminated text. Each conversion returns true when
// it converted; after a failed step the scan is over (like scanf, which stops
// at the first directive that does not match), and later steps fail too.
//
// Where the rules differ from the C library's on purpose (each pinned by a
// test in tests/unit/scanner_test.cpp or history_test.cpp):
//   - Reals are decimal only: "0x1p3" reads as the number 0, and the scan
//     goes on at the "x" (strtof reads 8). Stations write decimals.
//   - "inf", "infinity" and "nan" read in any case, as strtof reads them, but
//     a NaN has neither sign nor payload: "-nan(1)" reads "nan" alone and
//     gives a positive quiet NaN.
//   - An exponent without digits ("2e", "2e+") is not part of the number:
//     the real is "2" (as strtof has it; scanf's %f would take the "e" and
//     then fail the whole conversion).
//   - Every real is rounded once, straight to its type, as strtof and strtod
//     round; beyond the range: infinity when large, zero when tiny.
//   - Integers saturate at the 32-bit range, where the C library's result
//     is undefined.
//   - Hex (%x) takes neither a sign nor a "0x" prefix: "0x1F" reads "0".
//   - History read positions (history.cpp) are read with the 64-bit Hex and
//     compared as unsigned 64-bit numbers: nine or more hex digits are larger
//     than any eight (a 32-bit %lx would saturate them all alike), and beyond
//     16 digits every position saturates to the largest, so such positions
//     compare equal.
//   - A value frame's numbers may have blanks before their commas
//     (ScanValueFrame, history/frames.cpp): they are read, where a literal
//     "%f,%f" stops at the blank and leaves the rest at 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zqv {

class Scanner {
public:
    explicit Scanner(const char* text) : at_(text) {}

    // A blank in a scanf format: any amount of white space, also none.
    Scanner& Space() {
        if (!failed_) {
            while (IsWhite(*at_)) ++at_;
        }
        return *this;
    }
    // A literal character of the format.
    bool Literal(char c) {
        if (failed_ || *at_ != c || c == '\0') return Fail();
        ++at_;
        return true;
    }
    // %s: skips white space, then reads a run of non-white characters into
    // `out` (room for `size` bytes with the NUL). A run that does not fit
    // fails the conversion.
    bool Token(char* out, std::size_t size);
    // %d: skips white space; optional sign and decimal digits.
    bool Int(int32_t* out);
    // %f: skips white space; a decimal real (sign, digits, point, exponent,
    // "inf", "nan"), rounded once to the nearest float, bit for bit as strtof.
    bool Float(float* out);
    // %c: the next character, white space included.
    bool Char(char* out) {
        if (failed_ || *at_ == '\0') return Fail();
        *out = *at_++;
        return true;
    }
    // %x / %X with a width: up to `width` hexadecimal digits (saturating
    // at the 32-bit maximum).
    bool Hex(uint32_t* out, int width);
    // %X into an unsigned 64-bit number: every hexadecimal digit there is,
    // saturating at the 64-bit maximum.
    bool Hex(uint64_t* out);

    bool failed() const { return failed_; }
    const char* rest() const { return at_; }

    // White space as the C locale's isspace knows it.
    static bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

private:
    bool Fail() {
        failed_ = true;
        return false;
    }
    const char* at_;
    bool failed_ = false;
};

// " %s ," at the start of an answer: the channel name the station echoes
// (at most kEchoedNameMax characters, not kept) and the comma behind it.
// Returns the fields converted (0 or 1).
constexpr std::size_t kEchoedNameMax = 99;
int SkipEchoedName(Scanner& scan);

// The length of the decimal real at the start of `text` (no white space
// skipped), and its value as a double; 0 when no real starts there.
std::size_t ParseReal(const char* text, double* value);
// atof and atoi, locale-independent and defined for every input: leading
// white space skipped, the longest number read, 0 when there is none.
double TextToReal(const char* text);
int32_t TextToInt(const char* text);
// "%f" of a value (six decimals), written without regard to the locale.
// Returns the characters written (without the NUL), or 0 when `size` is too small.
std::size_t FormatFixed6(double value, char* out, std::size_t size);

// Every double quote of the text becomes a blank.
void CleanQuotes(char* text);

}  // namespace zqv
