// Fake platform for unit tests: scripted serial port and virtual clock.
#include "platform/platform.h"

namespace zqv {

int OpenPort(const char*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, PortHandle* handle) {
    *handle = nullptr;
    return PORT_OPEN_FAILED;
}
int ClosePort(PortHandle) { return PORT_OK; }
int32_t SetReadTimeout(PortHandle, int32_t) { return 0; }
int PurgeInput(PortHandle) { return 0; }
int WritePort(PortHandle, const void*, uint32_t, uint32_t* written) {
    *written = 0;
    return PORT_IO_FAILED;
}
int ReadPort(PortHandle, void*, uint32_t, uint32_t* count) {
    *count = 0;
    return PORT_IO_FAILED;
}
void SleepMs(uint32_t) {}
std::time_t Now() { return 0; }
bool ToLocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace zqv
