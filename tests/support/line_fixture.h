// A driver instance loaded through ZqvMain on the fake platform, with its
// initialisation file in a temporary folder and a scripted station behind
// the port (or the modem manager).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/exchange.h"
#include "driver_fixture.h"
#include "fake_platform.h"
#include "gate_io.h"
#include "temp_dir.h"
#include "wire.h"

namespace zqvtest {

// Answers written frames from a script: each write takes the next answer.
// An answer may be empty (the station stays silent).
class ScriptedStation {
public:
    void Then(std::string answer) { answers_.push_back(std::move(answer)); }
    void Wire(fake::Port& port) {
        port.SetResponder([this](fake::Port& p, std::string_view written) {
            commands_.emplace_back(written);
            if (answers_.empty()) return;
            std::string answer = std::move(answers_.front());
            answers_.pop_front();
            if (!answer.empty()) p.QueueInput(answer);
        });
    }
    const std::vector<std::string>& Commands() const { return commands_; }
    std::size_t Left() const { return answers_.size(); }

private:
    std::deque<std::string> answers_;
    std::vector<std::string> commands_;
};

class LineTest : public DriverTest {
protected:
    static constexpr const char* kPort = "COM1";

    void SetUp() override {
        DriverTest::SetUp();
        fake::Reset();
    }

    // Writes zqvOMC01.int and loads ZQV 1 on COM1. Returns the load's result.
    int32_t Load(const std::string& initFile = "", uint32_t lineFlag = 1) {
        dir_.Write("zqvOMC01.int", initFile.empty() ? "IFG=50\n" : initFile);
        LoadParams params{};
        std::strncpy(params.portName, kPort, sizeof params.portName - 1);
        params.lineFlag = lineFlag;
        params.baudRate = 9600;
        params.dataBits = 8;
        const int32_t rc = Request(ZQV_REQ_LOAD, &params);
        fake::ClearSleeps();
        fake::ClearEvents();
        QelSim_ClearLogLines();
        return rc;
    }

    fake::Port& Port() { return fake::PortNamed(kPort); }

    // What a station command gets from a request for this gate.
    zqv::GateCall CallFor(TagIoDescriptor* io) {
        ZqvRequest request = RequestFor(io);
        zqv::GateCall call{};
        zqv::MakeGateCall(&request, &call);
        return call;
    }

    // A descriptor of a gate; `value` is its value area.
    TagIoDescriptor Gate(const char* address, int32_t station, int32_t kind, int32_t dataType = ZQV_TYPE_REAL,
                         int32_t valueBits = 32) {
        std::memset(value_, 0, sizeof value_);
        return MakeGate(address, station, kind, dataType, value_, valueBits);
    }

    float ValueFloat() const { return zqvtest::AreaFloat(value_); }
    int16_t ValueWord() const { return static_cast<int16_t>(AreaWord(value_)); }
    void SetValueFloat(float f) { ZqvSetValueReal(value_, f); }
    void SetValueWord(int16_t w) { ZqvSetValueWord(value_, static_cast<uint16_t>(w)); }
    void SetValueText(const char* text) { std::snprintf(reinterpret_cast<char*>(value_), sizeof value_, "%s", text); }
    const char* ValueText() const { return reinterpret_cast<const char*>(value_); }

    TempWorkDir dir_;
    unsigned char value_[128] = {};
};

}  // namespace zqvtest
