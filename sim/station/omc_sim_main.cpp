// omc-sim: an OMC 2650 station on a pseudo-terminal or a serial device.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "omcsim.h"
#include "runner.h"
#include "program_os.h"

namespace {

const char kUsage[] = R"(Usage: omc-sim [STATION-FILE] [OPTIONS]

Runs a simulated OMC 2650 station. Without --device it opens a new
pseudo-terminal and prints the device path the driver opens (one line on
standard output); it serves until interrupted. Without STATION-FILE the
built-in station runs (see --print-default): station address 12, password
OMC26, channels A1 A2 A3 D1 D2, four history buffers. Give the driver's
initialisation file the line 012PASSWORD=OMC26 to log in with write access.

A pseudo-terminal carries 8 data bits without parity: load the driver on it
with 8N1. Windows has no pseudo-terminals: there give the COM port, as in
omc-sim --port COM2 (a null-modem cable to the host's port).

A station always has its four history buffers: a first history read
fetches the header blocks of all four, and an event buffer (RR, RS) needs at
least two columns for the driver to take its header.

Options:
  --device PATH     serve on this serial device instead of a pseudo-terminal
  --port NAME       the same as --device (on Windows a COM port: COM2)
  --baud N          speed of --device (default 9600); with --pace also the pace
  --pace            send characters at the line's real speed (--baud, default 9600)
  --link PATH       make PATH a symbolic link to the pseudo-terminal
  --seed N          seed of faults and generated values
  --fault-rate R    damage a share R (0..1) of the answers
  --faults K,K,...  kinds of fault drawn by --fault-rate (default all)
  --fault SPEC      queue one scripted fault for the next answers (repeatable)
                    SPEC: KIND[:N][@COMMAND][#FRAME], e.g. crc, cut:3@*PRDA
  --no-delays       ignore the delays of slow answers
  --print-default   print the built-in station file and exit
  --help            this text and the station file format

)";

// Decimal digits only, at most `max`: strtoull alone would take "-1" as its
// huge unsigned counterpart, and a baud rate is cast to 32 bits.
bool ReadNumber(const char* text, unsigned long long& out, unsigned long long max) {
    // An empty argument, a sign or a leading blank fails the digit test before strtoull. strtoull
    // sets ERANGE above its range, and any trailing character leaves *end non-zero.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && out <= max;
}

// Failures while setting up or serving exit with 2, apart from the command-line errors that Usage
// reports with 64.
int Fail(const std::string& message) {
    std::cerr << "omc-sim: " << message << "\n";
    return 2;
}

// A wrong command line: one line, exit 64 (as zqvomc).
int Usage(const std::string& message) {
    std::cerr << "omc-sim: " << message << " (see omc-sim --help)\n";
    return 64;
}

// For these options a missing value is reported in main before value() advances past the end of
// argv.
bool ValueOption(const std::string& arg) {
    for (const char* name : {"--device", "--baud", "--link", "--seed", "--fault-rate", "--faults", "--fault"}) {
        if (arg == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file, device, link, faultKinds;
    unsigned long long baud = 9600, seed = 0;
    bool pace = false, seedGiven = false, noDelays = false, baudGiven = false;
    // A value of -1 marks "--fault-rate not given"; any given rate is 0..1.
    double faultRate = -1;
    std::vector<omcsim::Fault> faults;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (ValueOption(arg) && i + 1 >= argc) return Usage(arg + " needs a value");
            // Each call consumes the next argument by moving i forward.
            auto value = [&]() -> const char* { return argv[++i]; };
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage << omcsim::StationFileFormat();
                return 0;
            } else if (arg == "--print-default") {
                std::cout << omcsim::DefaultStationText();
                return 0;
            } else if (arg == "--device" || arg == "--port") {
                device = value();
            } else if (arg == "--baud") {
                // Capped at UINT32_MAX because the baud rate is cast to 32 bits for the runner;
                // zero is refused.
                if (!ReadNumber(value(), baud, UINT32_MAX) || baud == 0) return Usage("bad --baud: a positive whole number");
                baudGiven = true;
            } else if (arg == "--pace") {
                pace = true;
            } else if (arg == "--link") {
                link = value();
            } else if (arg == "--seed") {
                if (!ReadNumber(value(), seed, UINT64_MAX)) return Usage("bad --seed: a whole number 0 or more");
                seedGiven = true;
            } else if (arg == "--fault-rate") {
                std::istringstream in(value());
                // The classic locale keeps the decimal point a '.' whatever the environment's
                // locale.
                in.imbue(std::locale::classic());
                if (!(in >> faultRate) || faultRate < 0 || faultRate > 1) return Usage("bad --fault-rate: a number 0..1");
            } else if (arg == "--faults") {
                faultKinds = value();
            } else if (arg == "--fault") {
                const std::string spec = value();
                try {
                    faults.push_back(omcsim::ParseFault(spec));
                } catch (const std::exception& e) {
                    return Usage("bad --fault " + spec + ": " + e.what());
                }
            } else if (arg == "--no-delays") {
                noDelays = true;
            } else if (!arg.empty() && arg[0] == '-') {
                return Usage("unknown option " + arg);
            } else if (file.empty()) {
                file = arg;
            } else {
                return Usage("more than one station file");
            }
        }
        (void)baudGiven;

        // The built-in station is used unless a file is given, and the file is read whole before
        // parsing.
        std::string text = omcsim::DefaultStationText();
        if (!file.empty()) {
            std::ifstream in(file);
            if (!in) return Usage("cannot read " + file);
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
        }
        omcsim::StationConfig config;
        try {
            config = omcsim::ParseStationConfig(text, std::time(nullptr));
        } catch (const omcsim::ConfigError& e) {
            // The message names the file and, when known, the line, for example "station.txt:7:
            // bad number: x"; errors in the built-in text say "built-in station".
            return Usage((file.empty() ? std::string("built-in station") : file) +
                         (e.line() > 0 ? ":" + std::to_string(e.line()) : "") + ": " + e.what());
        }
        // Checked before the line is opened, so a refused link leaves nothing open.
        if (!link.empty()) {
            if (!omcsim::LineLinkFree(link))
                return Usage("--link " + link + " exists and is not a link to a pseudo-terminal; it is left as it is");
        }
        auto station = std::make_shared<omcsim::Station>(std::move(config));
        if (seedGiven) station->Seed(seed);
        // --faults is used only with --fault-rate, and an empty --faults passes an empty kind
        // list. Kinds are split at commas in the same way as DoFaultRate splits them.
        if (faultRate >= 0) {
            std::vector<omcsim::FaultKind> kinds;
            std::size_t start = 0;
            while (!faultKinds.empty() && start <= faultKinds.size()) {
                std::size_t comma = faultKinds.find(',', start);
                if (comma == std::string::npos) comma = faultKinds.size();
                const std::string kind = faultKinds.substr(start, comma - start);
                try {
                    kinds.push_back(omcsim::ParseFault(kind).kind);
                } catch (const std::exception& e) {
                    return Usage("bad --faults kind \"" + kind + "\": " + e.what());
                }
                start = comma + 1;
            }
            station->SetFaultRate(faultRate, kinds);
        }
        // Scripted faults are queued in command-line order.
        for (auto& fault : faults) station->QueueFault(fault);

        omcsim::HoldStopRequests();

        omcsim::LineRunner::Options options;
        // A baud of 0 in the options means no pacing; OpenDevice still receives the real speed
        // separately.
        options.baud = pace ? static_cast<uint32_t>(baud) : 0;
        options.realDelays = !noDelays;
        std::unique_ptr<omcsim::LineRunner> runner =
            device.empty() ? omcsim::LineRunner::OpenPty(station, options)
                           : omcsim::LineRunner::OpenDevice(station, device, static_cast<uint32_t>(baud), options);
        if (!link.empty()) {
            const std::string why = omcsim::MakeLineLink(runner->SlavePath(), link);
            if (!why.empty()) return Fail("cannot link " + link + ": " + why);
        }
        // endl flushes, so the process that launched the simulator can read the path before
        // serving starts.
        std::cout << runner->SlavePath() << std::endl;
        runner->Start();
        omcsim::WaitForStop();
        runner->Stop();
        // The link is removed only when one was made; the slave path is passed with it.
        if (!link.empty()) omcsim::RemoveLineLink(link, runner->SlavePath());
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
