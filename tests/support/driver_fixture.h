// A driver context on the heap of exactly the size the driver reports, so a
// write beyond it is caught by AddressSanitizer, and requests against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/context.h"
#include "host_log.h"
#include "zqvomc/zqvomc.h"

namespace zqvtest {

inline std::unique_ptr<zqv::DriverContext> NewContext() {
    return std::make_unique<zqv::DriverContext>();  // value-initialised: all zero
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetHost();
        context_ = NewContext();
        context_->zqvNumber = 1;
    }

    int32_t Request(int32_t code, void* argument, uint32_t zqv = 1) {
        ZqvRequest request{};
        request.context = context_.get();
        request.requestCode = code;
        request.zqvNumber = zqv;
        request.argument = argument;
        return ZqvMain(&request);
    }

    ZqvRequest RequestFor(void* argument, int32_t code = ZQV_REQ_READ) {
        ZqvRequest request{};
        request.context = context_.get();
        request.requestCode = code;
        request.zqvNumber = context_->zqvNumber;
        request.argument = argument;
        return request;
    }

    std::unique_ptr<zqv::DriverContext> context_;
};

}  // namespace zqvtest
