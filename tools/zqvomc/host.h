// The host side of one driver instance: the driver library loaded with
// dlopen, the instance's context, the simulated host (QELPRO) as the gate
// database, and the driver's log as it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_loader.h"
#include "gates.h"
#include "zqvomc/zqvomc.h"

namespace zqvomc {

// Which driver log levels are shown as they arrive: quiet none (and no
// summary); default none (the lines of a failed request follow its result);
// -v level 32, -vv also 8, -vvv also 0.
struct Verbosity {
    bool quiet = false;
    int level = 0;  // number of -v
    bool Shows(int32_t logLevel) const {
        if (quiet) return false;
        return (level >= 1 && logLevel >= 32) || (level >= 2 && logLevel >= 8) || level >= 3;
    }
};

struct LogLine {
    int32_t level = 0;
    std::string text;
};

// A gate the host defined and the driver parsed.
struct Gate {
    std::string address;
    int32_t dataType = 0;
    TagDescriptor tag{};  // station, kind, index and width after the parse
    int32_t gateId = 0;   // the host database's id
};

// One read or write request and what came of it.
struct Outcome {
    int32_t rc = 0;
    std::string value;            // the value area after the request (reads)
    int64_t ms = 0;               // how long the request took
    std::vector<LogLine> log;     // what the driver logged meanwhile
};

// What the driver's log and the requests showed, for the closing summary.
struct Tally {
    int requests = 0;
    int results[3] = {0, 0, 0};  // by result code 0, 1, 2
    int otherResults = 0;
    int retries = 0;
    int crcErrors = 0;
    int timeouts = 0;
    int missingGates = 0;
};

class Host {
public:
    // Loads the driver library and identifies it (request 14). Throws ExitError.
    Host(const std::string& driverPath, uint8_t zqv, Verbosity verbosity);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const DriverInfo& info() const { return info_; }
    uint8_t zqv() const { return zqv_; }
    Verbosity verbosity() const { return verbosity_; }

    // Request 1 with these line settings (lineFlag 1). Returns the result.
    int32_t Load(const std::string& portName, uint16_t baud, uint16_t dataBits, uint16_t stopBits, uint16_t parity);
    // Request 15: a new receive time-out (hundredths), same port and settings.
    int32_t ChangeTimeout(const std::string& portName, uint32_t hundredths);
    // Request 12: closes the line. Request 15 with the time-out and settings
    // kept: opens the line again under `portName`. Both return the result.
    int32_t CloseLine();
    int32_t ReopenLine(const std::string& portName);
    // Requests 11 (end) and 12 (close line); each only once, and only after a load.
    void End();

    // Defines a gate in the host database and has the driver parse it
    // (request 3). Returns the parse result; on a refusal `why` holds the
    // driver's reason.
    int32_t Define(const GateSpec& spec, Gate* gate, std::string* why);
    // Request 5 / request 7.
    Outcome Read(const Gate& gate);
    Outcome Write(const Gate& gate, const ValueArea& value);

    // The gate's value in the host database and how often it was stored.
    bool DatabaseValue(const Gate& gate, double* value, int32_t* time, int32_t* puts) const;
    std::string DatabaseText(const Gate& gate) const;

    // The log so far; Mark() and Since() cut out the lines of one step.
    std::size_t Mark() const;
    std::vector<LogLine> Since(std::size_t mark) const;
    Tally tally() const;

private:
    // Whether a driver log line reports a value whose gate the host lacks
    // (called under mutex_), counting each value once.
    bool MissingGateValue(const std::string& line);
    std::string lastMissing_;
    bool missingPairOpen_ = false;

    static void OnLog(int32_t level, const char* text, void* user);
    Outcome Request(int32_t code, const Gate& gate, ValueArea* area);

    std::unique_ptr<DriverLibrary> library_;
    std::unique_ptr<DriverInstance> instance_;
    DriverInfo info_{};
    uint8_t zqv_;
    Verbosity verbosity_;
    bool loaded_ = false;
    bool ended_ = false;

    mutable std::mutex mutex_;
    std::vector<LogLine> log_;  // the newest lines; log_[0] is line number logBase_
    std::size_t logBase_ = 0;
    Tally tally_;
};

// A line of the driver's log as the tool shows it: "[32] ZQVOMC: ...".
std::string ShowLogLine(const LogLine& line);

}  // namespace zqvomc
