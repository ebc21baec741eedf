// Fault-injection soak on the virtual line: the fake platform's port with the
// station model in process and a virtual clock (soak.h tells what is checked).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "soak.h"
#include "temp_dir.h"

namespace {

using namespace zqvsoak;

// Virtual time costs nothing: the host's usual time-out, and many spells.
constexpr LineSettings kSettings{2, 20, 100};

// ---- the virtual line ---------------------------------------------------------

// The station behind the fake port, with the noise layer between them.
class VirtualSoak : public Soak {
public:
    VirtualSoak(omcsim::Station& station, Driver& driver, Figures& figures, uint64_t seed,
                zqvtest::fake::Port& port)
        : Soak(station, driver, figures, seed, kSettings), port_(port) {
        port_.SetResponder([this](zqvtest::fake::Port& p, std::string_view written) { OnWrite(p, written); });
    }

    // A new noise level for the next stretch of requests.
    void SetNoise(double rate) { noise_ = rate; }

protected:
    void BeginRequest(Spell spell, bool quiet) override {
        spell_ = spell;
        quiet_ = quiet;
        report_ = LineReport{};
        queuedKinds_.clear();
        // An idle spell between polls: whatever is still on its way arrives
        // and is discarded by the first send.
        zqvtest::fake::Advance(2000 + lastPacing_);
    }

    LineReport EndRequest() override {
        const std::size_t pending = station_.PendingFaults();
        const std::size_t consumed = queuedKinds_.size() - std::min(pending, queuedKinds_.size());
        for (std::size_t i = 0; i < consumed; ++i) {
            if (spell_ == Spell::None) ++figures_.stationFaults[omcsim::FaultName(queuedKinds_[i])];
            report_.clean = false;
        }
        if (pending > 0) station_.ClearFaults();
        lastPacing_ = report_.pacingMs;
        figures_.lineHours += (zqvtest::fake::ElapsedMs() - lastElapsed_) / 3.6e6;
        lastElapsed_ = zqvtest::fake::ElapsedMs();
        if (spell_ != Spell::None) report_.clean = false;
        report_.sent = FramesOf(report_.output);
        return report_;
    }

    double NowMs() override { return static_cast<double>(zqvtest::fake::ElapsedMs()); }
    int32_t ReadTimeoutNow() override { return port_.ReadTimeout(); }
    bool PortConsistent() override { return port_.IsOpen() && zqvtest::fake::StaleHandleUses() == 0; }
    double Slack(double) override { return 0.0; }
    std::string PortName() override { return port_.Name(); }
    long Sends() override { return static_cast<long>(port_.Writes().size()); }

private:
    // Each byte damaged (replaced by another) or dropped with the noise rate.
    std::string Noise(std::string_view bytes) {
        std::string out;
        out.reserve(bytes.size());
        for (char c : bytes) {
            const double roll = quiet_ || spell_ != Spell::None ? 1.0 : Rng().Unit();
            if (roll < noise_ / 2) {
                ++figures_.charsDropped;
                report_.clean = false;
            } else if (roll < noise_) {
                ++figures_.charsDamaged;
                report_.clean = false;
                out += static_cast<char>(c ^ static_cast<char>(1 + Rng().Below(255)));
            } else {
                out += c;
            }
        }
        return out;
    }

    void OnWrite(zqvtest::fake::Port& port, std::string_view written) {
        if (spell_ == Spell::Silent) return;  // a dead line
        report_.writtenStream += written;
        for (char c : written) {
            if (c == '\x03') cleanLine_.clear();
            else if (c == '\r') {
                report_.written.insert(cleanLine_);
                cleanLine_.clear();
            } else if (c != '\n') {
                cleanLine_ += c;
            }
        }
        const std::string fed = Noise(written);
        report_.fed += fed;
        // Feed line by line, so a fault can be queued for the answer to come.
        std::size_t from = 0;
        while (from < fed.size()) {
            const std::size_t cr = fed.find('\r', from);
            const std::size_t end = cr == std::string::npos ? fed.size() : cr + 1;
            const std::string_view piece(fed.data() + from, end - from);
            for (char c : piece) {
                if (c == '\x03') stationLine_.clear();
                else if (c != '\r' && c != '\n') stationLine_ += c;
            }
            if (cr != std::string::npos) {
                if (!stationLine_.empty()) MaybeQueueFault(stationLine_);
                stationLine_.clear();
            }
            station_.Feed(piece);
            from = end;
        }
        for (omcsim::Chunk& chunk : station_.TakeOutput()) {
            report_.output += chunk.bytes;
            const std::string noisy = Noise(chunk.bytes);
            report_.received += noisy;
            report_.pacingMs += chunk.delayMs;
            if (!noisy.empty()) port.QueueInput(noisy, chunk.delayMs);
        }
    }

