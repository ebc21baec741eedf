// A history retrieval as the host starts it (a write of its !H gate), the
// values the driver stores taken into a spool, its progress on a terminal,
// and the records behind the values.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "command_support.h"
#include "commands.h"
#include "console.h"
#include "history.h"
#include "qelsim.h"
#include "text.h"

namespace zqvomc {

std::optional<int64_t> RemainingMs(std::size_t done, std::size_t total, int64_t elapsedMs) {
    if (total == 0 || done == 0 || elapsedMs < 1000) return std::nullopt;
    if (done >= total) return 0;
    // The pace so far, kept up for the records still to come.
    const double left = static_cast<double>(total - done) * static_cast<double>(elapsedMs) / static_cast<double>(done);
    constexpr double kMaxMs = 100.0 * 24 * 3600 * 1000;  // beyond any retrieval
    return static_cast<int64_t>(std::llround(std::min(left, kMaxMs)));
}

std::string HistoryProgressText(const std::string& gate, std::size_t records, std::size_t total, std::size_t values,
                                int64_t elapsedMs) {
    std::string text = "history " + gate + ": ";
    text += total > 0 ? FormatInt(static_cast<long long>(records)) + " of " + Plural(total, "record", "records")
                      : Plural(records, "record", "records");
    text += ", " + Plural(values, "value", "values") + ", " + FormatInt(elapsedMs / 1000) + "." +
            FormatInt(elapsedMs / 100 % 10) + " s";
    if (const auto left = RemainingMs(records, total, elapsedMs); left && *left > 0) {
        const int64_t seconds = (*left + 999) / 1000;
        text += seconds < 100 ? ", about " + FormatInt(seconds) + " s left"
                              : ", about " + FormatInt((seconds + 59) / 60) + " min left";
    }
    return text;
}

std::vector<int32_t> GateIds(const std::vector<Gate>& gates) {
    std::vector<int32_t> ids;
    ids.reserve(gates.size());
    for (const Gate& gate : gates) ids.push_back(gate.gateId);
    return ids;
}

RecordTally::RecordTally(const std::vector<Gate>& gates)
    : event_(gates.size()), count_(gates.size(), 0), everFilled_(gates.size(), false) {
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const int32_t kind = gates[i].tag.varKind & 0xFFFF;
        event_[i] = kind == VK_HISTORY_RS || kind == VK_HISTORY_RR;
    }
}

std::size_t RecordTally::Open() const {
    std::size_t fewest = 0;
    for (const std::size_t g : touched_) {
        if (fewest == 0 || count_[g] < fewest) fewest = count_[g];
    }
    return events_ + fewest;
}

void RecordTally::Add(std::size_t gate, int32_t time) {
    if (any_ && time != time_) {
        records_ += Open();
        for (const std::size_t g : touched_) count_[g] = 0;
        touched_.clear();
        events_ = 0;
    }
    any_ = true;
    time_ = time;
    if (!everFilled_[gate]) {
        everFilled_[gate] = true;
        ++filled_;
    }
    if (event_[gate]) {
        ++events_;
        return;
    }
    if (count_[gate]++ == 0) touched_.push_back(gate);
}

namespace {

// The records a retrieval of `historyGate` (!HnnnBb) brings, where the tool
// knows them: the simulated station's buffer. 0 when not known.
std::size_t ExpectedRecords(const Session& session, const Gate& historyGate) {
    const auto sim = session.SimStation();
    if (!sim || historyGate.address.size() != 7) return 0;
    const auto station = ParseInteger(historyGate.address.substr(2, 3));
    const auto buffer = ParseInteger(historyGate.address.substr(6, 1));
    const omcsim::StationConfig config = sim->Config();
    if (!station || !buffer || *station != config.address) return 0;
    for (const omcsim::HistoryBuffer& b : config.buffers) {
        if (b.number == *buffer) return b.records.size();
    }
    return 0;
}

// The retrieval while it runs, watched from a thread of its own: the
// progress on a terminal, and a stop request, which calls `onStop`.
class RetrievalWatch {
public:
    RetrievalWatch(Session& session, const Gate& historyGate, const HistorySpool& spool,
                   const std::function<void()>& onStop)
        : historyGate_(historyGate), spool_(spool), onStop_(onStop) {
        showProgress_ = Console::Get().ErrIsTerminal() && !session.host().verbosity().quiet;
        expected_ = showProgress_ ? ExpectedRecords(session, historyGate) : 0;
        if (showProgress_ || onStop_) watcher_ = std::thread([this] { Watch(); });
    }
    ~RetrievalWatch() { Finish(); }
    RetrievalWatch(const RetrievalWatch&) = delete;
    RetrievalWatch& operator=(const RetrievalWatch&) = delete;

    // The retrieval ended: the watcher stops, the progress line goes.
    void Finish() {
        if (!watcher_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
        if (showProgress_) Console::Get().EndProgress();
    }

private:
    void Watch() {
        const int64_t begin = SteadyMs();
        std::unique_lock<std::mutex> lock(doneMutex_);
        while (!done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished_; })) {
            if (onStop_ && StopSignal() != 0) {
                onStop_();
                return;
            }
            if (showProgress_) {
                Console::Get().Progress(HistoryProgressText(historyGate_.address, spool_.Records(), expected_,
                                                            spool_.Values(), SteadyMs() - begin));
            }
        }
    }

    const Gate& historyGate_;
    const HistorySpool& spool_;
    const std::function<void()>& onStop_;
    bool showProgress_ = false;
    std::size_t expected_ = 0;
    std::mutex doneMutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

}  // namespace

Outcome RunRetrieval(Session& session, const Gate& historyGate, HistorySpool& spool,
                     const std::function<void()>& onStop) {
    spool.Attach();
    RetrievalWatch watch(session, historyGate, spool, onStop);
    ValueArea area;
    std::string unused;
    EncodeValue(ZQV_TYPE_COMMAND, historyGate.tag.valueBits, "1", &area, &unused);
    // A write, as a host starts a retrieval: the driver allows each answer
    // character 20 s while the buffer comes in.
    const Outcome outcome = session.host().Write(historyGate, area);
    watch.Finish();
    spool.Detach();
    return outcome;
}

HistoryResult RetrieveHistory(Session& session, const Gate& historyGate, const std::vector<Gate>& gates) {
    HistorySpool spool(GateIds(gates));
    HistoryResult result;
    result.outcome = RunRetrieval(session, historyGate, spool);
    RecordTally tally(gates);
    spool.ForEach([&](const SpoolEntry& e) {
        result.records.push_back({e.gate, e.time, e.value});
        tally.Add(e.gate, e.time);
    });
    result.recordCount = tally.Records();
    result.gatesFilled = tally.GatesFilled();
    result.beyondHostTime = spool.BeyondHostTime();
    return result;
}

}  // namespace zqvomc
