// Windows: port names and why a port fails. The --trace relay needs a
// pseudo-terminal for the driver's side, which Windows lacks; the session
// refuses --trace before it gets here, and the relay refuses as well.
#include <windows.h>

#include "errors.h"
#include "platform.h"
#include "text.h"
#include "trace.h"

namespace zqvomc {

namespace {

bool IsComName(const std::string& name) {
    if (name.size() < 4 || Upper(name.substr(0, 3)) != "COM" || name[3] < '1' || name[3] > '9') return false;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

// As the driver opens it: COMn in the device namespace (COM10 and above
// open only so), anything else as it stands.
std::string DevicePathOf(const std::string& portName) {
    if (IsComName(portName)) return "\\\\.\\" + Upper(portName);
    return portName;
}

std::string WhyPortFails(const std::string& path) {
    const HANDLE device = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return "port " + path + " does not exist";
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            return "port " + path + " is busy (another program holds it open)";
        return "cannot open port " + path + " (Windows error " + FormatInt(static_cast<long long>(code)) + ")";
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = ::GetCommState(device, &dcb) != 0;
    ::CloseHandle(device);
    if (!serial) return "port " + path + " is not a serial port";
    return "port " + path + " does not take the line settings";
}

int OpenSerialDevice(const std::string&, const SerialSettings&) {
    throw UsageError(NoPseudoTerminalMessage("--trace"));
}

TraceRelay::TraceRelay(int, bool) { throw UsageError(NoPseudoTerminalMessage("--trace")); }

TraceRelay::~TraceRelay() = default;

void TraceRelay::Start() {}

void TraceRelay::Stop() {}

}  // namespace zqvomc
