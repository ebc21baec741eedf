#include "command_queue.h"

namespace zqvomc::serve {

bool CommandQueue::Push(const Command& command) {
    std::deque<Command>& queue = queues_[command.station];
    if (queue.size() >= perStation_) return false;
    queue.push_back(command);
    ++size_;
    return true;
}

bool CommandQueue::Has(int station) const {
    const auto it = queues_.find(station);
    return it != queues_.end() && !it->second.empty();
}

std::optional<Command> CommandQueue::Pop() {
    if (size_ == 0) return std::nullopt;
    // The first station after the last one served that has a command,
    // wrapping round to the lowest number.
    auto it = queues_.upper_bound(last_);
    for (std::size_t n = 0; n <= queues_.size(); ++n, ++it) {
        if (it == queues_.end()) it = queues_.begin();
        if (!it->second.empty()) break;
    }
    Command command = std::move(it->second.front());
    it->second.pop_front();
    last_ = it->first;
    --size_;
    return command;
}

}  // namespace zqvomc::serve
