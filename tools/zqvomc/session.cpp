/*
 * Sets up one run of the tool against one station target, loads the driver instance on it through
 * Host, and tears it all down again. Open checks the options, then calls SetUpStations (simulator,
 * modem stations or serial port, possibly through a TraceRelay), SetUpInitFile (a given or
 * generated file, copied into a temporary folder when needed) and Load, which runs the driver from
 * that folder. Those steps share driverPort_, devicePath_, relay_ and driverSideFd_, and the
 * opened_, loaded_ and closed_ flags decide what Close undoes and reports. File-scope buffers and
 * a flag let a signal handler remove the working folder without allocating.
 */
#include "session.h"
#include "zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console.h"
#include "errors.h"
#include "lint.h"
#include "platform.h"
#include "safe_file.h"
#include "text.h"
#include "trace.h"
#include "qelsim.h"
#include "zqvmmsim.h"

namespace zqvomc {

namespace {

namespace fs = std::filesystem;

// Input files are read whole, within a bound: nullopt when there is no such
// file; a device, folder or oversized file is a usage error.
constexpr std::size_t kInitFileMax = 64 * 1024;
// Station files may be up to 4 MiB, init files up to 64 KiB.
constexpr std::size_t kStationFileMax = 4 * 1024 * 1024;

// Only a stat failure with ENOENT gives nullopt; errno is read only after stat failed. Any other
// stat result goes on to ReadBoundedFile, which applies the limit and reports errors as `what`.
std::optional<std::string> ReadFileText(const std::string& path, std::size_t limit, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    return ReadBoundedFile(path, limit, what);
}

// The driver keeps port names of at most 11 characters.
constexpr std::size_t kPortNameMax = ZQV_PORT_NAME_SIZE - 1;

// Strips a leading "/dev/" only: "/dev/ttyUSB0" gives "ttyUSB0" and "/dev/pts/3" gives "pts/3".
// Any other path comes back whole, so its full length is what gets tested against kPortNameMax.
std::string DriverPortName(const std::string& path) {
    return path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
}

// Takes the full word or its first letter in any case, so "Even" and "e" both give ZQV_EVENPARITY;
// anything else is a usage error.
uint16_t ParityCode(const std::string& name) {
    const std::string p = Upper(name);
    if (p == "NONE" || p == "N") return ZQV_NOPARITY;
    if (p == "ODD" || p == "O") return ZQV_ODDPARITY;
    if (p == "EVEN" || p == "E") return ZQV_EVENPARITY;
    if (p == "MARK" || p == "M") return ZQV_MARKPARITY;
    if (p == "SPACE" || p == "S") return ZQV_SPACEPARITY;
    throw UsageError("unknown parity \"" + name + "\" (none, odd, even, mark or space)");
}

// Exact text match with no trimming, so "1.0" or " 2" are refused.
uint16_t StopBitsCode(const std::string& text) {
    if (text == "1") return ZQV_ONESTOPBIT;
    if (text == "1.5") return ZQV_ONE5STOPBITS;
    if (text == "2") return ZQV_TWOSTOPBITS;
    throw UsageError("stop bits must be 1, 1.5 or 2, not \"" + text + "\"");
}

// Indexed by the stored parity code to get its letter for messages and relay settings; the two
// message builders fall back to index 0 for codes of 5 or above.
const char kParityLetters[] = "NOEMS";

// Whether an initialisation file's text holds the line MODEM (blanks and
// letter case do not matter, as the driver reads it).
bool HoldsModemLine(const std::string& text) {
    // Reads the text line by line and decides on the first line that is empty or is MODEM.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string kept;
        for (const char c : line) {
            // Keeps only bytes above space as signed char, so blanks, control characters and bytes
            // of 0x80 and above are dropped: " Mo dem\r" becomes "Modem" and matches.
            if (static_cast<signed char>(c) > 0x20) kept += c;
        }
        if (kept.empty()) return false;  // the driver stops at the first empty line
        if (Upper(kept) == "MODEM") return true;
    }
    // No MODEM line before the text ran out.
    return false;
}

// One to six ASCII letters or digits: "abc123" passes, "" and "ab-1" fail; generated files leave
// out a station whose password fails.
bool ValidPassword(const std::string& password) {
    if (password.empty() || password.size() > 6) return false;
    for (const char c : password) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// The working folder and its initialisation file, for signal handlers.
char gSignalInitFile[4096];
// Fixed-size buffers, filled before any handler can need them, so the handler neither allocates
// nor touches std::string.
char gSignalWorkDir[4096];
// Set to 1 once the working folder exists, cleared by whichever cleanup runs first.
volatile std::sig_atomic_t gSignalCleanup = 0;

// Copies with truncation to 4095 characters plus the terminator, the size of both signal buffers.
void CopyName(char* to, const std::string& from) {
    std::snprintf(to, 4096, "%s", from.c_str());
}

}  // namespace

// Clears the flag before acting so a later signal or RemoveWorkDir does not repeat the work; rmdir
// only succeeds if the unlink left the folder empty.
void RemoveWorkDirFromSignal() {
    if (gSignalCleanup == 0) return;
    gSignalCleanup = 0;
    ::unlink(gSignalInitFile);
    ::rmdir(gSignalWorkDir);
}

// Turns a ZoneError into a usage error naming the option and the escaped zone text.
std::string StationTimeZone(const std::string& zone) {
    try {
        return StationZone(zone);
    } catch (const ZoneError& e) {
        throw UsageError("--station-tz " + Escape(zone) + ": " + e.what());
    }
}

// Nothing is opened here; all setup waits for Open.
Session::Session(Options options) : options_(std::move(options)) {}

// Close(false) without the summary; any exception is swallowed so destruction never throws, and
// closed_ makes this a no-op after an explicit Close.
Session::~Session() {
    try {
        Close(false);
    } catch (...) {
    }
}

// The simulator's address first; otherwise the first modem number, which is the modem's own
// station since SetUpModemStations attaches it before any --attach entry.
std::optional<int> Session::DefaultStation() const {
    if (simStation_) return simStation_->Config().address;
    if (!modemNumbers_.empty()) return modemNumbers_.front();
    return std::nullopt;
}

// The lambda shows an empty path as "built-in" and others as absolute normalised paths, falling
// back to the path as given when fs::absolute fails.
std::string Session::LineName(int station) const {
    const auto file = [](const std::string& path) {
        if (path.empty()) return std::string("built-in");
        std::error_code ignored;
        const fs::path absolute = fs::absolute(path, ignored);
        return ShownName(absolute.empty() ? path : absolute.lexically_normal().string());
    };
    if (!options_.port.empty()) return "port " + ShownName(devicePath_);
    if (!options_.modem) return "sim " + file(options_.stationFile);
    // An attached station by its number; otherwise the modem's own station.
    std::string which = options_.stationFile;
    // Scans every --attach entry whose number equals `station`; a later match overrides an earlier
    // one and an entry without '=' means the built-in station. With "12=south.txt", station 12
    // gives "modem 012 /abs/south.txt"; no match keeps the --station-file.
    for (const std::string& a : options_.attach) {
        const auto eq = a.find('=');
        if (ParseInteger(a.substr(0, eq)) == station) which = eq == std::string::npos ? "" : a.substr(eq + 1);
    }
    return "modem " + ZeroPadded(station, 3) + " " + file(which);
}

// Stop code 0 is shown as "1", code 1 as "1.5" and any other as "2", after the data bits and
// parity letter: "pts/3, 9600 baud 8N1".
std::string Session::LineDescription() const {
    if (options_.modem) return "the modem manager";
    std::string text = driverPort_ + ", " + FormatInt(options_.baud) + " baud " + FormatInt(options_.dataBits) +
                       kParityLetters[parity_ < 5 ? parity_ : 0] + (stopBits_ == 0 ? "1" : stopBits_ == 1 ? "1.5" : "2");
    // With a relay the real device is named; the wording tells a --trace relay from one used only
    // for a long port name.
    if (relay_) text += std::string(options_.trace ? " (traced to " : " (relayed to ") + devicePath_ + ")";
    return text;
}

std::string Session::NoAnswerText(int station) const {
    // With a relay the user's device is named rather than the pseudo-terminal the driver opened.
    const std::string port = relay_ ? devicePath_ : driverPort_;
    return "no answer on " + port + " at " + FormatInt(options_.baud) + " " + FormatInt(options_.dataBits) +
           kParityLetters[parity_ < 5 ? parity_ : 0] + (stopBits_ == 0 ? "1" : stopBits_ == 1 ? "1.5" : "2") +
           " from station " + ZeroPadded(station, 3) + ": check cable, settings and address";
}

// Counts targets, with the demo counted together with --sim: --port plus --modem makes 2 and
// throws.
void CheckStationTargets(const Options& options) {
    const bool port = !options.port.empty();
    const int targets = (port ? 1 : 0) + (options.sim || options.demo ? 1 : 0) + (options.modem ? 1 : 0);
    if (targets > 1)
        throw UsageError(port ? "--port, --sim and --modem exclude each other" : "--sim and --modem exclude each other");
    // A station file is only read for the simulator or the modem manager.
    if (!options.stationFile.empty() && !options.sim && !options.modem)
        throw UsageError("--station-file " + options.stationFile + " goes with --sim or --modem");
}

// Checks run in a fixed order (exclusion, presence, per-target options, pseudo-terminal support)
// and the first failure is the one reported.
StationTarget ChooseStationTarget(const Options& options) {
    CheckStationTargets(options);
    const bool port = !options.port.empty();
    if (!port && !options.sim && !options.demo && !options.modem)
        throw UsageError("say where the station is: --port NAME, --sim [STATION-FILE] or --modem");
    if (!options.attach.empty() && !options.modem) throw UsageError("--attach works with --modem only");
    // Any of queued faults, a fault rate, a seed or pacing counts as a fault option.
    const bool faults = !options.faults.empty() || options.faultRate || options.seed || options.pace;
    if (port && faults) throw UsageError("fault options apply to simulated stations (--sim or --modem)");
    if (options.modem && options.trace)
        throw UsageError("--trace watches a line (--port or --sim); the modem manager has none");
    if (options.modem && options.pace) throw UsageError("--pace applies to --sim");
    if (!HasPseudoTerminals() && options.sim) throw UsageError(NoPseudoTerminalMessage("--sim"));
    if (!HasPseudoTerminals() && options.trace) throw UsageError(NoPseudoTerminalMessage("--trace"));
    // A demo without --sim falls through to kSimulator, since neither --port nor --modem is set.
    return port ? StationTarget::kPort : options.modem ? StationTarget::kModem : StationTarget::kSimulator;
}

// Parses against the current time; a ConfigError becomes a usage error located at `origin`.
omcsim::StationConfig Session::ParseStation(const std::string& text, const std::string& origin) const {
    omcsim::StationConfig config;
    try {
        config = omcsim::ParseStationConfig(text, std::time(nullptr));
    } catch (const omcsim::ConfigError& e) {
        throw UsageError(ShowFinding(origin, StationFileFinding(e)));
    }
    // Lint warnings are skipped when quiet and for the built-in text.
    if (!options_.verbosity.quiet && origin != "built-in station") {
        for (const Finding& finding : LintStationFile(text))
            Console::Get().Err("zqvomc: warning: " + ShowFinding(origin, finding));
    }
    return config;
}

// The seed is applied before the fault rate and the queued faults are set up.
std::shared_ptr<omcsim::Station> Session::MakeStation(omcsim::StationConfig config) const {
    auto station = std::make_shared<omcsim::Station>(std::move(config));
    try {
        if (options_.seed) station->Seed(*options_.seed);
        if (options_.faultRate) {
            std::vector<omcsim::FaultKind> kinds;
            std::istringstream in(options_.faultKinds);
            std::string kind;
            // Comma-separated kinds, each trimmed, blanks skipped: "a, ,b" yields two kinds.
            while (std::getline(in, kind, ',')) {
                if (!Trim(kind).empty()) kinds.push_back(omcsim::ParseFault(Trim(kind)).kind);
            }
            station->SetFaultRate(*options_.faultRate, kinds);
        }
        // Queued faults keep the order they were given in.
        for (const std::string& fault : options_.faults) station->QueueFault(omcsim::ParseFault(fault));
    } catch (const omcsim::ConfigError& e) {
        throw UsageError(std::string("fault: ") + e.what());
    }
    return station;
}

// The demo's own config is used only when the caller asks for it and the options hold one; an
// empty file name means the built-in text, parsed under the origin that skips linting.
std::shared_ptr<omcsim::Station> Session::StationFrom(const std::string& file, bool demoStation) const {
    if (demoStation && options_.demoStation) return MakeStation(*options_.demoStation);
    if (file.empty()) return MakeStation(ParseStation(omcsim::DefaultStationText(), "built-in station"));
    const auto text = ReadFileText(file, kStationFileMax, "station file");
    // A missing file is a usage error here; other read problems are thrown by ReadBoundedFile.
    if (!text) throw UsageError("cannot read station file " + file);
    return MakeStation(ParseStation(*text, file));
}

// Target errors come before line-setting errors, and SetUpLine runs before the target's setup
// because the simulator check and OpenRelay read parity_ and stopBits_.
void Session::SetUpStations() {
    const StationTarget target = ChooseStationTarget(options_);
    SetUpLine();
    switch (target) {
        case StationTarget::kSimulator: SetUpSimulator(); break;
        case StationTarget::kModem: SetUpModemStations(); break;
        case StationTarget::kPort: SetUpPort(); break;
    }
    // The modem manager has no driver port (Load passes it an empty name). For the others the
    // final name, after any relay, must fit the driver's 11 characters.
    if (!options_.modem && driverPort_.size() > kPortNameMax) {
        throw UsageError("port name " + driverPort_ + " is longer than " + FormatInt(kPortNameMax) +
                         " characters, the driver's limit; use a name under /dev (ttyUSB0) or a shorter link there");
    }
}

// All three settings are checked even in modem mode, where they are unused.
void Session::SetUpLine() {
    parity_ = ParityCode(options_.parity);
    stopBits_ = StopBitsCode(options_.stopBits);
    if (options_.dataBits < 5 || options_.dataBits > 8) throw UsageError("data bits must be 5, 6, 7 or 8");
}

void Session::SetUpSimulator() {
    // Only 1.5 stop bits is refused here, so codes for 1 and 2 pass this check.
    if (options_.dataBits != 8 || parity_ != ZQV_NOPARITY || stopBits_ == ZQV_ONE5STOPBITS)
        throw UsageError("the simulator's pseudo-terminal takes 8 data bits without parity (8N1)");
    simStation_ = StationFrom(options_.stationFile, true);
    omcsim::LineRunner::Options runnerOptions;
    // The baud rate reaches the runner only with --pace; otherwise 0 is passed.
    runnerOptions.baud = options_.pace ? options_.baud : 0;
    runnerOptions.realDelays = !options_.noDelays;
    try {
        // Any exception from OpenPty becomes a FailedError.
        runner_ = omcsim::LineRunner::OpenPty(simStation_, runnerOptions);
    } catch (const std::exception& e) {
        throw FailedError(std::string("cannot start the simulator: ") + e.what());
    }
    runner_->Start();
    // The slave path is read after Start and becomes the device the messages name.
    devicePath_ = runner_->SlavePath();
    if (options_.trace) {
        // With --trace the tool holds the simulator's line itself, and the relay sits between it
        // and the pseudo-terminal the driver opens.
        const int fd = HoldLine(devicePath_);
        if (fd < 0) throw FailedError("cannot open the simulator's line " + devicePath_);
        relay_ = std::make_unique<TraceRelay>(fd);
        relay_->Start();
        driverPort_ = DriverPortName(relay_->DriverSide());
    } else {
        driverPort_ = DriverPortName(devicePath_);
    }
}

void Session::SetUpModemStations() {
    // Clears the simulated modem manager before any station is attached to it.
    ZqvmmSim_Reset();
    std::vector<std::pair<int, std::string>> wanted;  // number (-1: its own address), file
    wanted.emplace_back(-1, options_.stationFile);
    for (const std::string& a : options_.attach) {
        const auto eq = a.find('=');
        const auto number = ParseInteger(a.substr(0, eq));
        // Entries are "N" or "N=FILE" with N from 0 to 999: "12=south.txt" gives (12,
        // "south.txt"), "7" gives (7, "") for the built-in station.
        if (!number || *number < 0 || *number > 999)
            throw UsageError("--attach " + a + ": expected a station number 0..999, optionally =STATION-FILE");
        wanted.emplace_back(static_cast<int>(*number), eq == std::string::npos ? "" : a.substr(eq + 1));
    }
    for (const auto& [number, file] : wanted) {
        // Only the modem's own station (number -1) may take the demo's config.
        auto station = StationFrom(file, number < 0);
        const std::string origin = number < 0 && options_.demoStation ? "demo station"
                                   : file.empty()                     ? "built-in station"
                                                                      : file;
        // The own station is attached at the address in its config, attached ones at their given
        // number.
        const int at = number >= 0 ? number : station->Config().address;
        if (at < 0 || at > 999) throw UsageError(origin + ": station address " + FormatInt(at) + " is not 0..999");
        // A repeated number is refused: own address 12 plus --attach 12 fails on the second.
        for (const int n : modemNumbers_) {
            if (n == at) throw UsageError(origin + ": station number " + FormatInt(at) + " is attached twice");
        }
        // The manager receives a raw pointer; modemStations_ keeps the owning pointer so the
        // station lives for the whole run.
        if (ZqvmmSim_AttachStation(static_cast<uint16_t>(at), station.get()) != 0)
            throw FailedError("cannot attach a station to number " + FormatInt(at));
        // Stations and numbers are pushed together, so equal indexes match up.
        modemStations_.push_back(station);
        modemNumbers_.push_back(at);
    }
}

void Session::SetUpPort() {
    devicePath_ = DevicePathOf(options_.port);
    // A name longer than the driver keeps (/dev/serial/by-id/...) is
    // reached through a pseudo-terminal pair, as --trace does.
    if (RelaysPort()) {
        // Any relayed port refuses 1.5 stop bits, traced or not.
        if (stopBits_ == ZQV_ONE5STOPBITS) throw UsageError("--trace cannot open a port with 1.5 stop bits");
        OpenRelay();
    } else {
        // Short enough for the driver: it opens the port by its own name, without "/dev/".
        driverPort_ = DriverPortName(options_.port);
    }
}

bool Session::RelaysPort() const {
    // "/dev/ttyUSB0" becomes "ttyUSB0" (7 characters) and is opened directly;
    // "/dev/serial/by-id/usb-x" stays longer than 11 and is relayed even without --trace.
    return !options_.port.empty() && (options_.trace || DriverPortName(options_.port).size() > kPortNameMax);
}

void Session::OpenRelay() {
    SerialSettings settings;
    settings.baud = options_.baud;
    settings.dataBits = options_.dataBits;
    settings.parity = kParityLetters[parity_];
    // The relay gets 2 stop bits for the two-stop code and 1 otherwise, since 1.5 was refused
    // earlier.
    settings.stopBits = stopBits_ == ZQV_TWOSTOPBITS ? 2 : 1;
    // The relay records frames only when --trace is set; otherwise it just forwards.
    relay_ = std::make_unique<TraceRelay>(OpenSerialDevice(devicePath_, settings), options_.trace);
    relay_->Start();
    // From here the driver opens the relay's pseudo-terminal, not the device.
    driverPort_ = DriverPortName(relay_->DriverSide());
}

bool Session::PortVanished() const {
    // Never vanished before a successful load or without --port.
    if (options_.port.empty() || !loaded_) return false;
    // A relay that lost its device counts as vanished even if the path still exists.
    if (relay_ && relay_->StationLost()) return true;
    struct stat info {};
    // ENOENT, ENODEV and ENXIO mean gone; other stat failures, such as a refused permission, do
    // not.
    return ::stat(devicePath_.c_str(), &info) != 0 && (errno == ENOENT || errno == ENODEV || errno == ENXIO);
}

// The driver closes the line first, then the tool drops its held descriptor and stops and destroys
// the relay, so nothing keeps the device open.
void Session::CloseVanishedPort() {
    host_->CloseLine();
    ReleaseLine(driverSideFd_);
    driverSideFd_ = -1;
    if (relay_) relay_->Stop();
    relay_.reset();
}

bool Session::ReopenPort() {
    struct stat info {};
    // Still absent: the caller can try again later.
    if (::stat(devicePath_.c_str(), &info) != 0) return false;
    try {
        // Only the relay path opens the device here; a direct port is reopened by the driver
        // itself.
        if (RelaysPort()) OpenRelay();
    } catch (const ExitError&) {
        return false;  // there, but not ready yet (permissions, another opener)
    }
    // As in Load, a pseudo-terminal is held before the driver reopens it.
    if (relay_ || devicePath_.rfind("/dev/pts/", 0) == 0) driverSideFd_ = HoldLine("/dev/" + driverPort_);
    if (host_->ReopenLine(driverPort_) == ZQV_OK) return true;
    // On a refused reopen everything is let go again, so the next attempt starts from the same
    // state.
    CloseVanishedPort();
    return false;
}

void Session::SetUpInitFile() {
    char name[32];
    // At least two digits: --zqv 1 gives "zqvOMC01.int", 123 gives "zqvOMC123.int".
    std::snprintf(name, sizeof name, "zqvOMC%.2d.int", options_.zqv);
    initName_ = name;
    const bool direct = !options_.port.empty();

    std::optional<std::string> given;
    // An explicit --init file must exist; the current folder's file is not consulted then.
    if (!options_.init.empty()) {
        given = ReadFileText(options_.init, kInitFileMax, "initialisation file");
        if (!given) throw UsageError("initialisation file " + options_.init + " not found");
    } else if (direct) {
        given = ReadFileText(initName_, kInitFileMax, "initialisation file");
        if (!given) {
            throw UsageError("no initialisation file " + initName_ + " in " + fs::current_path().string() +
                             " (write one, or give --init FILE)");
        }
        initText_ = *given;
    }
    if (given) {
        CheckGivenInitFile(*given);
        initText_ = *given;
        // A direct port using the current folder's file needs no working folder, so none is made.
        if (direct && options_.init.empty()) return;  // the driver reads it where it is
    } else {
        // Simulator and modem runs without --init get a generated file.
        initText_ = GeneratedInitText();
    }

    // The signal buffers are filled and the flag raised before writing, so a signal from here on
    // removes the folder.
    workDir_ = MakeWorkFolder();
    CopyName(gSignalInitFile, workDir_ + "/" + initName_);
    CopyName(gSignalWorkDir, workDir_);
    gSignalCleanup = 1;
    WriteFileSafely(workDir_ + "/" + initName_, initText_, "initialisation file");
}

void Session::CheckGivenInitFile(const std::string& text) const {
    // MODEM must be present in modem mode and absent otherwise; either mismatch is a usage error
    // before any lint.
    if (options_.modem && !HoldsModemLine(text))
        throw UsageError("--modem needs an initialisation file with the line MODEM");
    if (!options_.modem && HoldsModemLine(text))
        throw UsageError("the initialisation file holds the line MODEM: use --modem");
    // A given file in modem mode keeps its own time-out, so --timeout is refused.
    if (options_.modem && options_.timeout)
        throw UsageError("in modem mode the time-out comes from the initialisation file (COMM_TIMEOUT)");
    if (!options_.verbosity.quiet) {
        const std::string shown = options_.init.empty() ? initName_ : options_.init;
        for (const Finding& finding : LintInitFile(text))
            Console::Get().Err("zqvomc: warning: " + ShowFinding(shown, finding));
    }
}

// A file of our own for the simulated stations: their passwords, the modem
// line, a short time-out and inter-frame gap.
std::string Session::GeneratedInitText() const {
    std::string text;
    auto password = [&](const std::shared_ptr<omcsim::Station>& station, int number) {
        // Each valid password becomes a line such as "012PASSWORD=abc" for a station at address
        // 12.
        const std::string pw = station->Config().password;
        if (ValidPassword(pw) && number >= 0 && number <= 999) text += ZeroPadded(number, 3) + "PASSWORD=" + pw + "\n";
    };
    if (simStation_) password(simStation_, simStation_->Config().address);
    for (std::size_t i = 0; i < modemStations_.size(); ++i) password(modemStations_[i], modemNumbers_[i]);
    if (options_.modem) text += "MODEM\n";
    int seconds = 2;
    // Rounded up to whole seconds, with 1e-9 so an exact 2.0 stays 2: 2.5 gives 3 and 0.01 gives
    // 1.
    if (options_.timeout) seconds = static_cast<int>(std::ceil(*options_.timeout - 1e-9));
    if (seconds < 1) seconds = 1;
    // Clamped to 1..60; without --timeout it is 2.
    if (seconds > 60) seconds = 60;
    text += "COMM_TIMEOUT=" + FormatInt(seconds) + "\n";
    // Inter-frame gap of 50 ms unless --ifg was given.
    text += "IFG=" + FormatInt(options_.ifg.value_or(50)) + "\n";
    return text;
}

void Session::Load() {
    // On a pseudo-terminal (the simulator's, the trace's, or one given as
    // --port) the tool keeps a descriptor of its own: the driver marks the
    // line exclusive when it opens it, and the mark outlives the driver's
    // close while the pair is up, so a reopen (request 15) by an unprivileged
    // user is refused unless the tool clears the mark first.
    const bool pty = simStation_ || relay_ || devicePath_.rfind("/dev/pts/", 0) == 0;
    // Held only once, so a descriptor from ReopenPort is not replaced; the modem manager has no
    // line.
    if (pty && !options_.modem && driverSideFd_ < 0)
        driverSideFd_ = HoldLine("/dev/" + driverPort_);
    host_ = std::make_unique<Host>(options_.driver, static_cast<uint8_t>(options_.zqv), options_.verbosity);
    // The driver reads its initialisation file from the current folder at
    // load, and only then.
    const fs::path back = fs::current_path();
    // The driver reads the file from the current folder, so the process enters the working folder
    // for the load and returns afterwards.
    if (!workDir_.empty()) fs::current_path(workDir_);
    // Marks the log so Since(mark) yields only this load's lines, and counts earlier alerts so
    // Close reports only new ones.
    const std::size_t mark = host_->Mark();
    alertMark_ = QelSim_AlertCount();
    const int32_t rc = host_->Load(options_.modem ? "" : driverPort_, static_cast<uint16_t>(options_.baud),
                                   static_cast<uint16_t>(options_.dataBits), stopBits_, parity_);
    if (!workDir_.empty()) fs::current_path(back);
    // Set even when the load fails, so Close still ends the instance.
    opened_ = true;
    if (rc == ZQV_OK) {
        loaded_ = true;
        return;
    }
    bool noInit = false;
    bool noPort = false;
    // The reason for a failed load is found in the driver's log text; a missing init file wins
    // over a port that would not open.
    for (const LogLine& line : host_->Since(mark)) {
        if (line.text.find("Init file not found") != std::string::npos) noInit = true;
        if (line.text.find("Fail to open") != std::string::npos) noPort = true;
    }
    if (noInit) throw UsageError("the driver found no initialisation file " + initName_);
    if (noPort) {
        if (relay_) throw UnreachableError("cannot open the trace's pseudo-terminal " + driverPort_);
        throw UnreachableError(WhyPortFails(devicePath_));
    }
    // Other results map to unreachable or failed exit codes by their value.
    if (rc == ZQV_FAILED) throw FailedError("the driver could not register with the host (load result 1)");
    throw ExitError(rc == ZQV_UNREACHABLE ? kExitUnreachable : kExitFailed,
                    "the driver did not load (result " + FormatInt(rc) + ")");
}

void Session::Open() {
    // Bounds are checked before anything is set up, so bad options leave nothing to undo.
    if (options_.zqv < 0 || options_.zqv > 255) throw UsageError("--zqv must be 0..255");
    if (options_.timeout && (*options_.timeout < 0.01 || *options_.timeout > 60))
        throw UsageError("--timeout must be 0.01 to 60 seconds");
    if (options_.ifg && (*options_.ifg < 50 || *options_.ifg > 1000)) throw UsageError("--ifg must be 50 to 1000 ms");
    if (options_.driver.empty()) options_.driver = DefaultDriverPath();
    if (!options_.stationTz.empty()) {
        // The driver converts record and clock times in the process's zone.
        SetProcessTimeZone(options_.stationTz);
    }
    SetUpStations();
    SetUpInitFile();
    Load();
    // After the load a time-out is applied by reopening the line, unless the generated file
    // already holds it exactly.
    if (options_.timeout && !options_.modem) {
        const double hundredths = std::round(*options_.timeout * 100);
        // Whole seconds with a generated file are already right: 3.0 gives 300 against 300 and is
        // skipped; 2.5 gives 250 against 300 and reopens.
        const bool wholeInFile = options_.init.empty() && options_.port.empty() &&
                                 std::fabs(hundredths - std::round(*options_.timeout) * 100) < 0.5;
        if (!wholeInFile) {
            // The host's way to change the time-out: new line parameters (request 15).
            ClearExclusive(driverSideFd_);
            if (host_->ChangeTimeout(driverPort_, static_cast<uint32_t>(hundredths)) != ZQV_OK)
                throw UnreachableError("the driver could not reopen " + driverPort_ + " with the new time-out");
        }
    }
}

Gate Session::Define(const GateSpec& spec) {
    Gate gate;
    std::string why;
    if (host_->Define(spec, &gate, &why) != ZQV_OK) {
        const std::string upper = Upper(spec.address);
        // Modem-form addresses start with '$' or read like "!012CON" or "!012DIS" (seven
        // characters); on a direct line they get an explanatory reason.
        const bool modemForm = spec.address[0] == '$' ||
                               (upper[0] == '!' && upper.size() == 7 && (upper.substr(4) == "CON" || upper.substr(4) == "DIS"));
        if (why.empty() && modemForm && !options_.modem) why = "connection gates exist in modem mode only: --modem";
        const std::string type = DataTypeName(spec.dataType);
        // "an" before a type name starting with a lower-case vowel, "a" otherwise.
        const bool vowel = !type.empty() && std::string("aeiou").find(type[0]) != std::string::npos;
        throw UsageError("unknown address " + spec.address + ": the driver refused it as " + (vowel ? "an " : "a ") +
                         type + " gate" + (why.empty() ? "" : " (" + why + ")"));
    }
    return gate;
}

int32_t Session::Connect(int station) {
    // Direct lines need no connection and always report success.
    if (!options_.modem) return ZQV_OK;
    // A station already connected is not written again.
    for (const int s : connected_) {
        if (s == station) return ZQV_OK;
    }
    const Gate gate = Define(GateSpec{"!" + ZeroPadded(station, 3) + "CON", ZQV_TYPE_COMMAND});
    ValueArea area;
    const Outcome outcome = host_->Write(gate, area);
    if (outcome.rc == ZQV_OK) {
        connected_.push_back(station);
        // The connect gate is read back only to show its handle in the message.
        const Outcome handle = host_->Read(gate);
        if (!options_.verbosity.quiet)
            Console::Get().Err("zqvomc: station " + ZeroPadded(station, 3) + " connected through the modem manager" +
                               (handle.rc == ZQV_OK ? " (handle " + handle.value + ")" : ""));
    } else if (!options_.verbosity.quiet) {
        Console::Get().Err("zqvomc: station " + ZeroPadded(station, 3) + " could not be connected (result " +
                           FormatInt(outcome.rc) + ")");
        // At verbosity 0 the driver's log lines of level 32 or above are shown beneath the
        // failure.
        if (options_.verbosity.level == 0) {
            for (const LogLine& line : outcome.log) {
                if (line.level >= 32) Console::Get().Err("  " + ShowLogLine(line));
            }
        }
    }
    return outcome.rc;
}

void Session::RemoveWorkDir() {
    if (workDir_.empty()) return;
    // The flag is cleared first so a signal handler does not act on a folder being removed;
    // removal errors are ignored.
    gSignalCleanup = 0;
    std::error_code ignored;
    fs::remove_all(workDir_, ignored);
    workDir_.clear();
}

std::string Session::SummaryLine() const {
    // Empty before any host exists.
    if (!host_) return "";
    const Tally t = host_->tally();
    auto plural = [](int n, const char* one, const char* many) { return FormatInt(n) + " " + (n == 1 ? one : many); };
    // results[0], [1] and [2] are printed as ok, failed and unreachable; any other results are
    // counted apart.
    std::string line = "summary: " + plural(t.requests, "request", "requests") + " (" + FormatInt(t.results[0]) +
                       " ok, " + FormatInt(t.results[1]) + " failed, " + FormatInt(t.results[2]) + " unreachable";
    if (t.otherResults > 0) line += ", " + FormatInt(t.otherResults) + " other";
    line += "); " + plural(t.retries, "retry", "retries") + ", " + plural(t.crcErrors, "CRC error", "CRC errors") +
            ", " + plural(t.timeouts, "time-out", "time-outs");
    if (t.missingGates > 0) line += ", " + plural(t.missingGates, "value", "values") + " without a gate";
    // Traced frames appear only when the relay exists because of --trace.
    if (relay_ && options_.trace) line += ", " + plural(relay_->Frames(), "frame", "frames") + " traced";
    return line;
}

void Session::Close(bool summary) {
    if (closed_) return;
    // A second call, including the destructor's, does nothing.
    closed_ = true;
    // The driver's alerts to the host (a station clock that differs) are
    // said; the demo shows them itself.
    if (summary && loaded_ && !options_.demo && !options_.verbosity.quiet) {
        // Only alerts raised since the load are printed; one is printed when QelSim_GetAlert
        // returns nonzero.
        for (int32_t i = alertMark_; i < QelSim_AlertCount(); ++i) {
            char source[64] = {};
            char text[256] = {};
            int32_t id = 0;
            int32_t stamped = 0;
            if (QelSim_GetAlert(i, source, sizeof source, text, sizeof text, &id, &stamped) != 0)
                Console::Get().Err(std::string("zqvomc: host alert: ") + text);
        }
    }
    // The instance is ended whenever a load was tried, even a failed one.
    if (host_ && opened_) host_->End();
    // The held descriptor goes after the driver has ended, then the relay and the simulator stop.
    ReleaseLine(driverSideFd_);
    driverSideFd_ = -1;
    if (relay_) relay_->Stop();
    if (runner_) runner_->Stop();
    if (options_.modem) ZqvmmSim_Reset();
    RemoveWorkDir();
    // The summary is printed last, only after a successful load and unless quiet.
    if (summary && loaded_ && !options_.verbosity.quiet) {
        Console::Get().Err(SummaryLine());
    }
}

}  // namespace zqvomc
