/*
 * Writes the gateway's log lines to standard error through Console. Each line gets a millisecond
 * UTC stamp, except when standard error is still the systemd journal's stream named in the
 * environment.
 */
#include "log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "text.h"

namespace zqvomc::serve {

namespace {

// systemd names the journal's stream in JOURNAL_STREAM ("device:inode"),
// which standard error still is unless it was redirected.
bool UnderJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    return ::fstat(2, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::string Stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string text = Rfc3339Utc(std::chrono::system_clock::to_time_t(now));  // ...T07:05:00Z
    // Inserts the milliseconds before the trailing "Z". For example, "...T07:05:00Z" at 42 ms
    // becomes "...T07:05:00.042Z", and a space is added for the text that follows.
    text.insert(text.size() - 1, "." + ZeroPadded(static_cast<long long>(ms), 3));
    return text + " ";
}

}  // namespace

void LogLine(const std::string& text) {
    // Decided once, on the first call. Later redirection of standard error or changes to the
    // environment are not noticed.
    static const bool journal = UnderJournal();
    Console::Get().Err((journal ? std::string() : Stamp()) + "zqvomc serve: " + text);
}

}  // namespace zqvomc::serve
