#include "console.h"

#include <cerrno>
#include <cstring>

#include <cstdio>

#include "platform.h"

namespace zqvomc {

Console& Console::Get() {
    static Console console;
    return console;
}

Console::Console() {
    PrepareConsole();
    outTty_ = StdoutIsTerminal();
    errTty_ = StderrIsTerminal();
}

void Console::ClearProgressLocked() {
    if (!progressShown_) return;
    std::fputs("\r\x1b[K", stderr);
    progressShown_ = false;
}

void Console::Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errTty_ && outTty_) ClearProgressLocked();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool Console::OutChecked(const std::string& text, std::string* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errTty_ && outTty_) ClearProgressLocked();
    errno = 0;
    const std::size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if (n != text.size() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        *why = errno != 0 ? std::strerror(errno) : "write error";
        std::clearerr(stdout);
        return false;
    }
    return SyncStdoutFile(why);
}

void Console::BreakLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearProgressLocked();
    if (errTty_) std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Console::Err(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearProgressLocked();
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Console::Progress(const std::string& text) {
    if (!errTty_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs("\r\x1b[K", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    progressShown_ = true;
}

void Console::EndProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearProgressLocked();
    std::fflush(stderr);
}

}  // namespace zqvomc
