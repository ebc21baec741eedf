// A gate's descriptor for a read or write request, as the host fills it from
// the words that parsing stored.
#pragma once

#include <cstdint>

#include "zqvomc/zqvomc.h"

namespace zqvtest {

// valueBits 0: 32 for real gates, else 16. `area` is the host's value area.
inline TagIoDescriptor MakeGate(const char* address, int32_t station, int32_t kind, int32_t dataType, void* area,
                                int32_t valueBits = 0) {
    TagIoDescriptor io{};
    io.address = address;
    io.station = station;
    io.varKind = kind;
    io.dataType = dataType;
    io.valueBits = valueBits != 0 ? valueBits : (dataType == ZQV_TYPE_REAL ? 32 : 16);
    io.value = area;
    return io;
}

// The value area's 32-bit float and its 16-bit integer.
inline float AreaFloat(const void* area) { return ZqvValueReal(area); }
inline uint16_t AreaWord(const void* area) { return ZqvValueWord(area); }

}  // namespace zqvtest
