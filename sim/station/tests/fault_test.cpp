// Fault injection: each kind, scripted and by rate, reproducible by seed.
#include "sim_test_support.h"

namespace {

using omcsim::FaultKind;
using simtest::CheckFrame;
using simtest::SplitFrames;
using simtest::StationTest;

class Faults : public StationTest {
protected:
    // Runs the command on a fresh station built from the same text and clock, with no faults
    // queued, to give the answer without damage.
    std::string Clean(const std::string& command) {
        omcsim::Station twin(omcsim::ParseStationConfig(simtest::kStationText, simtest::TestNow()));
        twin.SetHostClock([this] { return host_; });
        twin.Feed(omcsim::Request(command));
        return twin.TakeBytes();
    }
    // Queues one parsed fault, then sends the command through Raw.
    std::string Faulty(const std::string& spec, const std::string& command) {
        station_->QueueFault(omcsim::ParseFault(spec));
        return Raw(command);
    }
};

// Each fault kind is applied to the single-frame *TIME answer; "cut" keeps the first half of the
// frame, and "noprompt" finds no prompt to remove.
TEST_F(Faults, EachKindOnASingleFrame) {
    const std::string clean = Clean("*TIME ");
    ASSERT_EQ(clean, omcsim::Frame("12:00:00"));
    struct Case {
        const char* spec;
        std::function<void(const std::string&)> check;
    } const cases[] = {
        {"none", [&](const std::string& out) { EXPECT_EQ(out, clean); }},
        {"crc",
         [&](const std::string& out) {
             // A CRC fault changes only the four digits: the length and the time text stay.
             EXPECT_EQ(out.size(), clean.size());
             EXPECT_EQ(out.substr(0, 8), "12:00:00");
             EXPECT_FALSE(CheckFrame(out));
         }},
        {"drop:2", [&](const std::string& out) { EXPECT_EQ(out.size(), clean.size() - 2); }},
        {"add:3",
         [&](const std::string& out) {
             EXPECT_EQ(out.size(), clean.size() + 3);
             EXPECT_FALSE(CheckFrame(out));
         }},
        {"error:7", [&](const std::string& out) { EXPECT_EQ(out, omcsim::Frame("Error 7")); }},
        {"silent", [&](const std::string& out) { EXPECT_EQ(out, ""); }},
        {"lf:2",
         [&](const std::string& out) {
             // One line feed comes after the frame's carriage return, plus the two extra ones.
             EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
             EXPECT_EQ(SplitFrames(out), SplitFrames(clean));  // the driver drops them
         }},
        {"prompt", [&](const std::string& out) { EXPECT_EQ(out, ">"); }},
        {"cut", [&](const std::string& out) { EXPECT_EQ(out, clean.substr(0, clean.size() / 2)); }},
        {"noprompt", [&](const std::string& out) { EXPECT_EQ(out, clean); }},
    };
    // Each spec queues one fault that its own *TIME consumes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        c.check(Faulty(c.spec, "*TIME "));
    }
    // Every queued fault has been used, none left waiting.
    EXPECT_EQ(station_->PendingFaults(), 0u);
}

TEST_F(Faults, SlowAnswerCarriesItsDelaysAsData) {
    station_->QueueFault(omcsim::ParseFault("slow:25"));
    station_->Feed(omcsim::Request("*TIME "));
    const auto chunks = station_->TakeOutput();
    std::string bytes;
    for (const auto& chunk : chunks) {
        // A slow answer arrives one byte per chunk, each carrying the 25 ms from the spec.
        EXPECT_EQ(chunk.bytes.size(), 1u);
        EXPECT_EQ(chunk.delayMs, 25u);
        bytes += chunk.bytes;
    }
    EXPECT_EQ(bytes, omcsim::Frame("12:00:00"));
}

TEST_F(Faults, MultiFrameAnswers) {
    // This PRDA dump of the test station has seven frames, the last two being the closing empty
    // frame and prompt.
    const auto clean = SplitFrames(Clean("*PRDA 1,0000,eof"));
    ASSERT_EQ(clean.size(), 7u);

    auto damaged = SplitFrames(Faulty("crc#1", "*PRDA 1,0000,eof"));
    ASSERT_EQ(damaged.size(), clean.size());
    // "#1" damages frame 1 alone.
    for (std::size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(damaged[i] == clean[i], i != 1) << i;
    EXPECT_FALSE(CheckFrame(damaged[1]));

    // cut:3 keeps the first three frames; noprompt drops only the trailing ">".
    EXPECT_EQ(SplitFrames(Faulty("cut:3", "*PRDA 1,0000,eof")),
              std::vector<std::string>(clean.begin(), clean.begin() + 3));
    EXPECT_EQ(SplitFrames(Faulty("noprompt", "*PRDA 1,0000,eof")),
              std::vector<std::string>(clean.begin(), clean.end() - 1));
    EXPECT_EQ(Faulty("prompt", "*PRDA 1,0000,eof"), ">");

    // A frame chosen at random is a data frame, never the closing ones.
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        // Twenty seeds give twenty random targets; each must land on a data frame.
        station_->Seed(seed);
        const auto frames = SplitFrames(Faulty("crc", "*PRDA 1,0000,eof"));
        ASSERT_EQ(frames.size(), clean.size());
        int bad = 0;
        // Frames are checked up to the two closing frames.
        for (std::size_t i = 0; i + 2 < frames.size(); ++i) bad += CheckFrame(frames[i]) ? 0 : 1;
        EXPECT_EQ(bad, 1);
        // The closing empty frame and prompt come through untouched.
        EXPECT_EQ(frames[5], "0000\r");
        EXPECT_EQ(frames[6], ">");
    }
}

