/*
 * Gives the POSIX side of the safe-file code. A write target is first resolved through symbolic
 * links. The data then goes to a temporary file made by mkostemp beside the target, which takes
 * the old file's mode. Commit fsyncs and closes that file, renames it over the target and fsyncs
 * the folder. Reads open without blocking and refuse anything but a regular file before
 * ReadAllBounded reads it. SameFile compares device and inode, or resolved absolute names when a
 * file is missing, and the file_os calls retry reads and writes interrupted by EINTR.
 */
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "errors.h"
#include "safe_file_os.h"

namespace zqvomc {

namespace {

namespace fs = std::filesystem;

// These are the words for error messages. Anything else, including the mode 0 left by a failed
// fstat, reads "not a regular file".
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The process's umask without changing it (umask() would, for a moment, for
// every thread): read from /proc, else the usual 022.
mode_t CurrentUmask() {
    // A line such as "Umask:\t0027" is parsed as octal after its six-character label (stoul skips
    // the tab), giving 027. Without /proc, or with an unparsable number, the result is 022.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

std::string Absolute(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // When absolute() fails, the path is used as given. lexically_normal folds "." and "..", so
    // "a/./b/../c" becomes "a/c".
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

}  // namespace

std::string WritableTarget(const std::string& path, const std::string& what) {
    if (path.empty()) throw UsageError(what + ": no file name");
    std::string current = path;
    // Symbolic links are followed for up to 40 hops. A relative link target is resolved against
    // the link's own folder: "cfg/state" pointing to "live.txt" gives "cfg/live.txt".
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) throw UsageError(what + " " + path + ": " + Why(errno));
            // The file does not exist yet, so current is the name to create once its folder is
            // checked.
            break;  // a new file: its folder must exist
        }
        if (S_ISREG(info.st_mode)) return current;
        if (!S_ISLNK(info.st_mode))
            throw UsageError(what + " " + path + " is " + KindOf(info.st_mode) + "; only a regular file is replaced");
        if (hops >= 40) throw UsageError(what + " " + path + ": too many symbolic links");
        char buffer[4096];
        // readlink does not add a terminator, so n bytes are taken explicitly; one byte of the
        // buffer is left over.
        const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
        if (n < 0) throw UsageError(what + " " + path + ": " + Why(errno));
        const fs::path link(std::string(buffer, static_cast<std::size_t>(n)));
        current = link.is_absolute() ? link.string() : (fs::path(current).parent_path() / link).string();
    }
    const fs::path parent = fs::path(current).parent_path();
    struct stat folder {};
    const std::string folderName = parent.empty() ? "." : parent.string();
    // A bare file name has an empty parent, so "." is checked.
    if (::stat(folderName.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw UsageError(what + " " + path + ": the folder " + folderName + " does not exist");
    return current;
}

SafeFile::SafeFile(const std::string& path, const std::string& what)
    : path_(path), what_(what), target_(WritableTarget(path, what)) {
    const fs::path target(target_);
    const fs::path folder = target.parent_path();
    std::string pattern = (folder.empty() ? std::string() : folder.string() + "/") + "." +
                          target.filename().string() + ".tmp-XXXXXX";
    // mkostemp replaces the six X's and creates the file exclusively. O_CLOEXEC keeps the
    // descriptor out of child processes, and the leading dot hides the file from plain listings.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        throw FailedError("cannot write the " + what_ + " " + path_ + ": " + Why(error));
    }
    temporary_ = pattern;
    struct stat old {};
    // An existing target keeps its permission bits, including setuid and sticky (07777). A new one
    // gets 0666 less the umask, for example 0644 with umask 022. stat follows a link, so this is
    // the mode of the file it names.
    const mode_t mode = ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (::fchmod(fd_, mode) != 0) Fail("set the mode of", errno);
}

void SafeFile::Commit() {
    if (fd_ < 0) throw FailedError("the " + what_ + " " + path_ + " is closed");
    if (::fsync(fd_) != 0) Fail("flush", errno);
    // fd_ is cleared before close, so neither Fail nor the destructor closes the descriptor a
    // second time, whatever close returns.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fd_ = -1;
        Fail("close", errno);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) Fail("rename", errno);
    // This is set right after the rename, so the destructor no longer removes anything. The
    // temporary name is gone by now anyway.
    committed_ = true;
    // The rename itself reaches the disk with the folder.
    const fs::path folder = fs::path(target_).parent_path();
    // Flushing the folder is best effort: failing to open or fsync it is ignored, since the rename
    // has already happened.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

std::string ReadBoundedFile(const std::string& path, std::size_t limit, const std::string& what) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the fstat below then refuses
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throw UsageError("cannot read " + what + " " + path + ": " + Why(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const mode_t mode = info.st_mode;
        ::close(fd);
        throw UsageError(what + " " + path + " is " + KindOf(mode) + ", not a file to read");
    }
    // The size is checked before any read; ReadAllBounded checks again while reading in case the
    // file grows.
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        ::close(fd);
        ThrowTooLarge(limit, what, path);
    }
    return ReadAllBounded(fd, limit, what, path);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // When both exist, equal device and inode also match hard links and links to the same file.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Not both there yet: the same file when they resolve to the same name.
    try {
        // WritableTarget throws for a device, a folder or a missing folder, and any such throw
        // gives false.
        return Absolute(WritableTarget(a, "file")) == Absolute(WritableTarget(b, "file"));
    } catch (const std::exception&) {
        return false;
    }
}

namespace file_os {

// Only EINTR is retried; any other error returns -1 with errno set.
long ReadSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long WriteSome(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void Close(int fd) { ::close(fd); }
void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace file_os

}  // namespace zqvomc
