// The driver loaded with dlopen into a process that does not link the
// simulated host: its host-service references must bind to QELPRO's versioned
// exports (not, for instance, to the C library's own `err`).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelsim.h"
#include "zqvomc/zqvomc.h"

namespace {

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
    void* p = dlsym(handle, name);
    Fn fn = nullptr;
    if (p != nullptr) std::memcpy(&fn, &p, sizeof fn);
    return fn;
}

// Each test opens the driver afresh, takes ZqvMain, finds QELPRO.so already pulled in beside it,
// and resets the simulated host so log lines from earlier tests are not counted.
class LoadedDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW binds every reference at load, so an unresolved host service fails here;
        // RTLD_LOCAL keeps the driver's symbols out of the global scope.
        driver_ = dlopen(ZQV_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(driver_, nullptr) << dlerror();
        main_ = Symbol<ZqvMainFn>(driver_, "ZqvMain");
        ASSERT_NE(main_, nullptr);
        // The driver's own dependency, already loaded beside it.
        const std::string dir = std::string(ZQV_DRIVER_PATH).substr(0, std::string(ZQV_DRIVER_PATH).rfind('/'));
        // RTLD_NOLOAD yields a handle only if the library is already loaded, which proves the
        // driver loaded it; the handle still needs the dlclose in TearDown.
        host_ = dlopen((dir + "/QELPRO.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(host_, nullptr) << "QELPRO.so was not loaded with the driver";
        Symbol<void (*)()>(host_, "QelSim_Reset")();
    }
    void TearDown() override {
        if (host_ != nullptr) dlclose(host_);
        if (driver_ != nullptr) dlclose(driver_);
    }

    // Indices run from 0 to the current count; a line is kept only when QelSim_GetLogLine returns
    // nonzero, and each is read through a 512-byte buffer.
    std::vector<std::string> LogLines() {
        auto count = Symbol<int32_t (*)()>(host_, "QelSim_LogLineCount");
        auto line = Symbol<int32_t (*)(int32_t, int32_t*, char*, int32_t)>(host_, "QelSim_GetLogLine");
        std::vector<std::string> lines;
        for (int32_t i = 0; i < count(); ++i) {
            char text[512];
            int32_t level = 0;
            if (line(i, &level, text, sizeof text) != 0) lines.emplace_back(text);
        }
        return lines;
    }

    // Every call targets unit number 1 and hands the driver the caller's context and argument
    // unchanged.
    int32_t Call(int32_t code, void* context, void* argument) {
        ZqvRequest request{};
        request.context = context;
        request.requestCode = code;
        request.zqvNumber = 1;
        request.argument = argument;
        return main_(&request);
    }

    void* driver_ = nullptr;
    void* host_ = nullptr;
    ZqvMainFn main_ = nullptr;
};

TEST_F(LoadedDriver, IdentifiesAndParsesThroughTheExportedEntry) {
    DriverInfo info{};
    ASSERT_EQ(Call(ZQV_REQ_IDENTIFY, nullptr, &info), 0);
    EXPECT_EQ(info.version, 70u);
    EXPECT_STREQ(info.name, "OMC 2650 ");
    ASSERT_GT(info.contextSize, 0u);

    // The context buffer is sized from the identify reply and zero-filled before the first parse
    // uses it.
    std::vector<unsigned char> context(info.contextSize, 0);
    TagDescriptor tag{};
    tag.address = "V012A15";
    tag.dataType = ZQV_TYPE_REAL;
    ASSERT_EQ(Call(ZQV_REQ_PARSE, context.data(), &tag), 0);
    EXPECT_EQ(tag.station, 12);
    EXPECT_EQ(tag.varKind, VK_ACTUAL_VALUE);
    EXPECT_EQ(tag.varIndex, 15);
    EXPECT_EQ(tag.valueBits, 32);
}

TEST_F(LoadedDriver, LogLinesReachTheSimulatedHostNotTheCLibrary) {
    DriverInfo info{};
    ASSERT_EQ(Call(ZQV_REQ_IDENTIFY, nullptr, &info), 0);
    std::vector<unsigned char> context(info.contextSize, 0);
    BlockParseParams block{"A012D7"};
    // The C library's err() would end this process; the host's keeps the line.
    EXPECT_EQ(Call(ZQV_REQ_PARSE_BLOCK, context.data(), &block), 1);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ZQVOMC: Parse failed. Blocks not supported. Address A012D7");
}

}  // namespace
