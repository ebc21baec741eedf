// Windows: files the tools write and read (see safe_file.h). The temporary
// file is flushed with _commit (FlushFileBuffers) and moved over the target
// with MoveFileEx(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
// returns once the move is on the disk. A symbolic link or junction is
// refused rather than followed (the move would replace the link, not the
// file it names); a device name (NUL, CON, COM1, \\.\...) is refused.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "errors.h"
#include "safe_file.h"
#include "safe_file_os.h"
#include "text.h"

namespace zqvomc {

namespace {

namespace fs = std::filesystem;

// Takes the system text for code and trims trailing newlines, spaces and periods so it fits a
// one-line message. Empty text becomes "Windows error N".
std::string WinWhy(DWORD code) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                     sizeof text, nullptr);
    std::string why(text, n);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    if (why.empty()) why = "Windows error " + FormatInt(static_cast<long long>(code));
    return why;
}

// A name that opens a device rather than a file: the device namespace, or a
// reserved name (with any extension, in any folder).
bool IsDeviceName(const std::string& path) {
    // "\\.\COM3" matches the prefix. "C:\logs\com1.txt" gives the stem "COM1", four characters
    // with a digit, so true. "nul:" is trimmed and upper-cased to "NUL".
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
    std::string stem = fs::path(path).filename().string();
    stem = Upper(stem.substr(0, stem.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' && stem[3] <= '9';
}

// A symbolic link or junction (other reparse points, such as files of a
// cloud folder, are files).
bool IsLink(const std::string& path) {
    WIN32_FIND_DATAA data{};
    // FindFirstFileA reports the reparse tag in dwReserved0. A path that cannot be found counts as
    // no link.
    const HANDLE find = ::FindFirstFileA(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

std::string Absolute(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // Upper-casing makes the comparison in SameFile ignore letter case.
    return Upper((error ? fs::path(path) : absolute).lexically_normal().string());
}

}  // namespace

std::string WritableTarget(const std::string& path, const std::string& what) {
    if (path.empty()) throw UsageError(what + ": no file name");
    // Device names are checked first, so NUL or COM1 never reach GetFileAttributesA.
    if (IsDeviceName(path)) throw UsageError(what + " " + path + " is a device; only a regular file is replaced");
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw UsageError(what + " " + path + " is a folder; only a regular file is replaced");
        // Links are refused, not followed. An existing regular path is returned exactly as given.
        if (IsLink(path))
            throw UsageError(what + " " + path + " is a symbolic link; give the file it leads to");
        return path;
    }
    const DWORD code = ::GetLastError();
    // Only file-not-found and path-not-found mean a new file. Any other code, such as access
    // denied, throws with its text.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        throw UsageError(what + " " + path + ": " + WinWhy(code));
    const fs::path parent = fs::path(path).parent_path();
    const std::string folderName = parent.empty() ? "." : parent.string();
    const DWORD folder = ::GetFileAttributesA(folderName.c_str());
    // A missing folder, which also gives path-not-found above, is reported here.
    if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0)
        throw UsageError(what + " " + path + ": the folder " + folderName + " does not exist");
    return path;
}

SafeFile::SafeFile(const std::string& path, const std::string& what)
    : path_(path), what_(what), target_(WritableTarget(path, what)) {
    const fs::path target(target_);
    std::random_device random;
    int error = 0;
    // Tries up to 100 random names. Only EEXIST tries again; any other error stops at once.
    // _O_EXCL never opens an existing file, _O_BINARY writes bytes without newline translation,
    // and _O_NOINHERIT keeps the handle from child processes.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
        const std::string name = (target.parent_path() / ("." + target.filename().string() + suffix)).string();
        fd_ = ::_open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd_ >= 0) {
            temporary_ = name;
            break;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    // error holds the errno of the last failed attempt.
    if (fd_ < 0) throw FailedError("cannot write the " + what_ + " " + path_ + ": " + Why(error));
}

void SafeFile::Commit() {
    if (fd_ < 0) throw FailedError("the " + what_ + " " + path_ + " is closed");
    // _commit puts the data on the disk before the move.
    if (::_commit(fd_) != 0) Fail("flush", errno);
    const int fd = fd_;
    // fd_ is cleared before close, so neither Fail nor the destructor closes it again.
    fd_ = -1;
    if (::_close(fd) != 0) Fail("close", errno);
    // On failure the temporary file is removed here and temporary_ cleared, so the destructor does
    // not try again. MOVEFILE_WRITE_THROUGH returns once the move is on the disk, so no folder
    // flush follows.
    if (!::MoveFileExA(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::_unlink(temporary_.c_str());
        temporary_.clear();
        throw FailedError("cannot rename the " + what_ + " " + path_ + ": " + WinWhy(code) +
                          " (the old file is kept as it was)");
    }
    committed_ = true;
}

std::string ReadBoundedFile(const std::string& path, std::size_t limit, const std::string& what) {
    // Device names and folders are refused before opening. A missing path falls through to _open,
    // which reports it.
    if (IsDeviceName(path)) throw UsageError(what + " " + path + " is a device, not a file to read");
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw UsageError(what + " " + path + " is a folder, not a file to read");
    const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        const int error = errno;
        throw UsageError("cannot read " + what + " " + path + ": " + Why(error));
    }
    struct _stat64 info {};
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // fstat must say regular file and GetFileType must say disk; either check alone refuses a
    // console or pipe reached under an ordinary name.
    if (::_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG || ::GetFileType(handle) != FILE_TYPE_DISK) {
        ::_close(fd);
        throw UsageError(what + " " + path + " is not a regular file, not a file to read");
    }
    // The size is checked before reading; ReadAllBounded checks again while reading.
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        ::_close(fd);
        ThrowTooLarge(limit, what, path);
    }
    return ReadAllBounded(fd, limit, what, path);
}

bool SameFile(const std::string& a, const std::string& b) {
    // Access 0 with full sharing reads the identity without needing read permission or locking
    // others out. FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
        ::CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    // Device names never reach CreateFileA. A file's identity is its volume serial number plus the
    // high and low file index.
    if (!IsDeviceName(a) && !IsDeviceName(b) && identity(a, ia) && identity(b, ib))
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
    // Not both there yet: the same file when they name the same path (letter
    // case does not matter on Windows).
    return Absolute(a) == Absolute(b);
}

namespace file_os {

long ReadSome(int fd, char* buffer, std::size_t size) {
    // The count is capped at 1 << 30 (1073741824) bytes because _read takes an unsigned count and
    // returns an int. Callers loop for the rest.
    return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

long WriteSome(int fd, const char* data, std::size_t size) {
    // The same cap applies as for reads; SafeFile::Write loops until all of its data is written.
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

void Close(int fd) { ::_close(fd); }
void Remove(const std::string& path) { ::_unlink(path.c_str()); }

}  // namespace file_os

}  // namespace zqvomc
