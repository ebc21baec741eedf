// Win32 implementation of the platform seam: a serial port through the
// communications API (CreateFileA, DCB, COMMTIMEOUTS), Sleep and the local
// clock, and the library's attach hook.
//
// Every read waits at most the read time-out for the next bytes: the port
// runs with no interval or per-byte time-out and a total read constant of
// ten times the hundredths asked for, so one ReadFile returns whatever
// arrived within that time. Writes have no time-out.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "core/line_codes.h"
#include "platform/common/drain.h"
#include "platform/native_port.h"
#include "platform/platform.h"
#include "platform/win32/win32_port.h"
#include "zqvomc/zqvomc.h"

// The host lays its records out with four-byte pointers (zqvomc.h checks
// each record); the driver must read them the same way.
static_assert(sizeof(void*) == 4, "the Windows driver is a 32-bit library");

namespace zqv {

struct SerialPort {
    HANDLE device;
};

namespace {

constexpr DWORD kQueueSize = 1200;
// Read constant right after opening: 1000 ms.
constexpr DWORD kOpenReadConstant = static_cast<DWORD>(kPortOpenReadTimeout) * 10;
// The largest read time-out in hundredths whose milliseconds fit the constant.
constexpr int32_t kMaxReadTimeout = static_cast<int32_t>((MAXDWORD - 1) / 10);

// Longest device path: "\\.\" and an 11-character port name.
constexpr std::size_t kPathSize = 4 + ZQV_PORT_NAME_SIZE;

bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a;
        char y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return *a == *b;
}

bool IsNullDevice(const char* name) { return SameIgnoringCase(name, "NUL"); }

// "COM" (any case) and a number without leading zero: a serial port that
// Windows names in its device namespace only from COM10 on.
bool IsBareComName(const char* name) {
    if (!((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
          (name[2] == 'M' || name[2] == 'm'))) {
        return false;
    }
    const char* digits = name + 3;
    if (*digits < '1' || *digits > '9') return false;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The path CreateFileA opens: a bare COMn as \\.\COMn, anything else as it
// is. False when the name is empty or longer than a port name may be.
bool DevicePath(const char* name, char (&path)[kPathSize]) {
    const std::size_t length = ::strnlen(name, ZQV_PORT_NAME_SIZE);
    if (length == 0 || length >= ZQV_PORT_NAME_SIZE) return false;
    std::size_t at = 0;
    if (IsBareComName(name)) {
        std::memcpy(path, "\\\\.\\", 4);
        at = 4;
    }
    std::memcpy(path + at, name, length);
    path[at + length] = '\0';
    return true;
}

// The read time-outs for `hundredths`. A constant of 0 with no interval
// time-out would make ReadFile wait for the whole length without limit, so a
// time-out of 0 is "return at once with what is there" instead.
COMMTIMEOUTS ReadTimeouts(const COMMTIMEOUTS& current, int32_t hundredths) {
    COMMTIMEOUTS wanted = current;
    wanted.ReadTotalTimeoutConstant = static_cast<DWORD>(hundredths) * 10;
    wanted.ReadTotalTimeoutMultiplier = 0;
    wanted.ReadIntervalTimeout = hundredths == 0 ? MAXDWORD : 0;
    return wanted;
}

bool SameReadTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant;
}

// Closes a device that could not be configured; gives `result`.
PortResult Abandon(HANDLE device, PortResult result) {
    ::CloseHandle(device);
    return result;
}

}  // namespace

namespace win32 {

namespace {

DWORD DtrControl(uint16_t controlFlags) {
    if ((controlFlags & kDtrOnFlags) != 0) return DTR_CONTROL_ENABLE;
    if ((controlFlags & kDtrHandshakeFlag) != 0) return DTR_CONTROL_HANDSHAKE;
    return DTR_CONTROL_DISABLE;
}

DWORD RtsControl(uint16_t controlFlags) {
    if ((controlFlags & kRtsOnFlags) != 0) return RTS_CONTROL_ENABLE;
    if ((controlFlags & kRtsHandshakeFlag) != 0) return RTS_CONTROL_HANDSHAKE;
    if ((controlFlags & kRtsToggleFlag) != 0) return RTS_CONTROL_TOGGLE;
    return RTS_CONTROL_DISABLE;
}

}  // namespace

void ApplyLineSettings(DCB* dcb, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
                       uint16_t controlFlags) {
    dcb->BaudRate = baudRate;
    dcb->fBinary = 1;
    dcb->fParity = 1;  // parity checking always on
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DtrControl(controlFlags) & 0x3u;
    dcb->fDsrSensitivity = 0;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = RtsControl(controlFlags) & 0x3u;
    dcb->fAbortOnError = 0;
    dcb->ByteSize = static_cast<BYTE>(dataBits & 0xFFu);
    dcb->Parity = static_cast<BYTE>(parity & 0xFFu);
    dcb->StopBits = static_cast<BYTE>(stopBits & 0xFFu);
}

}  // namespace win32

PortResult OpenPort(const char* name, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
             uint16_t controlFlags, PortHandle* handle) {
    *handle = nullptr;
    char path[kPathSize];
    if (name == nullptr || !DevicePath(name, path)) return PORT_OPEN_FAILED;

    auto* port = new (std::nothrow) SerialPort{INVALID_HANDLE_VALUE};
    if (port == nullptr) return PORT_OPEN_FAILED;

    const HANDLE device = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    PortResult result = PORT_OK;
    if (device == INVALID_HANDLE_VALUE) {
        result = PORT_OPEN_FAILED;
    } else if (!IsNullDevice(name)) {
        // The null device is taken as it is: writes vanish, reads get nothing.
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        COMMTIMEOUTS timeouts{0, 0, kOpenReadConstant, 0, 0};
        if (!::GetCommState(device, &dcb)) {
            result = Abandon(device, PORT_GETSTATE_FAILED);
        } else if (!::SetCommTimeouts(device, &timeouts)) {
            result = Abandon(device, PORT_OPEN_FAILED);
        } else {
            win32::ApplyLineSettings(&dcb, baudRate, dataBits, stopBits, parity, controlFlags);
            if (!::SetCommState(device, &dcb)) {
                result = Abandon(device, PORT_SETSTATE_FAILED);
            } else {
                ::SetupComm(device, kQueueSize, kQueueSize);
            }
        }
    }

    if (result != PORT_OK) {
        delete port;
        return result;
    }
    port->device = device;
    *handle = port;
    return PORT_OK;
}

PortResult ClosePort(PortHandle handle) {
    if (handle == nullptr) return PORT_IO_FAILED;
    if (handle->device != INVALID_HANDLE_VALUE && !::CloseHandle(handle->device)) {
        // The system refused; the caller keeps the handle. The HANDLE is
        // given up all the same: Windows may hand its value to another
        // object, which a repeated CloseHandle would close. The next close
        // only releases the record.
        handle->device = INVALID_HANDLE_VALUE;
        return PORT_IO_FAILED;
    }
    delete handle;
    return PORT_OK;
}

intptr_t NativePortHandle(PortHandle handle) {
    if (handle == nullptr) return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    return reinterpret_cast<intptr_t>(handle->device);
}

int32_t SetReadTimeout(PortHandle handle, int32_t hundredths) {
    if (handle == nullptr || handle->device == INVALID_HANDLE_VALUE) return 0;
    if (hundredths < 0 || hundredths > kMaxReadTimeout) return 0;
    COMMTIMEOUTS current;
    if (!::GetCommTimeouts(handle->device, &current)) return 0;
    const DWORD previous = current.ReadTotalTimeoutConstant;
    COMMTIMEOUTS wanted = ReadTimeouts(current, hundredths);
    if (!SameReadTimeouts(current, wanted) && !::SetCommTimeouts(handle->device, &wanted)) return 0;
    return static_cast<int32_t>(previous / 10);
}

PortResult PurgeInput(PortHandle handle) {
    if (handle == nullptr || handle->device == INVALID_HANDLE_VALUE) return PORT_PURGE_FAILED;
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    const bool cleared = ::ClearCommError(handle->device, &errors, &status) != 0;
    if (cleared && status.cbInQue == 0) return PORT_OK;

    // Read and discard until the line has been quiet for 50 ms.
    const PortResult rc = DrainInput(handle);
    return (!cleared || rc != PORT_OK) ? PORT_PURGE_FAILED : PORT_OK;
}

PortResult WritePort(PortHandle handle, const void* bytes, uint32_t length, uint32_t* written) {
    *written = 0;
    if (handle == nullptr || handle->device == INVALID_HANDLE_VALUE) return PORT_IO_FAILED;
    DWORD count = 0;
    if (!::WriteFile(handle->device, bytes, length, &count, nullptr)) return PORT_IO_FAILED;
    *written = count;
    return count == length ? PORT_OK : PORT_SHORT_WRITE;
}

PortResult ReadPort(PortHandle handle, void* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    if (handle == nullptr || handle->device == INVALID_HANDLE_VALUE) return PORT_IO_FAILED;
    auto* next = static_cast<unsigned char*>(buffer);
    while (*count < length) {
        DWORD got = 0;
        if (!::ReadFile(handle->device, next + *count, length - *count, &got, nullptr)) return PORT_IO_FAILED;
        if (got == 0) return PORT_IO_FAILED;  // the read time-out passed without input
        if (got > length - *count) got = length - *count;
        *count += got;
    }
    return PORT_OK;
}

void SleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

std::time_t Now() { return std::time(nullptr); }

bool ToLocalTime(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }

}  // namespace zqv

// The library needs no per-thread notifications and does no other work at
// attach or detach: every instance is set up by its load request.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    return TRUE;
}
