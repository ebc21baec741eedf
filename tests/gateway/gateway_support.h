// Shared pieces of the gateway's tests: waiting for a condition, and the
// fixture of the tests that run the gateway's lines in process (a working
// folder of their own, the driver library, the store).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "driver_loader.h"
#include "qelsim.h"
#include "serve/line.h"
#include "serve/store.h"
#include "zqvmmsim.h"

namespace zqvgateway {

// Waits for `done` up to `seconds` (a bound on a hung run, never a speed
// requirement); true when it came true.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The gateway's lines in process: a fresh folder made the current one (the
// driver reads its initialisation files by relative name), station clocks in
// UTC, the simulated host and modem manager reset with the gateway's hooks,
// the driver library loaded and identified, and a store in the folder.
class InProcessGateway : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zqvgw-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        setenv("TZ", "UTC", 1);
        tzset();
        QelSim_Reset();
        ZqvmmSim_Reset();
        zqvomc::serve::InstallHostHooks();
        library_ = std::make_unique<zqvomc::DriverLibrary>(ZQV_DRIVER_PATH);
        ASSERT_TRUE(library_->ok()) << library_->error();
        ASSERT_EQ(library_->Identify(&info_), 0);
        store_ = std::make_unique<zqvomc::serve::Store>((dir_ / "zqvomc.db").string());
    }
    void TearDown() override {
        ZqvmmSim_Reset();
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    std::filesystem::path old_;
    std::unique_ptr<zqvomc::DriverLibrary> library_;
    DriverInfo info_{};
    std::unique_ptr<zqvomc::serve::Store> store_;
};

}  // namespace zqvgateway
