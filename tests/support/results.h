// How the tests print the driver's typed results when an expectation fails.
#pragma once

#include <ostream>

#include "commands/exchange.h"
#include "link/transport.h"

namespace zqv {

// gtest finds this PrintTo by argument-dependent lookup in namespace zqv, so a failed expectation
// shows the enumerator's name instead of a bare number.
inline void PrintTo(LinkResult result, std::ostream* os) {
    // Each named case returns early. A value outside the three falls out of the switch and prints
    // as LinkResult(n).
    switch (result) {
        case LinkResult::kOk: *os << "LinkResult::kOk"; return;
        case LinkResult::kSoftFailure: *os << "LinkResult::kSoftFailure"; return;
        case LinkResult::kHardFailure: *os << "LinkResult::kHardFailure"; return;
    }
    *os << "LinkResult(" << static_cast<int>(result) << ")";
}

// Same scheme for CommandResult: a value that matches no case prints as CommandResult(n).
inline void PrintTo(CommandResult result, std::ostream* os) {
    switch (result) {
        case CommandResult::kDone: *os << "CommandResult::kDone"; return;
        case CommandResult::kRefused: *os << "CommandResult::kRefused"; return;
        case CommandResult::kNoAnswer: *os << "CommandResult::kNoAnswer"; return;
    }
    *os << "CommandResult(" << static_cast<int>(result) << ")";
}

}  // namespace zqv
