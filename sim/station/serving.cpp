/*
 * Carries a station's answers onto any line. Input goes to the station, and its chunks go out in
 * order, each after its delay when real delays are on. Bytes are paced against a schedule counted
 * from one start instant.
 */
#include "serving.h"

#include <algorithm>

namespace omcsim::detail {

bool SendPaced(ServedLine& line, const std::string& bytes, uint32_t baud) {
    if (baud == 0) return line.WriteAll(bytes.data(), bytes.size());
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A character is 10 bits, so baud/1000 characters take 10 ms; at 9600 baud a slice is 9
    // characters.
    const std::size_t slice = std::max<std::size_t>(1, baud / 1000);  // about 10 ms of characters
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(slice, bytes.size() - done);
        if (!line.WriteAll(bytes.data() + done, n)) return false;
        done += n;
        // Due times count from start, not from the last write, so slow writes and truncated waits
        // do not add up; 9 characters at 9600 baud are due 9375 µs in.
        const auto due = start + std::chrono::microseconds(done * 10'000'000ull / baud);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (wait > 0 && line.Pause(static_cast<uint32_t>(wait))) return false;
    }
    return true;
}

bool AnswerInput(Station& station, std::string_view input, const LineRunner::Options& options, ServedLine& line) {
    station.Feed(input);
    for (const Chunk& chunk : station.TakeOutput()) {
        if (chunk.delayMs > 0 && options.realDelays && line.Pause(chunk.delayMs)) return false;
        if (!SendPaced(line, chunk.bytes, options.baud)) return false;
    }
    return true;
}

void TickWhenDue(Station& station, uint32_t tickMs, std::chrono::steady_clock::time_point& lastTick) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTick >= std::chrono::milliseconds(tickMs)) {
        station.Tick();
        lastTick = now;
    }
}

}  // namespace omcsim::detail
