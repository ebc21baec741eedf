// The store's housekeeping, in a thread of its own: retention (live and
// history samples each kept their own number of days, pruned in small
// transactions while the lines write) and the free space on the store's
// disk, shown on the status and warned of in the log before it runs out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "status.h"
#include "store.h"

namespace zqvomc::serve {

// Free and whole bytes of the file system that holds `path`; none when it
// cannot be asked.
std::optional<std::pair<int64_t, int64_t>> DiskSpace(const std::string& path);

class Housekeeper {
public:
    static constexpr int64_t kDiskEveryMs = 60000;
    static constexpr int64_t kPruneEveryMs = 3600000;

    Housekeeper(const StoreConfig& config, std::string folder, Store& store, Status& status);
    ~Housekeeper();
    Housekeeper(const Housekeeper&) = delete;
    Housekeeper& operator=(const Housekeeper&) = delete;

    void Start();
    // Ends a prune in progress between two of its transactions.
    void Stop();

    // One round, on the calling thread: the disk, and a prune when `prune`.
    void RunOnce(bool prune);

private:
    void Run();
    void CheckDisk();
    void Prune();

    StoreConfig config_;
    std::string folder_;
    Store& store_;
    Status& status_;
    StoreState state_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace zqvomc::serve
