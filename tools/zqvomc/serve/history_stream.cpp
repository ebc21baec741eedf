/*
 * Finds which records of a repeated history buffer read are new by matching the read against a
 * remembered tail of the last records seen, and saves that tail as text between runs.
 * NewRecordsFrom returns how many leading records of a read are already known. NextTail then
 * appends the new records to the tail and keeps at most kTailRecords of them. EncodeTail and
 * DecodeTail turn a tail into lines of "gate time hexbits" and back, so a value survives the round
 * trip bit for bit. Records are equal only when their time, their gate and the exact bit pattern
 * of their value all match.
 */
#include "history_stream.h"

#include <charconv>
#include <algorithm>
#include <cstring>

namespace zqvomc::serve {

namespace {

// Comparing bit patterns means 0.0 and -0.0 differ, while a NaN equals a NaN with the same bits.
uint64_t Bits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool SameRun(const std::vector<StreamRecord>& a, std::size_t atA, const std::vector<StreamRecord>& b, std::size_t atB,
             std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (!(a[atA + i] == b[atB + i])) return false;
    }
    return true;
}

}  // namespace

bool StreamRecord::operator==(const StreamRecord& other) const {
    return time == other.time && Bits(value) == Bits(other.value) && gate == other.gate;
}

std::size_t NewRecordsFrom(const std::vector<StreamRecord>& read, const std::vector<StreamRecord>& tail,
                           bool fromStart) {
    const std::size_t m = tail.size();
    // With an empty tail nothing is known, so the whole read counts as new.
    if (m == 0) return 0;
    // From the start: the last place where the whole tail stands; everything
    // up to it is known.
    for (std::size_t end = read.size(); fromStart && end >= m; --end) {
        if (SameRun(read, end - m, tail, 0, m)) return end;
    }
    // The read starts with the tail's end: the records logged during the last
    // read, or (from the start) the buffer wrapped into the tail.
    for (std::size_t length = std::min(fromStart ? m - 1 : m, read.size()); length > 0; --length) {
        if (SameRun(read, 0, tail, m - length, length)) return length;
    }
    return 0;
}

std::vector<StreamRecord> NextTail(const std::vector<StreamRecord>& tail, const std::vector<StreamRecord>& added) {
    const std::size_t fromAdded = std::min(added.size(), kTailRecords);
    // The newest kTailRecords of added are kept, topped up with the newest of the old tail; when
    // added alone has enough, the old tail is dropped.
    const std::size_t fromTail = std::min(tail.size(), kTailRecords - fromAdded);
    // Sized once and assigned (no growing insert, which GCC 12 at -O3 takes
    // for a null dereference).
    std::vector<StreamRecord> next(fromTail + fromAdded);
    // The old records are copied first, so the tail stays in time order.
    const auto rest = std::copy(tail.end() - static_cast<std::ptrdiff_t>(fromTail), tail.end(), next.begin());
    std::copy(added.end() - static_cast<std::ptrdiff_t>(fromAdded), added.end(), rest);
    return next;
}

std::string EncodeTail(const std::vector<StreamRecord>& tail) {
    std::string text;
    for (const StreamRecord& r : tail) {
        char number[32];
        const auto t = std::to_chars(number, number + sizeof number, r.time);
        char bits[32];
        // The value is written as its 64-bit pattern in hex, without leading zeros, so decoding
        // restores it exactly.
        const auto v = std::to_chars(bits, bits + sizeof bits, Bits(r.value), 16);
        text += r.gate;
        text += ' ';
        text.append(number, t.ptr);
        text += ' ';
        text.append(bits, v.ptr);
        text += '\n';
    }
    return text;
}

std::optional<std::vector<StreamRecord>> DecodeTail(const std::string& text) {
    std::vector<StreamRecord> tail;
    std::size_t at = 0;
    while (at < text.size()) {
        // More lines than a tail can hold makes the whole text invalid.
        if (tail.size() == kTailRecords) return std::nullopt;
        std::size_t end = text.find('\n', at);
        // A final line without a newline is accepted. A trailing newline ends the loop, because at
        // then equals the size. Empty text gives an empty tail.
        if (end == std::string::npos) end = text.size();
        const char* p = text.data() + at;
        const char* const last = text.data() + end;
        at = end + 1;
        const char* gateEnd = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(last - p)));
        // The gate must be 1 to 32 characters, ending at the first space.
        if (gateEnd == nullptr || gateEnd == p || gateEnd - p > 32) return std::nullopt;
        StreamRecord r;
        r.gate.assign(p, gateEnd);
        const auto t = std::from_chars(gateEnd + 1, last, r.time);
        // The time must be followed by exactly one space.
        if (t.ec != std::errc() || t.ptr == last || *t.ptr != ' ') return std::nullopt;
        uint64_t bits = 0;
        const auto v = std::from_chars(t.ptr + 1, last, bits, 16);
        // The hex bits must run to the end of the line, so any trailing text rejects the whole
        // tail.
        if (v.ec != std::errc() || v.ptr != last) return std::nullopt;
        std::memcpy(&r.value, &bits, sizeof bits);
        tail.push_back(std::move(r));
    }
    return tail;
}

}  // namespace zqvomc::serve
