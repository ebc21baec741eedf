/*
 * Sends all of the tool's output through one process-wide Console, created on first use and
 * guarded by a single mutex so that lines from different threads never interleave. Results go to
 * standard output through Out, which turns a closed pipe into ClosedOutputError, or through
 * OutChecked, which reports any write failure as text and can sync a file to disk. Messages go to
 * standard error through Err, with control bytes escaped. On a terminal, a progress line is
 * redrawn in place and erased before any other output, so it never mixes with the result or
 * message lines.
 */
#include "console.h"

#include <cerrno>
#include <cstring>

#include <cstdio>

#include "errors.h"
#include "platform.h"
#include "text.h"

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
    // A carriage return goes back to the first column, and ESC [ K erases to the end of the line,
    // which removes the progress text.
    std::fputs("\r\x1b[K", stderr);
    progressShown_ = false;
}

void Console::Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Progress is cleared only when both streams are terminals; with standard output redirected,
    // the results never share the progress line.
    if (errTty_ && outTty_) ClearProgressLocked();
    // errno is reset so that the EPIPE test sees only this write; other write errors are not
    // reported here.
    errno = 0;
    const std::size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if ((n != text.size() || std::fflush(stdout) != 0) && errno == EPIPE) {
        std::clearerr(stdout);
        throw ClosedOutputError();
    }
}

bool Console::OutChecked(const std::string& text, std::string* why, bool sync) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errTty_ && outTty_) ClearProgressLocked();
    errno = 0;
    const std::size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if (n != text.size() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        *why = errno != 0 ? std::strerror(errno) : "write error";
        std::clearerr(stdout);
        return false;
    }
    // With sync false the call ends after the flush, and a later call does the disk sync.
    return !sync || SyncStdoutFile(why);
}

void Console::BreakLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearProgressLocked();
    if (errTty_) std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Console::Err(const std::string& line) {
    // The last guard of the terminal: no control character of a text from
    // outside the tool gets through unescaped.
    std::string shown;
    shown.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            shown += Escape(std::string_view(&c, 1));
        } else {
            shown += c;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ClearProgressLocked();
    // Standard output is flushed first, so a message appears after the results already written
    // when both streams share one terminal.
    std::fflush(stdout);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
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
