// zqvomc: a command-line host for the OMC 2650 station driver. It loads the
// driver library as the host does (request 14, a context, request 1, request
// 3 per gate, 5 and 7 to read and write, 11 and 12 at the end), with the
// simulated host as its gate database, and talks to a station on a serial
// port, to the station simulator, or through the simulated modem manager.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "history.h"
#include "console.h"
#include "errors.h"
#include "platform.h"
#ifdef ZQVOMC_HAVE_SERVE
#include "serve/serve.h"
#endif
#include "session.h"
#include "text.h"

namespace {

using namespace zqvomc;

constexpr char kDescription[] =
    "zqvomc: the command-line host of the OMC 2650 station driver. It loads the driver (ZQVWNOMC.so/.dll) as the\n"
    "supervisory-control host does and reads, writes, polls, scans and fetches history from a station on a\n"
    "serial port (--port), from the built-in station simulator (--sim) or through the simulated modem\n"
    "manager (--modem). Start with: zqvomc demo\n"
    "The gateway to MQTT: zqvomc serve --help\n";

constexpr char kFooter[] = R"(
Addresses name a station (nnn: 000..999) and a variable on it. The data type follows from the
form; give another as ADDRESS:TYPE (int, int1, int2, real, command, text).
  VnnnA1       a channel's actual value (real)          V012A1
  Tnnn Dnnn    station time and date (text)             T012=12:30:00  T012=now  D012=today
  CnnnA3L|H    low or high end of a channel's scaling   C012A3H=20
  SnnnS2       scaling factor (real)                    S012S2=2.5
  PnnnV5       actual status: 1..100 int, 101..199 real P012V5=7  P012V105=1.5
  InnnP|Q|L    system interval (int)                    I012P=15
  !Annn        alarm scan, fills the AnnnA1... gates    !A012
  !HnnnBb      history retrieval of buffer b (1..4)     !H012B1
  !nnnCON/DIS  modem connect and disconnect (--modem)
  AnnnA1, HnnnA1MIN|MAX|SUM|DIF, EnnnD1, XnnnD1  gates that scans and retrievals fill

The driver reads its initialisation file zqvOMCnn.int (nn: --zqv) from the current folder, or
from --init FILE. With --sim and --modem the tool writes one with the station's password.

Exit codes: 0 success; 1 a request was refused or failed; 2 a station or the line could not be
reached; 64 usage error (bad arguments, unknown address, missing initialisation file).)";

std::optional<double> RealOption(const std::string& text, const char* name) {
    if (text.empty()) return std::nullopt;
    const auto value = ParseReal(text);
    if (!value) throw UsageError(std::string(name) + ": \"" + text + "\" is not a number");
    return value;
}

// The rates the driver's line record (16 bits) holds and its ports know.
constexpr uint32_t kBauds[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};

bool ValidBaud(uint32_t baud) {
    for (const uint32_t b : kBauds) {
        if (b == baud) return true;
    }
    return false;
}

std::string BaudList() {
    std::string list;
    for (const uint32_t b : kBauds) list += (list.empty() ? "" : ", ") + FormatInt(b);
    return list;
}

std::optional<uint64_t> ParseUnsigned(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int StationNumber(int number) {
    if (number < 0 || number > 999) throw UsageError("--station " + FormatInt(number) + ": a station number is 0..999");
    return number;
}

void CheckAttach(const std::vector<std::string>& attach) {
    std::vector<std::string> numbers;
    for (const std::string& a : attach) {
        const std::string number = a.substr(0, a.find('='));
        for (const std::string& n : numbers) {
            if (ParseInteger(n) == ParseInteger(number))
                throw UsageError("--attach " + a + ": station number " + number + " is attached twice");
        }
        numbers.push_back(number);
    }
}

// The command line with --sim and --modem made unambiguous for the parser:
// "--sim=FILE" and "--sim FILE" (FILE holding a '/' or '.', which no address
// or command does) become "--sim --station-file FILE"; after "--" nothing
// changes.
std::vector<std::string> CommandLine(int argc, char** argv) {
    std::vector<std::string> args;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") options = false;
        bool handled = false;
        for (const std::string name : {"--sim", "--modem"}) {
            if (!options || handled) continue;
            if (arg.rfind(name + "=", 0) == 0) {
                args.push_back(name);
                args.push_back("--station-file=" + arg.substr(name.size() + 1));
                handled = true;
            } else if (arg == name) {
                args.push_back(name);
                if (i + 1 < argc && argv[i + 1][0] != '-' && std::string(argv[i + 1]).find_first_of("/.") != std::string::npos) {
                    args.push_back("--station-file");
                    args.push_back(argv[++i]);
                }
                handled = true;
            }
        }
        if (!handled) args.push_back(arg);
    }
    // CLI11 takes the arguments last first.
    return {args.rbegin(), args.rend()};
}

