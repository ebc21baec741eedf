// The serving loop's work that does not depend on the kind of line: pacing
// the answer bytes at the line's speed, handing what came to the station and
// its answers back, ticking the station. Each line runner supplies the line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "omcsim.h"
#include "runner.h"

namespace omcsim::detail {

// A line runner's side of the loop.
class ServedLine {
public:
    // Writes everything; false when stopped or the line failed.
    virtual bool WriteAll(const char* data, std::size_t size) = 0;
    // Waits `ms` milliseconds; true when a stop came meanwhile.
    virtual bool Pause(uint32_t ms) = 0;

protected:
    ~ServedLine() = default;
};

// Sends the bytes at once (baud 0) or paced, a character of 10 bits at `baud`;
// false when stopped or the line failed.
bool SendPaced(ServedLine& line, const std::string& bytes, uint32_t baud);

// Feeds bytes that came to the station and sends its answers, each after its
// delay when the options honour delays; false when the runner is to end.
bool AnswerInput(Station& station, std::string_view input, const LineRunner::Options& options, ServedLine& line);

// Ticks the station when `tickMs` have passed since `lastTick`.
void TickWhenDue(Station& station, uint32_t tickMs, std::chrono::steady_clock::time_point& lastTick);

}  // namespace omcsim::detail
