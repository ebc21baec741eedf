// The state folder of serve: for its owner alone (it holds the stations'
// passwords and the store), locked by one serve at a time, and the demo's
// temporary one removed on the way out.
#pragma once

#include <string>

namespace zqvomc::serve {

// A regular file readable by its owner only, whatever the umask was when an
// earlier run made it (a link, a device or a missing file is left alone).
void KeepPrivate(const std::string& path);

// The folder 0700 and every file in it 0600; said in the log when the
// folder cannot be changed (another user's).
void MakeStatePrivate(const std::string& state);

// One serve per state folder: the lock's descriptor, held until the end.
// Throws FailedError when another serve holds it.
int LockStateFolder(const std::string& state);

// --demo's temporary folder, removed on every way out but SIGKILL (the
// signals that end serve are waited for, never left to kill it).
struct DemoFolder {
    std::string path;  // empty: none to remove
    DemoFolder() = default;
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
    ~DemoFolder();
};

}  // namespace zqvomc::serve
