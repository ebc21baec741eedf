// The POSIX serial port's own cost per received character: a pseudo-terminal
// that holds a long answer, read by the driver's ReadPort one character at a
// time, as the link layer reads. The system CPU time of the reading thread
// per character is the figure: the calls into the kernel that each
// character costs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_table.h"
#include "core/line_codes.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kChars = 400000;

double ThreadSystemNs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_stime.tv_sec * 1e9 + usage.ru_stime.tv_usec * 1e3;
}

double ThreadUserNs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e9 + usage.ru_utime.tv_usec * 1e3;
}

void BM_Port_ReceiveCharacters(benchmark::State& state) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[64] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    zqv::PortHandle port = nullptr;
    if (zqv::OpenPort(name + 5, 9600, 8, zqv::kStopBitsOne, zqv::kParityNone, 0, &port) != zqv::PORT_OK) {
        state.SkipWithError("the port does not open");
        close(master);
        return;
    }
    // Frames of a history answer: 40 characters and a carriage return.
    std::string frame(40, '7');
    frame += '\r';
    double systemNs = 0;
    double userNs = 0;
    std::size_t received = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::size_t sent = 0;
            while (sent < kChars && !stop) {
                const ssize_t n = write(master, frame.data(), frame.size());
                if (n > 0) sent += static_cast<std::size_t>(n);
            }
        });
        const double system0 = ThreadSystemNs();
        const double user0 = ThreadUserNs();
        std::size_t got = 0;
        char c = 0;
        uint32_t count = 0;
        while (got < kChars - kChars % frame.size() && zqv::ReadPort(port, &c, 1, &count) == zqv::PORT_OK) ++got;
        systemNs += ThreadSystemNs() - system0;
        userNs += ThreadUserNs() - user0;
        received += got;
        stop = true;
        writer.join();
        zqv::PurgeInput(port);
    }
    state.counters["chars"] = static_cast<double>(received);
    state.counters["sys_ns_per_char"] = received > 0 ? systemNs / static_cast<double>(received) : 0;
    state.counters["user_ns_per_char"] = received > 0 ? userNs / static_cast<double>(received) : 0;
    zqv::ClosePort(port);
    close(master);
}
BENCHMARK(BM_Port_ReceiveCharacters)->Iterations(3)->Unit(benchmark::kMillisecond);

void PortRows() {
    const zqvbench::Result* r = zqvbench::Find("BM_Port_ReceiveCharacters/iterations:3");
    if (r == nullptr) return;
    const double sys = r->counters.at("sys_ns_per_char");
    zqvbench::AddRow({"POSIX port, system CPU per received character (pty)", zqvbench::Format("%.0f ns", sys),
                      "<= 1% of a character at 9600 baud", zqvbench::Format("%.4f", sys / zqvbench::kCharNs),
                      sys <= zqvbench::kLineShareGoal * zqvbench::kCharNs});
}
const int kRows = zqvbench::RegisterRows(PortRows);

}  // namespace
