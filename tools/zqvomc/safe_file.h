// Files the tools write and read, done so that nothing is lost.
//
// Writing (SafeFile, WriteFileSafely):
//   - Only a regular file is ever replaced. A symbolic link is followed to
//     the file it names (which is then replaced, the link stays); a device,
//     folder, pipe or socket is refused before anything is written.
//   - The data goes to a temporary file in the target's own folder (so the
//     rename cannot cross file systems). Every write is checked, the file is
//     flushed to disk (fsync) and closed with a check, then renamed over the
//     target and the folder is flushed. A replaced file keeps its mode; a new
//     one gets 0666 less the umask.
//   - Any failure (a full disk, a vanished folder) throws, and the target is
//     left exactly as it was; the temporary file is removed. A SafeFile that
//     is destroyed without Commit() removes its temporary file too, so an
//     exception or an early return never leaves a half-written target.
//
// Reading (ReadBoundedFile): a regular file (or a link to one) of at most a
// given size; a device such as /dev/zero, a folder or an oversized file is
// refused instead of being read until memory runs out.
//
// Errors are zqvomc::ExitError: a target or input that cannot be used at all
// (not a regular file, too big, missing folder) is a usage error (exit 64);
// a failure while writing is a failed request (exit 1). what() is one line
// naming the file. The functions hold no shared state and may be used from
// any thread (each SafeFile from one thread at a time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zqvomc {

// The file a write of `path` replaces or creates: `path` itself, or the file
// its symbolic link(s) lead to (which need not exist yet). Throws a usage
// error naming `what` ("state file", "CSV file") when it is not a regular
// file or its folder does not exist.
std::string WritableTarget(const std::string& path, const std::string& what);

class SafeFile {
public:
    // Resolves the target and creates the temporary file beside it.
    SafeFile(const std::string& path, const std::string& what);
    ~SafeFile();  // removes the temporary file unless committed
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Appends to the temporary file (all of `data`, or it throws).
    void Write(std::string_view data);
    // Flushes, closes and renames the temporary file over the target.
    void Commit();

    const std::string& target() const { return target_; }

private:
    void Fail(const std::string& step, int error);
    std::string path_;
    std::string what_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// The whole of `data` as the new content of `path`, as SafeFile writes it.
void WriteFileSafely(const std::string& path, std::string_view data, const std::string& what);

// The content of a regular file of at most `limit` bytes. Throws a usage
// error naming `what` when it is missing, unreadable, not a regular file or
// larger than `limit`.
std::string ReadBoundedFile(const std::string& path, std::size_t limit, const std::string& what);

// Makes sure a SafeFile of `path` can be made, by making its temporary file
// and removing it again: a usage error naming the folder when the folder
// cannot be written (read-only, no permission), before any work is done.
void CheckWritableFolder(const std::string& path, const std::string& what);

// Whether `a` and `b` name the same file (through links too); false when
// either does not exist.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace zqvomc
