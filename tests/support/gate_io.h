// A gate's descriptor for a read or write request, as the host fills it from
// the words that parsing stored.
#pragma once

#include <cstdint>
#include <cstring>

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

// The value area's 32-bit float (bytes 0 to 3) and its 16-bit integer (bytes 2 and 3).
inline float AreaFloat(const void* area) {
    float f;
    std::memcpy(&f, area, sizeof f);
    return f;
}
inline uint16_t AreaWord(const void* area) {
    uint16_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(area) + 2, sizeof w);
    return w;
}

}  // namespace zqvtest
