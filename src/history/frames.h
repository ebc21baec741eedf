// Decoding history: a buffer's header block (channel type and channel list)
// and its record frames, stored with the records' own time into the gates
// that the address grammar names.
#pragma once

#include <cstddef>
#include <ctime>

#include "commands/exchange.h"

namespace zqv {

constexpr int kHistoryChannels = 100;
constexpr int kHistoryNumbers = 600;  // 100 channels, six quantities each
constexpr std::size_t kTimeTextSize = 100;

// Decodes one record frame of buffer `buffer` (1..4) with the buffer's header
// block and stores its values. True when decoded, false after a logged failure.
bool StoreHistoryData(GateCall* call, const char* frame, int buffer, const char* date);

// Scans a value record: letter, time text, then up to 600 numbers separated
// by commas; stops at the first number that does not read (the rest stay 0).
// White space may stand before a comma as well as after it (a station's
// quotes have become blanks): the numbers behind it are read all the same,
// where the literal format "%f,%f" would stop and leave them 0.
// Returns the count of numbers read, 0 when none.
int ScanValueFrame(const char* frame, char* time, float* numbers);

// The local broken-down time of a "YY/MM/DD" date and an "HH:MM:SS" time;
// years 00-69 are 2000-2069, 70-99 are 1970-1999.
void MakeRecordTime(const char* date, const char* time, std::tm* out);

}  // namespace zqv