    void MaybeQueueFault(const std::string& line) {
        omcsim::Fault fault;
        if (spell_ == Spell::Refusing) {
            fault.kind = FaultKind::kErrorAnswer;
            fault.errorNumber = 9;
        } else if (!quiet_ && Rng().Unit() < kStationFaultRate) {
            const bool list = line.rfind("*ALST", 0) == 0 || line.rfind("*PRHE", 0) == 0 || line.rfind("*PRDA", 0) == 0;
            // Cutting a single frame short damages its text: that is the
            // noise layer's part, where the clean text is known.
            do {
                fault.kind = static_cast<FaultKind>(1 + Rng().Below(static_cast<uint64_t>(FaultKind::kCount) - 1));
            } while (fault.kind == FaultKind::kDropChars || fault.kind == FaultKind::kAddChars ||
                     (fault.kind == FaultKind::kCutShort && !list));
            fault.count = 1 + static_cast<int>(Rng().Below(3));
            fault.errorNumber = 1 + static_cast<int>(Rng().Below(5));
            fault.delayMs = 5 + static_cast<uint32_t>(Rng().Below(20));
        } else {
            return;
        }
        station_.QueueFault(fault);
        queuedKinds_.push_back(fault.kind);
    }

    static constexpr double kStationFaultRate = 0.03;

    zqvtest::fake::Port& port_;
    double noise_ = 0.01;
    Spell spell_ = Spell::None;
    bool quiet_ = false;
    LineReport report_;
    std::vector<FaultKind> queuedKinds_;
    std::string cleanLine_;
    std::string stationLine_;
    uint32_t lastPacing_ = 0;
    int64_t lastElapsed_ = 0;
};

TEST_F(SoakTest, VirtualLine) {
    zqvtest::fake::Reset();
    zqvtest::TempWorkDir dir;
    dir.Write("zqvOMC01.int", InitFile(kSettings));
    DefineGates();
    omcsim::Station station(omcsim::ParseStationConfig(kStationText, zqv::Now()));
    station.SetHostClock([] { return zqv::Now(); });
    Driver driver;
    Figures figures;
    const uint64_t seed = Seed();
    zqvtest::fake::Port& port = zqvtest::fake::PortNamed("COM1");
    VirtualSoak soak(station, driver, figures, seed, port);
    ASSERT_EQ(driver.Load("COM1"), ZQV_OK);

    const int seconds = std::max(1, TotalSeconds() - std::min(30, TotalSeconds() / 4));
    std::printf("[ soak     ] virtual line for %d s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    omcsim::Random levels(seed ^ 0x5A5A);
    bool ok = true;
    for (long n = 0; ok && std::chrono::steady_clock::now() < end; ++n) {
        // Stretches of 200 requests at 1, 2, 3, 4 or 5 % noise, and now and
        // then a clean one in which long history answers can get through.
        if (n % 200 == 0) soak.SetNoise(0.01 * static_cast<double>(levels.Below(6)));
        ok = soak.Step();
        // Records land in the host's log for good; keep its own log lines short.
        if (n % 1000 == 0) QelSim_ClearLogLines();
    }
    if (ok) ok = soak.Finish();
    figures.Print("virtual line");
    EXPECT_TRUE(ok);
    EXPECT_GT(figures.recordsChecked, 0);
    EXPECT_GT(figures.results[0], 0);
}


}  // namespace
