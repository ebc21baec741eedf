// The values of a history retrieval in bounded memory: taken as the driver
// force-logs them (the host's hook, not its log), kept in a chunk of fixed
// size, and each full chunk sorted and moved to a temporary file; read back
// merged, in the order the CSV takes: by time, then gate, then as they came.
// A million records of eight values take the chunk's 12 MB, not a gigabyte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zqvomc {

// One value as the driver stored it: the gate's index among the
// retrieval's gates, its record time, and its place in the arrival order.
struct SpoolEntry {
    int32_t time = 0;
    uint32_t gate = 0;
    uint64_t seq = 0;
    double value = 0.0;
};

class HistorySpool {
public:
    // `gateIds`: the host's gate ids of the retrieval's gates, by index.
    // `chunk`: the entries kept in memory before a sorted run goes to disk.
    explicit HistorySpool(const std::vector<int32_t>& gateIds, std::size_t chunk = std::size_t{1} << 19);
    ~HistorySpool();
    HistorySpool(const HistorySpool&) = delete;
    HistorySpool& operator=(const HistorySpool&) = delete;

    // While it lives, every value the driver force-logs comes here and the
    // host keeps none in its log; the destructor restores the host.
    void Attach();
    void Detach();

    // A value of gate `gateId` (any thread). Values of other gates are not
    // the retrieval's and are ignored; a time of -1 (beyond the host's 32
    // bits) is only counted. Called inside the driver's request: never throws.
    void Add(int32_t gateId, double value, int32_t time);

    std::size_t Values() const;          // stored so far (time -1 not included)
    std::size_t Records() const;         // changes of the record time in arrival order: a record count for progress
    std::size_t BeyondHostTime() const;  // values with the time -1
    int32_t NewestTime() const;          // INT32_MIN when none

    // Every value in CSV order; with `before`, only those older than it.
    // Holds the spool's lock throughout (Add waits). Throws FailedError when
    // a run could not be written or read back.
    void ForEach(const std::function<void(const SpoolEntry&)>& each, const int32_t* before = nullptr);

private:
    struct Run {
        std::FILE* file = nullptr;
        std::size_t count = 0;
    };
    void SpillLocked();

    std::unordered_map<int32_t, uint32_t> index_;
    std::size_t chunkLimit_;
    mutable std::mutex mutex_;
    std::vector<SpoolEntry> chunk_;
    std::vector<Run> runs_;
    uint64_t seq_ = 0;
    std::size_t records_ = 0;
    std::size_t beyond_ = 0;
    int32_t newest_ = INT32_MIN;
    int32_t last_ = 0;
    bool attached_ = false;
    std::string error_;
};

}  // namespace zqvomc
