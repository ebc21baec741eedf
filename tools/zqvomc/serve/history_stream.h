// What a line's retrievals of one station's history buffer deliver, in the
// order the station logged it, and how the gateway tells records it stored
// already from new ones without knowing where the driver began reading.
//
// The store keeps, per station and buffer, the tail of what it has stored of
// that buffer: its last records (gate, time, value). A read that continues
// from the driver's saved position (an incremental read) starts where the
// buffer ended when the last read asked for its range: records the station
// logged while that read ran came with it and come again at the start of
// this one, as the tail's end. A read from the buffer's start (the first in
// a process) delivers the buffer as it is now: what follows the last place
// where the tail stands is new; where the buffer has wrapped past the tail's
// beginning, the read starts with the tail's end; where it wrapped past the
// whole tail, or the station's buffer was emptied, everything is new.
//
// A record is taken for one read again only when it equals the stored one
// in gate, time and value and stands where a record read again would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqvomc::serve {

// One value of a record as the driver stored it. A time below 0 is one the
// driver could not convert.
struct StreamRecord {
    std::string gate;
    int64_t time = 0;
    double value = 0;
    bool operator==(const StreamRecord& other) const;
};

constexpr std::size_t kTailRecords = 256;

// Where the records new to the store begin in `read`, a read from the
// buffer's start or one that continued, given the stored `tail`.
std::size_t NewRecordsFrom(const std::vector<StreamRecord>& read, const std::vector<StreamRecord>& tail,
                           bool fromStart);

// The tail after `added` followed `tail` (a read that continued), or after a
// read from the start (`tail` empty): the last kTailRecords of both.
std::vector<StreamRecord> NextTail(const std::vector<StreamRecord>& tail, const std::vector<StreamRecord>& added);

// The tail as the store keeps it: one record a line, "gate time value" with
// the value's bits in hexadecimal. Decoding is bounded; a tail it cannot
// read whole is none (nullopt).
std::string EncodeTail(const std::vector<StreamRecord>& tail);
std::optional<std::vector<StreamRecord>> DecodeTail(const std::string& text);

}  // namespace zqvomc::serve
