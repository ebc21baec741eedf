// Loading the driver with LoadLibrary, as the host does on Windows. The
// driver imports its host services from QELPRO.dll and ZQVWNMM.dll; the tool
// has loaded the simulated ones beside it already, so the driver binds to
// those.
#include <windows.h>

#include <cstring>

#include "driver_loader.h"

namespace zqvomc {

namespace {

std::string SystemMessage(DWORD code) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                     sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

DriverLibrary::DriverLibrary(const std::string& path) {
    // A path with a folder: its own folder first for what the driver imports.
    const HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD code = ::GetLastError();
        error_ = "cannot load " + path + ": " + SystemMessage(code);
        return;
    }
    handle_ = module;
    const FARPROC symbol = ::GetProcAddress(module, "ZqvMain");
    if (symbol == nullptr) {
        error_ = "ZqvMain not exported by " + path;
        return;
    }
    static_assert(sizeof(symbol) == sizeof(main_));
    std::memcpy(&main_, &symbol, sizeof main_);
}

DriverLibrary::~DriverLibrary() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

std::string DefaultDriverPath() {
    char self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return "ZQVWNOMC.dll";
    std::string dir(self, n);
    const auto slash = dir.find_last_of("\\/");
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "\\ZQVWNOMC.dll";
}

}  // namespace zqvomc
