// Loading the driver with dlopen, as the host does on Linux.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "driver_loader.h"

namespace zqvomc {

DriverLibrary::DriverLibrary(const std::string& path) {
    // RTLD_NOW resolves all of the driver's imports at load, so a missing one fails here rather
    // than on the first call; RTLD_LOCAL keeps its symbols from binding libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        error_ = why != nullptr ? why : "dlopen failed";
        return;
    }
    // When the lookup fails, handle_ stays set so the destructor still closes the library, and
    // main_ stays null so ok() reports false.
    void* symbol = dlsym(handle_, "ZqvMain");
    if (symbol == nullptr) {
        error_ = "ZqvMain not exported by " + path;
        return;
    }
    static_assert(sizeof(symbol) == sizeof(main_));
    // dlsym yields a data pointer; copying its bytes into the function pointer avoids a direct
    // cast, and the assert guarantees the sizes match.
    std::memcpy(&main_, &symbol, sizeof main_);
}

DriverLibrary::~DriverLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::string DefaultDriverPath() {
    char self[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // A bare name with no slash makes dlopen search its usual library path.
    if (n <= 0) return "ZQVWNOMC.so";
    self[n] = '\0';
    std::string dir(self);
    const auto slash = dir.rfind('/');
    // For example, /opt/tool/zqvomc gives /opt/tool/ZQVWNOMC.so; a name without a slash uses ".".
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/ZQVWNOMC.so";
}

}  // namespace zqvomc
