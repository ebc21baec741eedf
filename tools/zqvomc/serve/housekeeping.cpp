/*
 * Runs the store's upkeep on a background thread: about every minute it measures the free space of
 * the file system holding the store's folder, and about every hour it asks the store to delete
 * live and history samples older than their configured number of days. The first prune comes about
 * ten seconds after Start. Each round writes its results into the shared StoreState and publishes
 * a copy to Status, so the page and the metrics show them. Stop sets the atomic stop flag under
 * the mutex, wakes the wait and joins the thread. The same flag is passed into Store::Prune, which
 * can then end a prune early.
 */
#include "housekeeping.h"

#include <sys/statvfs.h>

#include <chrono>
#include <ctime>

#include "log.h"
#include "text.h"

namespace zqvomc::serve {

namespace {

// The steady clock is used so that a change of the wall clock does not move or skip the prune
// schedule.
int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The division truncates, so 1,572,864 bytes prints as "1 MB".
std::string Megabytes(int64_t bytes) { return FormatInt(bytes / (1024 * 1024)) + " MB"; }

}  // namespace

std::optional<std::pair<int64_t, int64_t>> DiskSpace(const std::string& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, so f_bsize is only a fallback when that is 0.
    // f_bavail is the count of blocks available to unprivileged processes, so it can be below the
    // raw free count.
    const auto unit = static_cast<int64_t>(v.f_frsize != 0 ? v.f_frsize : v.f_bsize);
    return std::make_pair(static_cast<int64_t>(v.f_bavail) * unit, static_cast<int64_t>(v.f_blocks) * unit);
}

Housekeeper::Housekeeper(const StoreConfig& config, std::string folder, Store& store, Status& status)
    : config_(config), folder_(std::move(folder)), store_(store), status_(status) {
    // The multiplication is done in int64_t so a large min_free_mb cannot overflow int. For
    // example, 500 becomes 524,288,000 bytes.
    state_.minFreeBytes = int64_t{config_.minFreeMb} * 1024 * 1024;
    // The status shows the minimum before the first disk check has run.
    status_.SetStoreSpace(state_);
}

Housekeeper::~Housekeeper() { Stop(); }

void Housekeeper::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Housekeeper::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Because of the joinable check, Stop can run a second time from the destructor, and it also
    // works when Start was never called.
    if (thread_.joinable()) thread_.join();
}

void Housekeeper::CheckDisk() {
    const auto space = DiskSpace(folder_);
    // When the file system cannot be asked, the previous figures and the low flag stay as they
    // were.
    if (!space) return;
    state_.freeBytes = space->first;
    state_.diskBytes = space->second;
    // lowOnSpace still holds the previous round's result, so the log gets a line only when the
    // state changes, in either direction.
    const bool low = state_.freeBytes < state_.minFreeBytes;
    if (low && !state_.lowOnSpace)
        LogLine("the store's disk (" + folder_ + ") has " + Megabytes(state_.freeBytes) + " free, less than [store] "
                "min_free_mb = " + FormatInt(config_.minFreeMb) + ": make room or shorten live_days and history_days "
                "before the store can take no more (said once; the log says when there is room again)");
    else if (!low && state_.lowOnSpace)
        LogLine("the store's disk (" + folder_ + ") has room again: " + Megabytes(state_.freeBytes) + " free");
    state_.lowOnSpace = low;
    status_.SetStoreSpace(state_);
}

void Housekeeper::Prune() {
    const int64_t now = std::time(nullptr);
    // Turns a number of days into a cutoff time, for example 30 days gives now minus 2,592,000
    // seconds. A value of 0 or less passes 0 as the cutoff.
    auto before = [&](int days) { return days > 0 ? now - int64_t{days} * 86400 : 0; };
    try {
        const PruneResult r =
            store_.Prune(before(config_.liveDays), before(config_.historyDays), Store::kPruneBatch, &stop_);
        state_.prunedLive += r.live;
        state_.prunedHistory += r.history;
        state_.lastPrune = now;
        // Logs a recovery line only when the previous prune had failed.
        if (!state_.error.empty()) LogLine("retention works again");
        state_.error.clear();
        if (r.live + r.history > 0)
            LogLine("retention: " + FormatInt(r.live) + " live and " + FormatInt(r.history) +
                    " history samples older than their age deleted");
    } catch (const std::exception& e) {
        // Only the first failure of a run is logged, while error keeps the latest message. The
        // retry is an hour away because Run has already moved nextPrune forward.
        if (state_.error.empty()) LogLine(std::string("retention failed: ") + e.what() + " (tried again in an hour)");
        state_.error = e.what();
    }
    // The state is published after both success and failure.
    status_.SetStoreSpace(state_);
}

void Housekeeper::RunOnce(bool prune) {
    CheckDisk();
    if (prune) Prune();
}

void Housekeeper::Run() {
    // The first prune a little after the start, when the lines are going.
    int64_t nextPrune = SteadyNowMs() + 10000;
    while (true) {
        const bool prune = SteadyNowMs() >= nextPrune;
        // nextPrune is set before the prune runs, so the hour is measured from the start of one
        // prune to the start of the next.
        if (prune) nextPrune = SteadyNowMs() + kPruneEveryMs;
        RunOnce(prune);
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under mutex_, and Stop sets stop_ while holding it, so a Stop
        // that arrives between rounds is not missed. A timeout after kDiskEveryMs returns false
        // and starts the next round.
        if (wake_.wait_for(lock, std::chrono::milliseconds(kDiskEveryMs), [&] { return stop_.load(); })) return;
    }
}

}  // namespace zqvomc::serve
