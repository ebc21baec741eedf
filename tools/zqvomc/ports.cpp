// zqvomc ports and lint: the commands that need no station. ports lists the
// serial ports of this computer with the name to give --port; lint checks
// initialisation and station files.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "errors.h"
#include "lint.h"
#include "safe_file.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

namespace fs = std::filesystem;

// A ttyS device with a UART behind it (the kernel makes many without).
bool HasUart(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    const bool uart = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return uart;
}

}  // namespace

int RunPorts() {
    // The driver keeps port names of at most 11 characters; longer ones are
    // reached through a pseudo-terminal pair.
    constexpr std::size_t kDriverNameMax = 11;
    std::vector<std::string> devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        for (const char* prefix : {"ttyUSB", "ttyACM", "ttyAMA", "ttyS", "rfcomm"}) {
            if (name.rfind(prefix, 0) == 0 && name.size() > std::string(prefix).size()) {
                if (std::string(prefix) == "ttyS" && !HasUart(entry.path().string())) break;
                devices.push_back(entry.path().string());
                break;
            }
        }
    }
    std::sort(devices.begin(), devices.end());
    Table table({"port", "--port", "note"});
    for (const std::string& device : devices) table.Add({device, device.substr(5), ""});
    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        std::vector<std::string> links;
        for (const auto& entry : fs::directory_iterator(folder, error)) links.push_back(entry.path().string());
        std::sort(links.begin(), links.end());
        for (const std::string& link : links) {
            const std::string target = fs::weakly_canonical(link, error).string();
            table.Add({link, link.size() - 5 > kDriverNameMax ? link : link.substr(5),
                       "the same as " + target + (link.size() - 5 > kDriverNameMax ? "; relayed (long name)" : "")});
        }
    }
    if (table.Empty()) {
        Console::Get().Out("no serial ports found (USB adapters appear as /dev/ttyUSB0 or /dev/ttyACM0 when plugged in)\n");
        return kExitOk;
    }
    Console::Get().Out(table.Render());
    return kExitOk;
}

int RunLint(const std::vector<std::string>& files) {
    bool any = false;
    for (const std::string& file : files) {
        const std::string text = ReadBoundedFile(file, 4 * 1024 * 1024, "file");
        const bool init = LooksLikeInitFile(file, text);
        const std::vector<Finding> findings = init ? LintInitFile(text) : LintStationFile(text);
        for (const Finding& finding : findings) Console::Get().Out(ShowFinding(file, finding) + "\n");
        if (findings.empty())
            Console::Get().Out(file + ": no problem found (" + (init ? "initialisation file" : "station file") + ")\n");
        any = any || !findings.empty();
    }
    return any ? kExitFailed : kExitOk;
}

}  // namespace zqvomc
