// zqvomc: a command-line host for the OMC 2650 station driver. It loads the
// driver library as the host does (request 14, a context, request 1, request
// 3 per gate, 5 and 7 to read and write, 11 and 12 at the end), with the
// simulated host as its gate database, and talks to a station on a serial
// port, to the station simulator, or through the simulated modem manager.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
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

// The rates the driver's line record (16 bits) holds and its ports know.
constexpr uint32_t kBauds[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};

// A linear search of the sixteen rates in kBauds.
bool ValidBaud(uint32_t baud) {
    for (const uint32_t b : kBauds) {
        if (b == baud) return true;
    }
    return false;
}

// For example, "50, 75, 110, ..., 57600" for the --baud usage message.
std::string BaudList() {
    std::string list;
    for (const uint32_t b : kBauds) list += (list.empty() ? "" : ", ") + FormatInt(b);
    return list;
}

// Accepts only digits, at most 20 of them, so signs, blanks and the empty string fail. The test
// before each step refuses any value*10+digit above UINT64_MAX. For example,
// "18446744073709551615" passes, while "18446744073709551616" fails at its last digit, where
// 1844674407370955161 exceeds (UINT64_MAX-6)/10 = 1844674407370955160.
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

// The station number is the text before '=', compared after parsing, so "7" and "007=st.txt" count
// as the same station.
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
    // argv[0] is skipped. "--" itself is passed on, and only the arguments after it are left
    // alone.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") options = false;
        bool handled = false;
        // `handled` keeps the second name from looking at an argument the first one took.
        for (const std::string name : {"--sim", "--modem"}) {
            if (!options || handled) continue;
            // For example, "--modem=st.txt" becomes "--modem --station-file=st.txt".
            if (arg.rfind(name + "=", 0) == 0) {
                args.push_back(name);
                args.push_back("--station-file=" + arg.substr(name.size() + 1));
                handled = true;
            } else if (arg == name) {
                args.push_back(name);
                // For example, "--sim ./st.txt read V012A1" becomes "--sim --station-file ./st.txt
                // read V012A1", while in "--sim read V012A1" "read" stays a command. An empty next
                // argument does not start with '-', but it holds no '/' or '.', so it stays too.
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

// The station, driver, simulator and output options, as main reads them.
struct GlobalOptions {
    // Bound directly by the options; the text fields below hold raw values that CheckGlobalOptions
    // converts into it.
    Options options;
    std::string timeoutText;
    std::string faultRateText;
    std::string seedText;
    std::string stationTz;
    // Kept so that CheckGlobalOptions can tell a given --station-tz, even an empty one, from an
    // absent one.
    CLI::Option* stationTzOption = nullptr;
    // sim and modem are flags; CheckGlobalOptions reads whether they were given from these.
    CLI::Option* sim = nullptr;
    CLI::Option* modem = nullptr;
};

void AddStationOptions(CLI::App& app, GlobalOptions& g) {
    Options& options = g.options;
    // Every target option shares this help group.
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
    // A flag only: its file reaches --station-file through CommandLine's rewriting.
    g.sim = app.add_flag("--sim", options.sim, "the station simulator on a pseudo-terminal (default station: omc-sim's "
                                              "built-in one; --sim=FILE or --sim ./FILE for a station file)")
                ->group(kTarget);
    g.modem = app.add_flag("--modem", options.modem, "modem mode: the simulated modem manager, the station at its own "
                                                    "address (--modem=FILE for a station file)")
                  ->group(kTarget);
    app.add_option("--station-file", options.stationFile, "the station of --sim or --modem (as omc-sim reads it)")
        ->type_name("FILE")
        ->group(kTarget);
    app.add_option("--attach", options.attach, "with --modem: one more station at number N (built-in or FILE)")
        ->type_name("N[=FILE]")
        ->group(kTarget);
}

void AddDriverOptions(CLI::App& app, GlobalOptions& g) {
    Options& options = g.options;
    const char* kDriver = "Driver";
    app.add_option("--zqv", options.zqv, "driver instance number (default 1): reads zqvOMCnn.int")
        ->type_name("N")
        ->group(kDriver);
    app.add_option("--init", options.init, "initialisation file instead of the current folder's")
        ->type_name("FILE")
        ->group(kDriver);
    app.add_option("--timeout", g.timeoutText, "receive time-out, e.g. 0.5 (COMM_TIMEOUT or request 15)")
        ->type_name("SECONDS")
        ->group(kDriver);
    app.add_option("--ifg", options.ifg, "inter-frame gap of the file the tool writes (default 50)")
        ->type_name("MS")
        ->group(kDriver);
    g.stationTzOption = app.add_option("--station-tz", g.stationTz,
                                       "the time zone the stations' clocks keep, e.g. UTC+01:00 or <+01>-1 "
                                       "(default: this computer's)")
                            ->type_name("ZONE")
                            ->group(kDriver);
    app.add_option("--driver", options.driver, "the driver library (default: ZQVWNOMC.so beside zqvomc)")
        ->type_name("FILE")
        ->group(kDriver);
}

void AddSimulatorAndOutputOptions(CLI::App& app, GlobalOptions& g) {
    Options& options = g.options;
    const char* kFaults = "Simulated station (--sim, --modem)";
    app.add_option("--fault", options.faults, "a fault for the next answers, e.g. crc, silent, cut:3@*PRDA; "
                                              "KIND[:N][@COMMAND][#FRAME], repeatable")
        ->type_name("SPEC")
        ->group(kFaults);
    app.add_option("--fault-rate", g.faultRateText, "damage a share R (0..1) of the answers")
        ->type_name("R")
        ->group(kFaults);
    app.add_option("--faults", options.faultKinds,
                   "kinds of --fault-rate: crc drop add error silent lf prompt cut noprompt slow")
        ->type_name("K,K,...")
        ->group(kFaults);
    app.add_option("--seed", g.seedText, "seed of faults and generated values (0 or more)")->type_name("N")->group(kFaults);
    app.add_flag("--pace", options.pace, "send at the line's real speed (--baud)")->group(kFaults);
    app.add_flag("--no-delays", options.noDelays, "ignore the delays of slow answers")->group(kFaults);

    const char* kOutput = "Output";
    app.add_flag("--trace", options.trace, "every frame between driver and station, on standard error")
        ->group(kOutput);
    // Each -v raises the level by one, so -vv gives 2.
    app.add_flag("-v,--verbose", options.verbosity.level,
                 "show the driver's log: -v level 32, -vv also 8, -vvv also 0")
        ->group(kOutput);
    app.add_flag("-q,--quiet", options.verbosity.quiet, "no log lines and no summary")->group(kOutput);
}

// The options of the whole tool, checked before any command's; a command
// with a station checks its target first.
void CheckGlobalOptions(GlobalOptions& g, bool stationCommand) {
    Options& options = g.options;
    // Set from whether the flags were given at all.
    options.sim = g.sim->count() > 0;
    options.modem = g.modem->count() > 0;
    // A command with a session must name one target through ChooseStationTarget; any other command
    // goes through CheckStationTargets.
    if (stationCommand) {
        (void)ChooseStationTarget(options);
    } else {
        CheckStationTargets(options);
    }
    options.timeout = RealOption(g.timeoutText, "--timeout");
    // Written as a negated range, so a NaN, which fails both comparisons, is refused too.
    if (options.timeout && !(*options.timeout >= 0.01 && *options.timeout <= 60))
        throw UsageError("--timeout must be 0.01 to 60 seconds, not " + g.timeoutText);
    options.faultRate = RealOption(g.faultRateText, "--fault-rate");
    if (options.faultRate && !(*options.faultRate >= 0 && *options.faultRate <= 1))
        throw UsageError("--fault-rate must be 0..1, not " + g.faultRateText);
    // --faults only chooses the kinds of --fault-rate and is refused without it.
    if (!options.faultKinds.empty() && !options.faultRate) throw UsageError("--faults goes with --fault-rate");
    if (!g.seedText.empty()) {
        const auto value = ParseUnsigned(g.seedText);
        if (!value) throw UsageError("--seed must be a whole number 0 to 18446744073709551615, not " + g.seedText);
        options.seed = *value;
    }
    // The default of 9600 passes when --baud is not given.
    if (!ValidBaud(options.baud))
        throw UsageError("--baud " + FormatInt(options.baud) + ": the driver's line record holds " + BaudList());
    CheckAttach(options.attach);
    // Verbosity::Shows would let -q win silently; here the pair is refused instead.
    if (options.verbosity.quiet && options.verbosity.level > 0) throw UsageError("-q and -v exclude each other");
    // Given, even empty: a zone to check (an empty one is not UTC).
    if (g.stationTzOption->count() > 0) options.stationTz = StationTimeZone(g.stationTz);
}

// Parses the command line; an exit code when that ends the run (help,
// version, a usage error).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        // CommandLine's rewritten and reversed arguments go to CLI11 instead of argv.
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
        // A word where the command belongs that names none.
        const std::vector<std::string> rest = app.remaining();
        // Counted as an unknown command only when no command was parsed and the first word left
        // over is not an option.
        if (app.get_subcommands().empty() && !rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
            Console::Get().Err("zqvomc: unknown command " + Escape(rest.front()) +
                               " (demo, read, write, poll, scan, history, connect, disconnect, lint, ports, serve; "
                               "see zqvomc --help)");
            return kExitUsage;
        }
        // Every other parse error: the message, escaped, with exit code 64 as the footer lists for
        // usage errors.
        Console::Get().Err(std::string("zqvomc: ") + Escape(e.what()) + " (see zqvomc --help)");
        return kExitUsage;
    }
    return std::nullopt;
}