TEST_F(Faults, ScriptRunsInOrderAndWaitsForItsCommand) {
    // The PRDA fault is queued first, so the unconditioned error fault behind it waits too.
    station_->QueueFault(omcsim::ParseFault("crc@*PRDA"));
    station_->QueueFault(omcsim::ParseFault("error:2"));
    EXPECT_EQ(Raw("*TIME "), Clean("*TIME "));  // not the command the fault waits for
    // A break followed by a bare return answers only the prompt and consumes no fault.
    station_->Feed("\x03\r");                    // nor a break
    EXPECT_EQ(station_->TakeBytes(), ">");
    // *EXSY has no answer, so it consumes no fault either.
    EXPECT_EQ(Raw("*EXSY "), "");  // nor a command without an answer
    EXPECT_EQ(station_->PendingFaults(), 2u);
    // PRDA finally releases the front fault; the next answer of any command takes the error fault.
    EXPECT_NE(Raw("*PRDA 1,0000,eof"), Clean("*PRDA 1,0000,eof"));
    EXPECT_EQ(Raw("*TIME "), omcsim::Frame("Error 2"));
    EXPECT_EQ(Raw("*TIME "), Clean("*TIME "));
}

TEST(FaultSpec, Reads) {
    // A spec reads kind, then ":count", "@command" and "#frame". Malformed specs throw
    // ConfigError, and every kind's name parses back to that kind.
    const omcsim::Fault f = omcsim::ParseFault("cut:3@*PRDA#2");
    EXPECT_EQ(f.kind, FaultKind::kCutShort);
    EXPECT_EQ(f.count, 3);
    EXPECT_EQ(f.command, "*PRDA");
    EXPECT_EQ(f.frame, 2);
    EXPECT_EQ(omcsim::ParseFault("slow:40").delayMs, 40u);
    EXPECT_EQ(omcsim::ParseFault("error:5").errorNumber, 5);
    for (const char* bad : {"", "bogus", "drop:x", "crc#", "cut:-1"})
        EXPECT_THROW(omcsim::ParseFault(bad), omcsim::ConfigError) << bad;
    for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k)
        EXPECT_EQ(omcsim::ParseFault(omcsim::FaultName(static_cast<FaultKind>(k))).kind, static_cast<FaultKind>(k));
}

// The bytes a station answers to a fixed run of commands.
std::string Session(uint64_t seed, double rate, std::vector<FaultKind> kinds = {}, bool delays = true) {
    // Forty rounds of four commands give 160 answers. Delays are written into the bytes when asked
    // for, so slow faults change the result.
    omcsim::Station station(omcsim::ParseStationConfig(simtest::kStationText, simtest::TestNow()));
    station.SetHostClock([] { return simtest::TestNow(); });
    station.Seed(seed);
    station.SetFaultRate(rate, std::move(kinds));
    std::string all;
    for (int i = 0; i < 40; ++i) {
        for (const char* command : {"*TIME ", "*ACVA A1", "*ALST ", "*PRDA 1,0000,eof"}) {
            station.Feed(omcsim::Request(command));
            for (const auto& chunk : station.TakeOutput()) all += (delays ? std::to_string(chunk.delayMs) + ":" : std::string()) + chunk.bytes;
        }
    }
    return all;
}

TEST(FaultRate, ReproducibleBySeed) {
    EXPECT_EQ(Session(7, 0.3), Session(7, 0.3));
    EXPECT_NE(Session(7, 0.3), Session(8, 0.3));
    // At rate 0 no random value is used, so the seed makes no difference.
    EXPECT_EQ(Session(7, 0.0), Session(8, 0.0));
    EXPECT_NE(Session(7, 0.3), Session(7, 0.0));
    // Only the kinds asked for: every answer's frames keep their length.
    const auto frames = SplitFrames(Session(3, 1.0, {FaultKind::kCorruptCrc}, false));
    int bad = 0;
    // The bare prompt has no CRC and is not counted.
    for (const auto& frame : frames) bad += frame != ">" && !CheckFrame(frame) ? 1 : 0;
    EXPECT_EQ(bad, 160);  // one damaged frame per answer
}

TEST(FaultRate, FromTheStationFile) {
    // The station file sets the seed and a fault rate with a comma-separated list of kinds.
    const auto config = omcsim::ParseStationConfig("seed 9\nfault-rate 0.25 crc,silent\n", 0);
    EXPECT_EQ(config.seed, 9u);
    EXPECT_EQ(config.faultRate, 0.25);
    EXPECT_EQ(config.faultKinds, (std::vector<int>{static_cast<int>(FaultKind::kCorruptCrc),
                                                   static_cast<int>(FaultKind::kSilent)}));
}

}  // namespace
