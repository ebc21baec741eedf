/*
 * Keeps serve's state folder for its owner and for one serve at a time. MakeStatePrivate sets the
 * folder to 0700 and runs KeepPrivate over each entry; KeepPrivate narrows a regular file that has
 * any group or other bits to 0600. LockStateFolder takes an exclusive, non-blocking flock on
 * zqvomc.lock and hands back its descriptor. DemoFolder's destructor removes its path, if it has
 * one.
 */
#include "state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "errors.h"

namespace zqvomc::serve {

namespace fs = std::filesystem;

void KeepPrivate(const std::string& path) {
    // Opened without following a link and without waiting on a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    // The mode is checked and changed through the same descriptor, so the file tested is the file
    // changed. A file with no group or other bits is left as it is.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
}

void MakeStatePrivate(const std::string& state) {
    if (::chmod(state.c_str(), 0700) != 0)
        Console::Get().Err("zqvomc serve: cannot make the state folder " + state + " private (" +
                           std::strerror(errno) + ")");
    std::error_code ec;
    // The error_code overload is used, so a folder that cannot be read gives no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(state, ec)) KeepPrivate(entry.path().string());
}

int LockStateFolder(const std::string& state) {
    const std::string lockPath = state + "/zqvomc.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) throw FailedError("cannot open " + lockPath + ": " + std::strerror(errno));
    // The lock lasts while the descriptor stays open. Closing it, or the process ending, frees the
    // lock for the next serve.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        throw FailedError("another zqvomc serve uses the state folder " + state);
    }
    return lockFd;
}

DemoFolder::~DemoFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // Failures are swallowed, so the destructor never throws.
    fs::remove_all(path, ec);
}

}  // namespace zqvomc::serve