// The command given: its options checked, then run with a session or alone.
int RunCommand(const Command& command, GlobalOptions& g) {
    // Order: global options, then the command's own check, then either a command that runs alone
    // without a session or the session opened, run and closed.
    try {
        CheckGlobalOptions(g, static_cast<bool>(command.run));
        if (command.check) command.check(g.options);
        if (command.alone) return command.alone(g.options);
        Session session(g.options);
        session.Open();
        const int code = command.run(session);
        session.Close();
        return code;
    } catch (const ExitError& e) {
        // An ExitError with an empty message prints nothing and still gives its code.
        if (e.what()[0] != '\0') Console::Get().Err(std::string("zqvomc: ") + e.what());
        return e.code();
    } catch (const std::exception& e) {
        // Any other exception is a failure with exit code 1.
        Console::Get().Err(std::string("zqvomc: ") + e.what());
        return kExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The gateway has options of its own: zqvomc serve --help.
    if (argc >= 2 && std::string(argv[1]) == "serve") {
#ifdef ZQVOMC_HAVE_SERVE
        return zqvomc::serve::RunServe(argc - 1, argv + 1);
#else
        std::fprintf(stderr, "zqvomc: serve, the gateway, runs on Linux; on Windows use read, poll or history\n");
        // 64, the usage exit code the footer lists.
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
    // Lets the tool's options follow the command word, as in "zqvomc read --sim V012A1".
    app.fallthrough();
    // Exactly one command; no command or a second one is a parse error.
    app.require_subcommand(1);
    app.get_formatter()->column_width(30);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    GlobalOptions global;
    AddStationOptions(app, global);
    AddDriverOptions(app, global);
    AddSimulatorAndOutputOptions(app, global);
    // Each Add*Command registers its subcommand and returns its app and the functions RunCommand
    // calls.
    const Command commands[] = {AddDemoCommand(app),    AddReadCommand(app),    AddWriteCommand(app),
                                AddPollCommand(app),    AddScanCommand(app),    AddHistoryCommand(app),
                                AddConnectCommand(app), AddDisconnectCommand(app), AddLintCommand(app),
                                AddPortsCommand(app)};
    // Lists the commands under one help heading.
    for (const Command& command : commands) command.app->group("Commands");
    app.set_version_flag("--version", std::string("zqvomc ") + ZQVOMC_VERSION + " (OMC 2650 station driver ZQVWNOMC, "
                                      "command-line host)");

    if (const auto code = Parse(app, argc, argv)) return *code;
    // At most one command can be parsed, and the loop finds it.
    for (const Command& command : commands) {
        if (command.app->parsed()) return RunCommand(command, global);
    }
    return kExitUsage;  // CLI11 requires one command
}
