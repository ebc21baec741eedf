/*
 * Discards pending port input in 512-byte reads under the short purge time-out until a read fails
 * or comes back short, then restores the earlier time-out.
 */
#include "platform/common/drain.h"

namespace zqv {

PortResult DrainInput(PortHandle handle) {
    constexpr uint32_t kChunk = 512;
    const int32_t previous = SetReadTimeout(handle, kPortPurgeReadTimeout);
    char chunk[kChunk];
    uint32_t count = 0;
    PortResult rc = PORT_OK;
    do {
        rc = ReadPort(handle, chunk, kChunk, &count);
    } while (rc == PORT_OK && count == kChunk);
    // SetReadTimeout also returns zero on failure, so an earlier time-out of zero is not put back.
    if (previous != 0) (void)SetReadTimeout(handle, previous);
    return rc;
}

}  // namespace zqv
