// omc-sim on Windows: Ctrl-C, Ctrl-Break and the console's close through a
// console control handler; no links (there is no pseudo-terminal to name).
#include <windows.h>

#include "program_os.h"

namespace omcsim {

namespace {

HANDLE gStop = nullptr;  // manual-reset event

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(gStop);
            // The process ends when this returns after a close: give the
            // main thread the moment it needs to stop the line.
            if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(500);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void HoldStopRequests() {
    if (gStop == nullptr) gStop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void WaitForStop() {
    if (gStop == nullptr) HoldStopRequests();
    ::WaitForSingleObject(gStop, INFINITE);
}

std::string MakeLineLink(const std::string&, const std::string&) {
    return "--link names a pseudo-terminal, which Windows lacks; give the COM port with --port";
}

bool LineLinkFree(const std::string&) { return true; }

void RemoveLineLink(const std::string&, const std::string&) {}

}  // namespace omcsim
