// The gets and sets waiting for one line: a bounded queue per station, the
// stations taken in turn, so that a flood on one gate fills its own
// station's queue only and the line's other stations keep theirs.
// Not locked: the line holds its lock around it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>

#include "mqtt.h"

namespace zqvomc::serve {

class CommandQueue {
public:
    static constexpr std::size_t kPerStation = 64;

    explicit CommandQueue(std::size_t perStation = kPerStation) : perStation_(perStation) {}

    // False when the station's queue is full: the command is not taken.
    bool Push(const Command& command);
    // The next station's oldest command, after the station served last.
    std::optional<Command> Pop();
    bool Has(int station) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::size_t perStation_;
    std::map<int, std::deque<Command>> queues_;
    int last_ = -1;  // the station whose command was taken last
    std::size_t size_ = 0;
};

}  // namespace zqvomc::serve
