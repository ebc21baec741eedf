/*
 * Collects the values that the driver force-logs during a retrieval and hands them back in CSV
 * order. Attach installs the hook. Add runs on the driver's thread under the mutex, keeping values
 * in a chunk that is sorted and spilled to a temporary file each time it fills. ForEach merges
 * those runs with the rest of the chunk. The counters are locked too, so a watcher thread can read
 * them mid-retrieval. A spill failure is stored and raised only by ForEach.
 */
#include "history_spool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <queue>
#include <string>

#include "errors.h"
#include "qelsim.h"

namespace zqvomc {

namespace {

// Row order is time, then gate index, then arrival sequence, so two values of one gate in one
// second keep the order they came in.
bool Before(const SpoolEntry& a, const SpoolEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.gate != b.gate) return a.gate < b.gate;
    return a.seq < b.seq;
}

// `user` is the spool that Attach registered with the hook.
void OnForceLog(int32_t gateId, double value, int32_t time, void* user) {
    static_cast<HistorySpool*>(user)->Add(gateId, value, time);
}

// One sorted source of entries: a run on disk read in blocks, or the chunk
// in memory.
class Source {
public:
    // Writing left the run file at its end, so it is rewound; `count` is in entries, not bytes.
    Source(std::FILE* file, std::size_t count) : file_(file), left_(count) {
        std::rewind(file_);
        block_.reserve(kBlock);
    }
    explicit Source(const std::vector<SpoolEntry>& chunk) : memory_(&chunk) {}

    // The next entry, or false at the end.
    bool Next(SpoolEntry* entry) {
        if (memory_ != nullptr) {
            if (at_ >= memory_->size()) return false;
            *entry = (*memory_)[at_++];
            return true;
        }
        // Refills in blocks of at most kBlock entries: a run of 10000 is read as 4096, 4096 and
        // 1808.
        if (at_ >= block_.size()) {
            if (left_ == 0) return false;
            block_.resize(std::min(left_, kBlock));
            if (std::fread(block_.data(), sizeof(SpoolEntry), block_.size(), file_) != block_.size())
                throw FailedError(std::string("cannot read back the history spool: ") + std::strerror(errno));
            left_ -= block_.size();
            at_ = 0;
        }
        *entry = block_[at_++];
        return true;
    }

private:
    static constexpr std::size_t kBlock = 4096;
    std::FILE* file_ = nullptr;
    std::size_t left_ = 0;
    const std::vector<SpoolEntry>* memory_ = nullptr;
    std::vector<SpoolEntry> block_;
    std::size_t at_ = 0;
};

}  // namespace

HistorySpool::HistorySpool(const std::vector<int32_t>& gateIds, std::size_t chunk)
    : chunkLimit_(std::max<std::size_t>(chunk, 1)) {
    for (std::size_t i = 0; i < gateIds.size(); ++i) index_.emplace(gateIds[i], static_cast<uint32_t>(i));
    // The reserve is capped so that a large chunk limit allocates nothing up front.
    chunk_.reserve(std::min<std::size_t>(chunkLimit_, 4096));
}

HistorySpool::~HistorySpool() {
    Detach();
    for (const Run& run : runs_) std::fclose(run.file);
}

void HistorySpool::Attach() {
    QelSim_KeepLogEntries(0);
    QelSim_SetForceLogHook(&OnForceLog, this);
    attached_ = true;
}

void HistorySpool::Detach() {
    // Does nothing unless attached, so the destructor may call it after RunRetrieval already has.
    if (!attached_) return;
    QelSim_SetForceLogHook(nullptr, nullptr);
    QelSim_KeepLogEntries(1);
    attached_ = false;
}

void HistorySpool::Add(int32_t gateId, double value, int32_t time) {
    const auto it = index_.find(gateId);
    // Values for gates not given to the constructor are dropped uncounted.
    if (it == index_.end()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (time == -1) {
        ++beyond_;
        return;
    }
    // Counts changes of time between consecutive values: times 5, 5, 6, 5 give 3. A seq_ of 0
    // marks the first value.
    if (seq_ == 0 || time != last_) ++records_;
    last_ = time;
    newest_ = std::max(newest_, time);
    if (!error_.empty()) return;  // a run could not be written: ForEach says so
    chunk_.push_back({time, it->second, seq_++, value});
    if (chunk_.size() >= chunkLimit_) SpillLocked();
}

// Runs on the driver's thread, inside its request: a failure is noted for
// ForEach, never thrown through the driver.
void HistorySpool::SpillLocked() {
    std::sort(chunk_.begin(), chunk_.end(), Before);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        error_ = std::string("cannot make the history spool: ") + std::strerror(errno);
        return;
    }
    // The run is listed before the write, so the destructor closes its file even if the write
    // fails.
    runs_.push_back({file, chunk_.size()});
    if (std::fwrite(chunk_.data(), sizeof(SpoolEntry), chunk_.size(), file) != chunk_.size() || std::fflush(file) != 0) {
        error_ = std::string("cannot write the history spool: ") + std::strerror(errno);
        return;
    }
    chunk_.clear();
}

std::size_t HistorySpool::Values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(seq_);
}

std::size_t HistorySpool::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::size_t HistorySpool::BeyondHostTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return beyond_;
}

int32_t HistorySpool::NewestTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

void HistorySpool::ForEach(const std::function<void(const SpoolEntry&)>& each, const int32_t* before) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.empty()) throw FailedError(error_ + " (values of the retrieval are missing)");
    // Spilled runs are already sorted; only the chunk still needs sorting.
    std::sort(chunk_.begin(), chunk_.end(), Before);
    std::vector<Source> sources;
    sources.reserve(runs_.size() + 1);
    for (const Run& run : runs_) sources.emplace_back(run.file, run.count);
    sources.emplace_back(chunk_);
    // A k-way merge: the head of every source, smallest first.
    using Head = std::pair<SpoolEntry, std::size_t>;
    // priority_queue puts its largest element on top, so the reversed comparison brings the
    // smallest head up.
    auto later = [](const Head& a, const Head& b) { return Before(b.first, a.first); };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SpoolEntry entry;
        if (sources[i].Next(&entry)) heads.push({entry, i});
    }
    while (!heads.empty()) {
        const Head head = heads.top();
        heads.pop();
        // The merge comes out in time order, so every entry after the first one at or past
        // `before` is excluded as well.
        if (before != nullptr && head.first.time >= *before) break;
        each(head.first);
        SpoolEntry entry;
        // Each source is refilled only when its head leaves, so the heap holds at most one entry
        // per source.
        if (sources[head.second].Next(&entry)) heads.push({entry, head.second});
    }
}

}  // namespace zqvomc
