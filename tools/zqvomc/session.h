// One run of the tool against one target: the station's line (a serial port,
// the simulator on a pseudo-terminal, or the simulated modem manager with
// in-process stations), a working folder with the initialisation file, and
// the driver instance loaded on it as the host loads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "omcsim.h"
#include "runner.h"

namespace zqvomc {

class TraceRelay;

// The TZ value for --station-tz ZONE, in the forms of zone.h. Throws a usage
// error for anything else.
std::string StationTimeZone(const std::string& zone);

// For a signal handler: removes the working folder of the session that is
// open, with async-signal-safe calls only.
void RemoveWorkDirFromSignal();

struct Options {
    // A serial port.
    std::string port;
    uint32_t baud = 9600;
    int dataBits = 8;
    std::string parity = "none";
    std::string stopBits = "1";
    // The driver instance.
    int zqv = 1;
    std::string init;                   // an initialisation file to use
    std::optional<double> timeout;      // seconds
    std::optional<int> ifg;             // milliseconds (generated files only)
    // The simulator.
    bool sim = false;
    std::string stationFile;            // empty: the built-in station
    bool modem = false;
    std::vector<std::string> attach;    // "N" or "N=FILE"
    std::vector<std::string> faults;
    std::optional<double> faultRate;
    std::string faultKinds;
    std::optional<uint64_t> seed;
    bool pace = false;
    bool noDelays = false;
    // Output.
    bool trace = false;
    Verbosity verbosity;
    std::string driver;                 // empty: beside the program
    // The time zone the stations' clocks keep (TZ form, from StationTimeZone);
    // empty: the process's own.
    std::string stationTz;
    // The demo's own station and settings.
    std::optional<omcsim::StationConfig> demoStation;  // used instead of stationFile when set
    bool demo = false;
    bool demoInModem = false;           // the demo through the modem manager (no pseudo-terminals)
};

// Where the station is. The one place that checks that the targets
// (--port, --sim or the demo's own station, --modem) exclude each other:
// CheckStationTargets checks that and the options that need one of them;
// ChooseStationTarget also that there is one, and the options that go with
// one target only. Both throw UsageError.
enum class StationTarget { kPort, kSimulator, kModem };
void CheckStationTargets(const Options& options);
StationTarget ChooseStationTarget(const Options& options);

class Session {
public:
    explicit Session(Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets everything up and loads the driver. Throws ExitError.
    void Open();
    // Ends the instance, stops the station and the trace, removes the working
    // folder and prints the summary (unless `summary` is false). The
    // destructor does the same without the summary.
    void Close(bool summary = true);
    // "summary: 3 requests (3 ok, ...); 0 retries, 0 CRC errors, 0 time-outs".
    std::string SummaryLine() const;

    Host& host() { return *host_; }
    bool modem() const { return options_.modem; }
    // The station number the target serves: the simulated station's address,
    // or the first station attached to the modem manager; none for a port.
    std::optional<int> DefaultStation() const;
    // The simulated station on the line (--sim and the demo), or null. In
    // modem mode the demo's station: the first one attached.
    std::shared_ptr<omcsim::Station> SimStation() const {
        if (simStation_ || !options_.demoInModem || modemStations_.empty()) return simStation_;
        return modemStations_.front();
    }
    // The line a station is reached on, as history --since-last keys its
    // state: "port /dev/ttyUSB0", "sim /abs/north.txt" or "sim built-in",
    // "modem 012 /abs/south.txt" or "modem 012 built-in".
    std::string LineName(int station) const;
    // "no answer on pts/3 at 9600 8N1 from station 012: check cable, settings and address".
    std::string NoAnswerText(int station) const;
    // "pts/3, 9600 baud 8N1".
    std::string LineDescription() const;
    const std::string& InitName() const { return initName_; }
    const std::string& InitText() const { return initText_; }
    const std::string& WorkDir() const { return workDir_; }

    // A serial port (--port) that went while the tool runs: its device is
    // gone (a USB adapter unplugged, the far end of a pseudo-terminal
    // closed). Always false for the simulator and the modem manager.
    bool PortVanished() const;
    // The device of --port, as the messages name it.
    const std::string& PortDevice() const { return devicePath_; }
    // After PortVanished: the driver closes the line (request 12) and the
    // tool lets go of the device, so that it can come back under its name.
    void CloseVanishedPort();
    // Once the device is there again: opens it again (through a new relay
    // where the tool relays it) and has the driver open it (request 15,
    // time-out and settings kept). False while it cannot be opened yet.
    bool ReopenPort();

    bool StationTimeZoneGiven() const { return !options_.stationTz.empty(); }
    // Removes the working folder (and the password file in it) at once; safe
    // from another thread while the driver is busy, as the process ends.
    void RemoveWorkDir();

    // Defines a gate and has the driver parse it. Throws a usage error
    // naming the driver's reason when it refuses the address.
    Gate Define(const GateSpec& spec);
    // Modem mode: connects a station once, by a write of its connect gate,
    // and returns the result (0 on a direct line or when already connected).
    int32_t Connect(int station);

private:
    void SetUpStations();
    void SetUpLine();
    void SetUpSimulator();
    void SetUpModemStations();
    void SetUpPort();
    // The station of a station file (empty: the built-in one), or with
    // `demoStation` the demo's own where the options hold one.
    std::shared_ptr<omcsim::Station> StationFrom(const std::string& file, bool demoStation) const;
    // --port through a relay (--trace, or a name longer than the driver
    // keeps): opens the device and sets driverPort_ to the relay's side.
    void OpenRelay();
    bool RelaysPort() const;
    void SetUpInitFile();
    // A file the user gave: usage errors for a modem line that does not
    // match the target, warnings for what the driver would skip.
    void CheckGivenInitFile(const std::string& text) const;
    std::string GeneratedInitText() const;
    void Load();
    std::shared_ptr<omcsim::Station> MakeStation(omcsim::StationConfig config) const;
    omcsim::StationConfig ParseStation(const std::string& text, const std::string& origin) const;

    Options options_;
    std::unique_ptr<Host> host_;
    std::shared_ptr<omcsim::Station> simStation_;
    std::unique_ptr<omcsim::LineRunner> runner_;
    std::vector<std::shared_ptr<omcsim::Station>> modemStations_;
    std::vector<int> modemNumbers_;
    std::unique_ptr<TraceRelay> relay_;
    std::string driverPort_;    // the port name the driver opens
    std::string devicePath_;    // the device that name maps to
    int driverSideFd_ = -1;     // a pseudo-terminal the tool set up, opened before the driver
    uint16_t parity_ = 0;
    uint16_t stopBits_ = 0;
    std::string workDir_;       // temporary folder, removed at the end (empty: none)
    std::string initName_;
    std::string initText_;
    std::vector<int> connected_;
    int32_t alertMark_ = 0;  // host alerts before the load
    bool opened_ = false;  // a load was tried: requests 11 and 12 follow
    bool loaded_ = false;  // the load succeeded: the summary follows
    bool closed_ = false;
};

}  // namespace zqvomc
