// Fault-injection soak on a pseudo-terminal: the POSIX port, the station
// served by omcsim::LineRunner, real time (soak.h tells what is checked).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "soak.h"
#include "temp_dir.h"

namespace {

using namespace zqvsoak;

// Real time: the shortest time-out, and a spell now and then only, on
// requests of one command (a silent request costs seven time-outs per command).
constexpr LineSettings kSettings{1, 3, 1};

// ---- the pseudo-terminal --------------------------------------------------------

// The POSIX port on a pseudo-terminal that omcsim::LineRunner serves, with
// faults scripted into the station's answers (kNone for a clean one).
class PtySoak : public Soak {
public:
    PtySoak(omcsim::Station& station, Driver& driver, Figures& figures, uint64_t seed, std::string port)
        : Soak(station, driver, figures, seed, kSettings), port_(std::move(port)) {}

protected:
    void BeginRequest(Spell spell, bool quiet) override {
        spell_ = spell;
        script_.clear();
        if (spell == Spell::Silent) {
            for (int i = 0; i < 64; ++i) script_.push_back(FaultKind::kSilent);
        } else if (spell == Spell::Refusing) {
            for (int i = 0; i < 64; ++i) script_.push_back(FaultKind::kErrorAnswer);
        } else {
            for (int i = 0; i < 64; ++i) {
                FaultKind kind = FaultKind::kNone;
                if (!quiet && Rng().Unit() < kFaultRate) kind = kKinds[Rng().Below(sizeof kKinds / sizeof kKinds[0])];
                script_.push_back(kind);
            }
        }
        for (FaultKind kind : script_) {
            omcsim::Fault fault;
            fault.kind = kind;
            fault.errorNumber = 9;
            station_.QueueFault(fault);
        }
    }

    LineReport EndRequest() override {
        LineReport report;
        const std::size_t consumed = script_.size() - std::min(station_.PendingFaults(), script_.size());
        station_.ClearFaults();
        for (std::size_t i = 0; i < consumed; ++i) {
            if (script_[i] == FaultKind::kNone) continue;
            report.clean = false;
            if (spell_ == Spell::None) ++figures_.stationFaults[omcsim::FaultName(script_[i])];
        }
        // A silent spell on a real line: the station hears and keeps quiet,
        // so the refusal and silence expectations are those of the station.
        if (spell_ != Spell::None) report.clean = false;
        return report;
    }

    double NowMs() override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    int32_t ReadTimeoutNow() override { return CommTimeout(); }  // the port does not tell
    bool PortConsistent() override { return driver_.Context().portHandle != nullptr; }
    // Real time: the scheduler's share, and a margin for a loaded machine.
    double Slack(double boundMs) override { return 1000.0 + boundMs * 0.25; }
    std::string PortName() override { return port_; }

private:
    // Faults that never turn a frame into another one with a right CRC.
    static constexpr FaultKind kKinds[] = {FaultKind::kCorruptCrc, FaultKind::kErrorAnswer, FaultKind::kSilent,
                                           FaultKind::kLineFeeds,  FaultKind::kPromptOnly,  FaultKind::kMissingPrompt,
                                           FaultKind::kCutShort};
    static constexpr double kFaultRate = 0.06;

    std::string port_;
    Spell spell_ = Spell::None;
    std::vector<FaultKind> script_;
};

TEST_F(SoakTest, PseudoTerminal) {
    const int seconds = std::max(1, std::min(30, TotalSeconds() / 4));
    zqvtest::TempWorkDir dir;
    dir.Write("zqvOMC01.int", InitFile(kSettings));
    DefineGates();
    auto station = std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(kStationText, std::time(nullptr)));
    auto runner = omcsim::LineRunner::OpenPty(station, {});
    runner->Start();
    const std::string& path = runner->SlavePath();
    const std::string port = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    Driver driver;
    Figures figures;
    const uint64_t seed = Seed();
    PtySoak soak(*station, driver, figures, seed, port);
    ASSERT_EQ(driver.Load(port), ZQV_OK);

    std::printf("[ soak     ] pseudo-terminal for %d s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    bool ok = true;
    while (ok && std::chrono::steady_clock::now() < end) ok = soak.Step();
    if (ok) ok = soak.Finish();
    figures.lineHours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600.0;
    figures.Print("pseudo-terminal");
    (void)driver.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    runner->Stop();
    EXPECT_TRUE(ok);
    EXPECT_GT(figures.requests, 0);
}


}  // namespace
