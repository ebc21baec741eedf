// Channel configuration: scaling, scaling factors, actual statuses and the
// three system intervals, read and written through gates.
#pragma once

#include <cstdint>

#include "commands/exchange.h"

namespace zqv {

// The five numbers of a channel's scaling, in their order on the wire.
struct ChannelScaling {
    float first;
    float second;
    uint16_t integer;
    float lowLimit;
    float highLimit;
};

CommandResult GetChannelScaling(GateCall* call, ChannelScaling* scaling);
CommandResult SetChannelScaling(GateCall* call);
CommandResult GetScalingFactor(GateCall* call, float* factor);
CommandResult SetScalingFactor(GateCall* call);
CommandResult GetActualStatus(GateCall* call);
CommandResult SetActualValue(GateCall* call);
CommandResult GetSystemInterval(GateCall* call);
CommandResult SetSystemInterval(GateCall* call);

}  // namespace zqv
