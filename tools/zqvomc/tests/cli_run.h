// Running zqvomc and omc-sim as a person does, for the process-level tests:
// a child with its own folder, environment and limits, its output captured,
// signals and steps sent when its output shows a text; temporary folders
// and pseudo-terminals the tests hold.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>


namespace clitest {

namespace fs = std::filesystem;

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// How to run a program: its folder, environment, standard output, a limit
// of file size, and a signal to send once standard error shows a text.
struct RunOptions {
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;  // TZ=UTC unless given
    std::string stdoutFile;                                // empty: captured
    long fileSizeLimit = -1;                               // bytes (RLIMIT_FSIZE)
    std::string signalWhen;                                // on standard error
    int signal = SIGINT;
    int limitSeconds = 60;
    // Steps taken while the program runs, each once, in order: when standard
    // output or error shows the text, the action runs.
    std::vector<std::pair<std::string, std::function<void()>>> when;
};

// In the forked child: standard output and error into the pipes (or the
// file), the folder, environment and limits set, then the program.
[[noreturn]] inline void RunChild(const char* program, const std::vector<std::string>& args, const RunOptions& options,
                           const int out[2], const int err[2]) {
    if (options.stdoutFile.empty()) {
        dup2(out[1], STDOUT_FILENO);
    } else {
        const int fd = open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(125);
        dup2(fd, STDOUT_FILENO);
    }
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    setenv("TZ", "UTC", 1);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (options.fileSizeLimit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
}

inline Result RunProgram(const char* program, const std::vector<std::string>& args, const RunOptions& options) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) RunChild(program, args, options, out, err);
    close(out[1]);
    close(err[1]);
    Result result;
    bool outOpen = true;
    bool errOpen = true;
    bool killed = false;
    bool signalled = options.signalWhen.empty();
    std::size_t step = 0;
    while (outOpen || errOpen) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > options.limitSeconds && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (!signalled && result.err.find(options.signalWhen) != std::string::npos) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (step < options.when.size() && (result.out.find(options.when[step].first) != std::string::npos ||
                                           result.err.find(options.when[step].first) != std::string::npos))
            options.when[step++].second();
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Runs zqvomc with `args` in `cwd` (TZ=UTC), bounded by `limitSeconds`.
inline Result Zqvomc(const std::vector<std::string>& args, const std::string& cwd = "", int limitSeconds = 60) {
    RunOptions options;
    options.cwd = cwd;
    options.limitSeconds = limitSeconds;
    return RunProgram(ZQVOMC_PATH, args, options);
}

inline Result Zqvomc(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(ZQVOMC_PATH, args, options);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The rows of a result table, by the gate in their first column.
inline std::map<std::string, std::vector<std::string>> Rows(const std::string& table) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : Lines(table)) {
        std::istringstream in(line);
        std::vector<std::string> cells;
        std::string cell;
        while (in >> cell) cells.push_back(cell);
        if (!cells.empty()) rows[cells[0]] = cells;
    }
    return rows;
}

// A folder of its own, removed afterwards.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zqvomc-test-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

// A pseudo-terminal pair that the test holds: the far end of a line that
// nobody answers, or a port that another program holds.
class HeldPty {
public:
    HeldPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64] = {};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
            return;
        path_ = name;
    }
    ~HeldPty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Opens the line as a program that wants it to itself does.
    bool HoldExclusively() {
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        return slave_ >= 0 && flock(slave_, LOCK_EX | LOCK_NB) == 0 && ioctl(slave_, TIOCEXCL) == 0;
    }
    const std::string& path() const { return path_; }
    std::string PortName() const { return path_.substr(5); }  // "pts/N"

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

inline constexpr char kInitFile[] = "COMM_TIMEOUT=1\nIFG=50\n";

// omc-sim serving a station on a pseudo-terminal behind a link, while the test runs.
class SimOnLink {
public:
    explicit SimOnLink(const std::string& link) : link_(link) {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(OMC_SIM_PATH, OMC_SIM_PATH, "--link", link.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !fs::is_symlink(link); ++i) usleep(50 * 1000);
    }
    ~SimOnLink() { Stop(); }
    // The station's line goes: omc-sim ends, its pseudo-terminal and link with it.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    bool up() const { return fs::is_symlink(link_); }

private:
    std::string link_;
    pid_t pid_ = -1;
};

}  // namespace clitest
