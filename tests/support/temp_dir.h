// A temporary working folder for tests that read files by relative name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zqvtest {

// Makes a fresh folder under the system temp directory the current directory for the object's
// lifetime. The destructor goes back to the old directory and deletes the folder.
class TempWorkDir {
public:
    TempWorkDir() {
        // A fresh folder of a name no other test process picks.
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        // Mixing random_device with the steady clock keeps names apart between test processes
        // started at the same moment.
        std::mt19937_64 random(std::random_device{}() ^
                               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        // Up to 100 tries. create_directory returns false for a name that already exists, so a
        // clash just draws another name.
        for (int i = 0; i < 100; ++i) {
            const std::filesystem::path candidate = base / ("zqvtest-" + std::to_string(random() % 1000000000u));
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                break;
            }
        }
        // If no try succeeded, the temp directory itself becomes the working folder.
        if (path_.empty()) path_ = base;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempWorkDir() {
        std::error_code ec;
        // The error-code overloads keep the destructor from throwing. The old directory is
        // restored first, so the folder is not current while it is removed.
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so only one object restores the directory and removes the folder.
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    // Writes the bytes as given in binary mode, with no newline translation, and replaces any file
    // of that name in the folder.
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

}  // namespace zqvtest
