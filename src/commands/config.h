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

int GetChannelScaling(GateCall* call, ChannelScaling* scaling);
int SetChannelScaling(GateCall* call);
int GetScalingFactor(GateCall* call, float* factor);
int SetScalingFactor(GateCall* call);
int GetActualStatus(GateCall* call);
int SetActualValue(GateCall* call);
int GetSystemInterval(GateCall* call);
int SetSystemInterval(GateCall* call);

}  // namespace zqv