// A write's ADDRESS=VALUE as far as it can be checked without the driver:
// the address, and the clock texts the driver takes.
void CheckAssignment(const std::string& assignment) {
    const auto eq = assignment.find('=');
    const GateSpec spec = ParseGateSpec(assignment.substr(0, eq));
    if (eq == std::string::npos) return;
    std::string why;
    if (!CheckWriteValue(spec, assignment.substr(eq + 1), &why)) throw UsageError("write " + assignment + ": " + why);
}


}  // namespace

int main(int argc, char** argv) {
    // The gateway has options of its own: zqvomc serve --help.
    if (argc >= 2 && std::string(argv[1]) == "serve") {
#ifdef ZQVOMC_HAVE_SERVE
        return zqvomc::serve::RunServe(argc - 1, argv + 1);
#else
        std::fprintf(stderr, "zqvomc: serve, the gateway, runs on Linux; on Windows use read, poll or history\n");
        return 64;
#endif
    }

    // A closed pipe is a failed write that the tool reports, not a silent end;
    // Ctrl-C, a terminal hang-up or a kill outside the commands that handle
    // them: the working folder with the password file goes, then the signal
    // takes its usual course.
    WatchEndingSignals(RemoveWorkDirFromSignal);

    CLI::App app{kDescription, "zqvomc"};
    app.footer(kFooter);
    app.fallthrough();
    app.require_subcommand(1);
    app.get_formatter()->column_width(30);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    Options options;
    std::string timeoutText;
    std::string faultRateText;
    std::string seedText;

    const char* kTarget = "Station (one of --port, --sim, --modem)";
    app.add_option("--port", options.port, "serial port: ttyUSB0, /dev/ttyS1, COM1 (11 characters at most)")
        ->type_name("NAME")
        ->group(kTarget);
    app.add_option("--baud", options.baud, "baud rate of --port (default 9600; 50 to 57600)")->type_name("N")->group(kTarget);
    app.add_option("--data-bits", options.dataBits, "5, 6, 7 or 8 (default 8)")->type_name("N")->group(kTarget);
    app.add_option("--parity", options.parity, "none, odd, even, mark or space (default none)")
        ->type_name("NAME")
        ->group(kTarget);
    app.add_option("--stop-bits", options.stopBits, "1, 1.5 or 2 (default 1)")->type_name("N")->group(kTarget);
    CLI::Option* sim = app.add_flag("--sim", options.sim, "the station simulator on a pseudo-terminal (default station: omc-sim's "
                                             "built-in one; --sim=FILE or --sim ./FILE for a station file)")
                           ->group(kTarget);
    CLI::Option* modem = app.add_flag("--modem", options.modem, "modem mode: the simulated modem manager, the station at its own "
                                                 "address (--modem=FILE for a station file)")
                             ->group(kTarget);
    app.add_option("--station-file", options.stationFile, "the station of --sim or --modem (as omc-sim reads it)")
        ->type_name("FILE")
        ->group(kTarget);
    app.add_option("--attach", options.attach, "with --modem: one more station at number N (built-in or FILE)")
        ->type_name("N[=FILE]")
        ->group(kTarget);

    const char* kDriver = "Driver";
    app.add_option("--zqv", options.zqv, "driver instance number (default 1): reads zqvOMCnn.int")
        ->type_name("N")
        ->group(kDriver);
    app.add_option("--init", options.init, "initialisation file instead of the current folder's")
        ->type_name("FILE")
        ->group(kDriver);
    app.add_option("--timeout", timeoutText, "receive time-out, e.g. 0.5 (COMM_TIMEOUT or request 15)")
        ->type_name("SECONDS")
        ->group(kDriver);
    app.add_option("--ifg", options.ifg, "inter-frame gap of the file the tool writes (default 50)")
        ->type_name("MS")
        ->group(kDriver);
    std::string stationTz;
    app.add_option("--station-tz", stationTz,
                   "the time zone the stations' clocks keep, e.g. UTC+01:00 (default: this computer's)")
        ->type_name("ZONE")
        ->group(kDriver);
    app.add_option("--driver", options.driver, "the driver library (default: ZQVWNOMC.so beside zqvomc)")
        ->type_name("FILE")
        ->group(kDriver);

    const char* kFaults = "Simulated station (--sim, --modem)";
    app.add_option("--fault", options.faults, "a fault for the next answers, e.g. crc, silent, cut:3@*PRDA; "
                                              "KIND[:N][@COMMAND][#FRAME], repeatable")
        ->type_name("SPEC")
        ->group(kFaults);
    app.add_option("--fault-rate", faultRateText, "damage a share R (0..1) of the answers")
        ->type_name("R")
        ->group(kFaults);
    app.add_option("--faults", options.faultKinds,
                   "kinds of --fault-rate: crc drop add error silent lf prompt cut noprompt slow")
        ->type_name("K,K,...")
        ->group(kFaults);
    app.add_option("--seed", seedText, "seed of faults and generated values (0 or more)")->type_name("N")->group(kFaults);
    app.add_flag("--pace", options.pace, "send at the line's real speed (--baud)")->group(kFaults);
    app.add_flag("--no-delays", options.noDelays, "ignore the delays of slow answers")->group(kFaults);

    const char* kOutput = "Output";
    app.add_flag("--trace", options.trace, "every frame between driver and station, on standard error")
        ->group(kOutput);
    app.add_flag("-v,--verbose", options.verbosity.level,
                 "show the driver's log: -v level 32, -vv also 8, -vvv also 0")
        ->group(kOutput);
    app.add_flag("-q,--quiet", options.verbosity.quiet, "no log lines and no summary")->group(kOutput);

    // Commands.
    CLI::App* demo = app.add_subcommand("demo", "run the demonstration: the simulator, every kind of gate, a table");
    demo->footer("Runs against its own simulated station; --trace, -v and the fault options apply.");

    std::vector<std::string> readAddresses;
    CLI::App* read = app.add_subcommand("read", "read gates (request 5) and show a table of their values");
    read->add_option("ADDRESS", readAddresses, "gate addresses, ADDRESS[:TYPE]")->required()->type_name("");
    read->footer("Example: zqvomc --sim read V012A1 T012 C012A3H P012V5:int1");

    WriteArgs writeArgs;
    CLI::App* write = app.add_subcommand("write", "write gates (request 7)");
    write->add_option("ASSIGNMENT", writeArgs.assignments, "ADDRESS[:TYPE]=VALUE; Tnnn=now and Dnnn=today set the clock")
        ->required()
        ->type_name("");
    write->add_flag("--read-back", writeArgs.readBack, "read each gate again after writing it");
    write->footer("Example: zqvomc --sim write --read-back T012=now C012A3H=20 P012V105=1.5");

    PollArgs pollArgs;
    std::string intervalText;
    CLI::App* poll = app.add_subcommand("poll", "read gates every interval and show them as a table");
    poll->add_option("ADDRESS", pollArgs.addresses, "gate addresses, ADDRESS[:TYPE]")->type_name("");
    poll->add_option("--gates", pollArgs.gateFile, "gate file: one address and an optional type a line")
        ->type_name("FILE");
    poll->add_option("--interval", intervalText, "seconds between refreshes (default 5)")->type_name("SECONDS");
    poll->add_flag("--once", pollArgs.once, "one refresh, then exit");
    CLI::Option* countOption =
        poll->add_option("--count", pollArgs.count, "this many refreshes (1 or more), then exit")->type_name("N");
    poll->footer("Gates that scans and retrievals fill show the value the host database holds.\n"
                 "Example: zqvomc --sim poll --interval 2 V012A1 V012A2 !A012 A012A2");

    ScanArgs scanArgs;
    int scanStation = -1;
    CLI::App* scan = app.add_subcommand("scan", "run a station's alarm scan (!Annn) and show the alarm channels");
    CLI::Option* scanStationOption = scan->add_option("--station", scanStation, "station number (default: the simulated station's)")->type_name("N");
    scan->add_option("--gates", scanArgs.gateFile, "gate file of the alarm channel gates to show")->type_name("FILE");
    scan->footer("Example: zqvomc --sim scan");

    HistoryArgs historyArgs;
    int historyStation = -1;
    historyArgs.state = DefaultHistoryStatePath();
    CLI::App* history = app.add_subcommand("history", "fetch one history buffer (!HnnnBb) and write its records as CSV");
    history->add_option("BUFFER", historyArgs.buffer, "history buffer 1..4 (default 1)")->type_name("");
    CLI::Option* historyStationOption = history->add_option("--station", historyStation, "station number (default: the simulated station's)")
        ->type_name("N");
    history->add_option("--gates", historyArgs.gateFile,
                        "gate file of the gates to collect (default: every V, H, E, X gate)")
        ->type_name("FILE");
    history->add_option("-o,--out", historyArgs.out, "write the CSV to FILE instead of standard output")
        ->type_name("FILE");
    history->add_flag("--since-last", historyArgs.sinceLast,
                      "only records newer than the last run's (kept in the state file)");
    CLI::Option* stateOption =
        history->add_option("--state", historyArgs.state, "state file of --since-last (default " + historyArgs.state + ")")
            ->type_name("FILE");
    history->footer("CSV columns: gate, time (UTC, RFC 3339), value with \".\" decimals.\n"
                    "Example: zqvomc --sim history 1 -o levels.csv");

    StationArgs connectArgs;
    CLI::App* connect = app.add_subcommand("connect", "modem mode: dial stations and log in (!nnnCON)");
    connect->add_option("STATION", connectArgs.stations, "station numbers (default: the first attached station)")
        ->type_name("");
    connect->footer("Example: zqvomc --modem --attach 20 connect 12 20");
    StationArgs disconnectArgs;
    CLI::App* disconnect = app.add_subcommand("disconnect", "modem mode: dial, then hang up stations (!nnnDIS)");
    disconnect->add_option("STATION", disconnectArgs.stations, "station numbers (default: the first attached station)")
        ->type_name("");

    std::vector<std::string> lintFiles;
    CLI::App* lint = app.add_subcommand("lint", "check initialisation and station files without a station");
    lint->add_option("FILE", lintFiles, "zqvOMCnn.int files and station files")->required()->type_name("");
    lint->footer("Each finding as FILE:LINE: message; exit 1 when there is any.\nExample: zqvomc lint zqvOMC01.int north.txt");
    CLI::App* ports = app.add_subcommand("ports", "list the serial ports of this computer and their --port names");

    for (CLI::App* command : {demo, read, write, poll, scan, history, connect, disconnect, lint, ports})
        command->group("Commands");
    app.set_version_flag("--version", std::string("zqvomc ") + ZQVOMC_VERSION + " (OMC 2650 station driver ZQVWNOMC, "
                                      "command-line host)");

    try {
        app.parse(CommandLine(argc, argv));
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::CallForVersion& e) {
        std::puts(e.what());
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // Help of a command ("zqvomc read --help") arrives here as CallForHelp of the subcommand.
        if (e.get_exit_code() == 0) {
            for (CLI::App* sub : app.get_subcommands()) {
                std::fputs(sub->help().c_str(), stdout);
                return kExitOk;
            }
            std::fputs(app.help().c_str(), stdout);
            return kExitOk;
        }
        std::fprintf(stderr, "zqvomc: %s (see zqvomc --help)\n", e.what());
        return kExitUsage;
    }

    try {
        options.sim = sim->count() > 0;
        options.modem = modem->count() > 0;
        if (options.sim && options.modem) throw UsageError("--sim and --modem exclude each other");
        if (!options.stationFile.empty() && !options.sim && !options.modem)
            throw UsageError("--station-file " + options.stationFile + " goes with --sim or --modem");
        options.timeout = RealOption(timeoutText, "--timeout");
        if (options.timeout && !(*options.timeout >= 0.01 && *options.timeout <= 60))
            throw UsageError("--timeout must be 0.01 to 60 seconds, not " + timeoutText);
        options.faultRate = RealOption(faultRateText, "--fault-rate");
        if (options.faultRate && !(*options.faultRate >= 0 && *options.faultRate <= 1))
            throw UsageError("--fault-rate must be 0..1, not " + faultRateText);
        if (!options.faultKinds.empty() && !options.faultRate) throw UsageError("--faults goes with --fault-rate");
        if (!seedText.empty()) {
            const auto value = ParseUnsigned(seedText);
            if (!value) throw UsageError("--seed must be a whole number 0 to 18446744073709551615, not " + seedText);
            options.seed = *value;
        }
        if (!ValidBaud(options.baud))
            throw UsageError("--baud " + FormatInt(options.baud) + ": the driver's line record holds " + BaudList());
        CheckAttach(options.attach);
        if (options.verbosity.quiet && options.verbosity.level > 0) throw UsageError("-q and -v exclude each other");
        if (!stationTz.empty()) options.stationTz = StationTimeZone(stationTz);

        if (demo->parsed()) return RunDemo(options);
        if (lint->parsed()) return RunLint(lintFiles);
        if (ports->parsed()) return RunPorts();

        // Everything that can be checked without a station is checked first.
        std::vector<GateSpec> specs;
        if (read->parsed()) specs = GateSpecs(readAddresses, "");
        if (poll->parsed()) {
            specs = GateSpecs(pollArgs.addresses, pollArgs.gateFile);
            if (specs.empty()) throw UsageError("poll needs addresses or --gates FILE");
            if (const auto interval = RealOption(intervalText, "--interval")) pollArgs.interval = *interval;
            if (!(pollArgs.interval >= 0.1 && pollArgs.interval <= 86400))
                throw UsageError("--interval must be 0.1 to 86400 seconds, not " + intervalText);
            if (countOption->count() > 0 && pollArgs.count < 1)
                throw UsageError("--count must be 1 or more, not " + FormatInt(pollArgs.count));
        }
        if (scan->parsed() && scanStationOption->count() > 0) scanArgs.station = StationNumber(scanStation);
        if (history->parsed() && historyStationOption->count() > 0) historyArgs.station = StationNumber(historyStation);
        if (history->parsed() && (historyArgs.buffer < 1 || historyArgs.buffer > 4))
            throw UsageError("a history buffer is 1, 2, 3 or 4");
        if (history->parsed() && historyArgs.sinceLast && stateOption->count() == 0) {
            // The default state file may live in a folder of the tool's own (%APPDATA%\zqvomc).
            const std::filesystem::path folder = std::filesystem::path(historyArgs.state).parent_path();
            std::error_code ignored;
            if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
        }
        if (history->parsed()) CheckHistoryFiles(historyArgs);
        if (write->parsed()) {
            for (const std::string& a : writeArgs.assignments) CheckAssignment(a);
        }

        Session session(options);
        session.Open();
        int code = kExitOk;
        if (read->parsed()) code = RunRead(session, specs);
        if (write->parsed()) code = RunWrite(session, writeArgs);
        if (poll->parsed()) code = RunPoll(session, specs, pollArgs);
        if (scan->parsed()) code = RunScan(session, scanArgs);
        if (history->parsed()) code = RunHistory(session, historyArgs);
        if (connect->parsed()) code = RunConnect(session, connectArgs);
        if (disconnect->parsed()) code = RunDisconnect(session, disconnectArgs);
        session.Close();
        return code;
    } catch (const ExitError& e) {
        Console::Get().Err(std::string("zqvomc: ") + e.what());
        return e.code();
    } catch (const std::exception& e) {
        Console::Get().Err(std::string("zqvomc: ") + e.what());
        return kExitFailed;
    }
}
