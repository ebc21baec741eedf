// A line's serial device as the config names it (any path: a stable
// /dev/serial/by-id/... name survives a replug), the name the driver opens it
// by (11 characters at most: the device the path leads to, under /dev/), and
// the identity of the device the driver opened, so that a replug is seen
// whatever its length: a name that leads to another device (a new device
// node, another pseudo-terminal) is not the port the driver holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zqvomc::serve {

// The longest port name the driver takes.
constexpr std::size_t kDriverPortNameMax = 11;

class PortWatch {
public:
    explicit PortWatch(std::string configured) : configured_(std::move(configured)) {}

    // The name the driver opens the device by now; nullopt while the path
    // leads nowhere or to a name too long for the driver (Why() says which).
    std::optional<std::string> DriverName();
    const std::string& Why() const { return why_; }
    // Notes the device that `DriverName()` leads to as the one the driver holds.
    void Opened();
    // False once the configured path leads to no device or to another one.
    bool Unchanged() const;
    const std::string& configured() const { return configured_; }

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        dev_t rdev = 0;
        bool operator==(const Identity&) const = default;
    };
    // The device path the driver's name stands for (COMn, NUL as it reads them).
    std::string DevicePath() const;
    std::optional<Identity> Current() const;

    std::string configured_;
    std::string why_;
    std::optional<Identity> opened_;
};

}  // namespace zqvomc::serve
