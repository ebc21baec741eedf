/*
 * Turns the configured serial port name into both a device path and the name the driver accepts.
 * It also detects whether the device at that path changed since it was opened. Opened stores the
 * stat identity of the path, and Unchanged compares the current identity with it.
 */
#include "port_watch.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "text.h"

namespace zqvomc::serve {

namespace {

// A short name that does not start with a slash already fits the driver and is passed on as it
// stands.
bool ShortDriverName(const std::string& name) { return name.size() <= kDriverPortNameMax && name.find('/') != 0; }

}  // namespace

std::string PortWatch::DevicePath() const {
    // As the driver reads a name: COMn is /dev/ttyS<n-1>, NUL the null
    // device, a name that does not start with a slash lives under /dev/.
    const std::string upper = Upper(configured_);
    if (upper == "NUL") return "/dev/null";
    if (upper.rfind("COM", 0) == 0) {
        // For example, "com3" gives "/dev/ttyS2". COM0 or COM257 fall through and become "/dev/"
        // followed by the configured text.
        if (const auto n = ParseInteger(upper.substr(3)); n && *n >= 1 && *n <= 256) return "/dev/ttyS" + FormatInt(*n - 1);
    }
    return !configured_.empty() && configured_[0] == '/' ? configured_ : "/dev/" + configured_;
}

std::optional<std::string> PortWatch::DriverName() {
    why_.clear();
    if (ShortDriverName(configured_)) return configured_;
    char resolved[PATH_MAX];
    if (::realpath(configured_.c_str(), resolved) == nullptr) {
        why_ = configured_ + " is not there";
        return std::nullopt;
    }
    const std::string path = resolved;
    // A resolved path such as "/dev/ttyUSB0" is passed to the driver as "ttyUSB0" when that fits
    // the driver's limit.
    if (path.rfind("/dev/", 0) == 0 && path.size() - 5 <= kDriverPortNameMax) return path.substr(5);
    if (path.size() <= kDriverPortNameMax) return path;
    why_ = configured_ + " leads to " + path + ", longer than the driver's " + FormatInt(kDriverPortNameMax) +
           " characters";
    return std::nullopt;
}

std::optional<PortWatch::Identity> PortWatch::Current() const {
    struct stat info {};
    if (::stat(DevicePath().c_str(), &info) != 0) return std::nullopt;
    // st_rdev is compared too, so a node at the same path that now refers to a different device
    // counts as changed.
    return Identity{info.st_dev, info.st_ino, info.st_rdev};
}

void PortWatch::Opened() { opened_ = Current(); }

bool PortWatch::Unchanged() const {
    const auto now = Current();
    // A missing device is always reported as changed. If Opened found nothing, any device present
    // now counts as unchanged.
    return now.has_value() && (!opened_ || *now == *opened_);
}

}  // namespace zqvomc::serve
