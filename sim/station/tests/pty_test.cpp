// A station served on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "runner.h"
#include "sim_test_support.h"

namespace {

// Reads until `frames` frames (CR or ">") arrived or two seconds passed.
std::string ReadFrames(int fd, int frames) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int seen = 0;
    // Polls of 100 ms keep the deadline checked at least that often; the reads may stop early once
    // enough terminators have arrived.
    while (seen < frames && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or fails retries until the deadline.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
            bytes += buffer[i];
            if (buffer[i] == '\r' || buffer[i] == '>') ++seen;
        }
    }
    return bytes;
}

TEST(PtyRunner, ServesTheStationUntilStopped) {
    auto station = std::make_shared<omcsim::Station>(
        omcsim::ParseStationConfig(simtest::kStationText, simtest::TestNow()));
    station->SetHostClock([] { return simtest::TestNow(); });
    auto runner = omcsim::LineRunner::OpenPty(station, omcsim::LineRunner::Options{});
    ASSERT_FALSE(runner->SlavePath().empty());
    runner->Start();
    EXPECT_TRUE(runner->Running());

    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int fd = ::open(runner->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Raw mode stops the line discipline from turning CR into LF, echoing, or buffering by line.
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

    // A carriage return arrives as it was sent, and a multi-frame answer whole.
    const std::string login = std::string("\x03\r") + omcsim::Request("*INEC 0");
    ASSERT_EQ(::write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    // The reply counts as two frames: the ">" prompt and one framed answer.
    EXPECT_EQ(ReadFrames(fd, 2), ">00030\r");
    const std::string request = omcsim::Request("*PRHE 1");
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // *PRHE 1 gives the title frame, the entries frame, the empty frame and ">".
    const auto frames = simtest::SplitFrames(ReadFrames(fd, 4));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(simtest::CheckFrame(frames[1]));
    EXPECT_EQ(frames[3], ">");

    runner->Stop();
    EXPECT_FALSE(runner->Running());
    // A stopped station answers nothing.
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    pollfd p{fd, POLLIN, 0};
    // A result of 0 means that nothing became readable within 200 ms.
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    ::close(fd);
}

}  // namespace
