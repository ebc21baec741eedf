// The few operating-system calls that the shared part of the safe-file code
// (safe_file.cpp) needs, given by safe_file_posix.cpp or safe_file_win32.cpp.
// Each works on a C runtime file descriptor and reports failure as -1 with
// errno set, as the C runtime does.
#pragma once

#include <cstddef>
#include <string>

namespace zqvomc::file_os {

// Reads up to `size` bytes (0 at the end of the file); retries an interrupted
// call.
long ReadSome(int fd, char* buffer, std::size_t size);
// Writes up to `size` bytes (at least one unless it fails); retries an
// interrupted call.
long WriteSome(int fd, const char* data, std::size_t size);
void Close(int fd);
void Remove(const std::string& path);

}  // namespace zqvomc::file_os

namespace zqvomc {

// The text of an errno value.
std::string Why(int error);

// The whole content of the open regular file `fd` (closed in every case) of
// at most `limit` bytes; throws a usage error naming `what` and `path` when
// it cannot be read or grows past `limit`.
std::string ReadAllBounded(int fd, std::size_t limit, const std::string& what, const std::string& path);

// The usage error for a file to read that is larger than `limit`.
[[noreturn]] void ThrowTooLarge(std::size_t limit, const std::string& what, const std::string& path);

}  // namespace zqvomc
