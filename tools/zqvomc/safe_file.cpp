// What the POSIX and Windows safe-file code share: the writing, failing and
// clean-up of the temporary file, and the bounded read.
#include <cerrno>
#include <cstring>

#include "errors.h"
#include "safe_file.h"
#include "safe_file_os.h"

namespace zqvomc {

std::string Why(int error) { return std::strerror(error); }

[[noreturn]] void ThrowTooLarge(std::size_t limit, const std::string& what, const std::string& path) {
    // The limit is shown in whole KiB by truncating division: lint's 4194304-byte bound reads
    // "larger than 4096 KiB".
    throw UsageError(what + " " + path + " is larger than " + std::to_string(limit / 1024) + " KiB");
}

// Reads 64 KiB at a time until a read returns 0, closing fd on each path out (end, read error, too
// large). The size is checked after each append, so a file that grows after its size was first
// checked is stopped once the text passes limit. At most limit plus one chunk is ever held.
std::string ReadAllBounded(int fd, std::size_t limit, const std::string& what, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const long n = file_os::ReadSome(fd, buffer, sizeof buffer);
        if (n < 0) {
            // errno is saved before Close, which could overwrite it.
            const int error = errno;
            file_os::Close(fd);
            throw UsageError("cannot read " + what + " " + path + ": " + Why(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) {  // it grew while being read
            file_os::Close(fd);
            ThrowTooLarge(limit, what, path);
        }
    }
    file_os::Close(fd);
    return text;
}

SafeFile::~SafeFile() {
    if (fd_ >= 0) file_os::Close(fd_);
    // Without Commit the temporary file is removed, so an exception or an early return leaves the
    // target as it was. After Fail, temporary_ is empty and fd_ is -1, so nothing is closed or
    // removed twice.
    if (!committed_ && !temporary_.empty()) file_os::Remove(temporary_);
}

void SafeFile::Fail(const std::string& step, int error) {
    if (fd_ >= 0) file_os::Close(fd_);
    fd_ = -1;
    // The temporary file is removed and forgotten before throwing, so a failed write never reaches
    // the target.
    if (!temporary_.empty()) file_os::Remove(temporary_);
    temporary_.clear();
    throw FailedError("cannot " + step + " the " + what_ + " " + path_ + ": " + Why(error) +
                      " (the old file is kept as it was)");
}

void SafeFile::Write(std::string_view data) {
    if (fd_ < 0) throw FailedError("the " + what_ + " " + path_ + " is closed");
    while (!data.empty()) {
        const long n = file_os::WriteSome(fd_, data.data(), data.size());
        // A write that returns 0 would make no progress and loop for ever, so it is reported as a
        // full disk with ENOSPC.
        if (n <= 0) Fail("write", n < 0 ? errno : ENOSPC);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WriteFileSafely(const std::string& path, std::string_view data, const std::string& what) {
    // If Write or Commit throws, the destructor of file removes the temporary file.
    SafeFile file(path, what);
    file.Write(data);
    file.Commit();
}

void CheckWritableFolder(const std::string& path, const std::string& what) {
    const std::string target = WritableTarget(path, what);
    try {
        // The probe is destroyed without Commit, so its temporary file is made and removed again.
        SafeFile probe(target, what);
    } catch (const ExitError& e) {
        const auto slash = target.find_last_of("/\\");
        // The folder comes from the resolved target: "data/x.csv" gives "data", "x.csv" gives "."
        // and "/x.csv" gives "/".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        const std::string why = e.what();
        // Only the tail after the last ": " is kept, the reason such as ": Permission denied",
        // because the probe's message names the file, not its folder.
        const auto colon = why.rfind(": ");
        throw UsageError("cannot write in " + folder + " (the folder of " + what + " " + path +
                         ")" + (colon == std::string::npos ? "" : why.substr(colon)));
    }
}

}  // namespace zqvomc
