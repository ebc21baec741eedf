// Loads the driver library as the host does and keeps one instance's context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqvomc/zqvomc.h"

namespace zqvomc {

class DriverLibrary {
public:
    // Loads the library at `path` and finds ZqvMain; check ok() / error().
    explicit DriverLibrary(const std::string& path);
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    bool ok() const { return main_ != nullptr; }
    const std::string& error() const { return error_; }

    // Calls ZqvMain with the given request.
    int32_t Call(ZqvRequest* request) const { return main_(request); }
    // Request 14 into `info`.
    int32_t Identify(DriverInfo* info) const;

private:
    void* handle_ = nullptr;
    ZqvMainFn main_ = nullptr;
    std::string error_;
};

// The path of the driver library beside the running program.
std::string DefaultDriverPath();

// One driver instance: a zeroed context of the size the driver reported.
class DriverInstance {
public:
    DriverInstance(const DriverLibrary& library, uint32_t contextSize, uint8_t zqv);

    int32_t Request(int32_t code, void* argument);
    uint8_t zqv() const { return zqv_; }

private:
    const DriverLibrary& library_;
    std::vector<unsigned char> context_;
    uint8_t zqv_;
};

// The banner's code page 437 bytes as UTF-8 text for a terminal.
std::string Cp437ToUtf8(const char* text);

}  // namespace zqvomc
