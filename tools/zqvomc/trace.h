// --trace: the bytes between the driver and the station, frame by frame.
// The driver opens one side of a new pseudo-terminal pair; the tool relays
// everything to the station's line (a serial device or the simulator's
// pseudo-terminal) and prints every frame with its time and direction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zqvomc {

// The device path that a driver port name opens, as the driver maps it:
// "NUL", "COMn" (/dev/ttyS<n-1>), an absolute path, or a name under /dev/.
std::string DevicePathOf(const std::string& portName);

// Line settings of a serial device the tool opens itself.
struct SerialSettings {
    uint32_t baud = 9600;
    int dataBits = 8;
    char parity = 'N';  // N, O, E, M, S
    int stopBits = 1;   // 1 or 2
};

// Opens a serial device raw and exclusive (as the driver does). Throws
// ExitError: 2 for a missing or busy device, 64 for settings it refuses.
int OpenSerialDevice(const std::string& path, const SerialSettings& settings);

// Why a device cannot be opened, for the message after a failed load: a
// missing device, one held by another program, or the system's reason.
std::string WhyPortFails(const std::string& path);

class TraceRelay {
public:
    // Takes over `stationFd` (the station's side) and opens the pair. With
    // `show` false it only relays (a port whose name is too long for the
    // driver reaches it through the pair's short name).
    explicit TraceRelay(int stationFd, bool show = true);
    ~TraceRelay();
    TraceRelay(const TraceRelay&) = delete;
    TraceRelay& operator=(const TraceRelay&) = delete;

    // The device the driver opens.
    const std::string& DriverSide() const { return driverSide_; }
    void Start();
    void Stop();  // prints what is left of unfinished frames
    int Frames() const { return frames_.load(); }
    // The station's side hung up (the device went: a USB adapter unplugged,
    // the far end of a pseudo-terminal closed); it does not come back.
    bool StationLost() const { return stationLost_.load(); }

private:
    struct Direction {
        const char* arrow;
        std::string pending;
        std::string stamp;
        int64_t lastMs = 0;
    };

    void Run();
    void Relay(int from, int to, Direction& direction, bool fromStation);
    void Emit(Direction& direction);
    bool WriteAll(int fd, const char* data, std::size_t size);

    void OpenPair();
    void CloseAll();
    int master_ = -1;
    int keepSlave_ = -1;  // keeps the pair up while the driver's port is closed
    int station_ = -1;
    bool show_ = true;
    int stop_[2] = {-1, -1};
    std::string driverSide_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> frames_{0};
    std::atomic<bool> stationLost_{false};
    Direction out_{"->", {}, {}, 0};
    Direction in_{"<-", {}, {}, 0};
};

}  // namespace zqvomc
