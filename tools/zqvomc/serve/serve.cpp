// zqvomc serve: loads the driver once per line, polls the stations, keeps
// the local store and publishes to the broker until SIGTERM or Ctrl-C.
#include "serve.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <optional>
#include <thread>

#include "command_support.h"
#include "config.h"
#include "console.h"
#include "driver_loader.h"
#include "errors.h"
#include "housekeeping.h"
#include "http.h"
#include "line.h"
#include "log.h"
#include "local_broker.h"
#include "mqtt.h"
#include "omcsim.h"
#include "runner.h"
#include "status.h"
#include "store.h"
#include "safe_file.h"
#include "state_folder.h"
#include "text.h"
#include "zqvmmsim.h"

namespace zqvomc::serve {

namespace {

namespace fs = std::filesystem;

void Say(const std::string& text) { LogLine(text); }

constexpr char kDemoConfig[] = R"(# The demo site of zqvomc serve: two lines of simulated stations.
site = "demo"
timezone = "UTC"

[broker]
host = "127.0.0.1"
port = @PORT@

# The web page and the API (loopback only; writes need writes = true and a token).
[http]
port = @HTTP@

# A serial line: the station simulator on a pseudo-terminal.
[[line]]
name = "north"
simulator = "builtin"
timeout = 2

  [[line.station]]
  number = 12
  password = "OMC26"
  values = ["A1", "A2", "A3"]
  value_interval = 5
  alarm_interval = 15
  clock_interval = 60
  history = [1, 3]
  history_interval = 30
  gates = [{ address = "P012V5", interval = 30 }]
  writable = ["C012A3H", "P012V105"]

# A modem line: the simulated modem manager with two stations.
[[line]]
name = "south"
modem = true

  [[line.station]]
  number = 20
  password = "OMC26"
  simulator = "builtin"
  values = ["A1", "A2"]
  value_interval = 10
  history = [2]
  history_interval = 60

  [[line.station]]
  number = 21
  password = "OMC26"
  simulator = "builtin"
  values = ["A1"]
  value_interval = 10
  alarm_interval = 30
)";

volatile sig_atomic_t gTimeUp = 0;

// Waits for SIGINT, SIGTERM or SIGHUP, or for --run-for's time; returns
// the signal (SIGALRM when the time was up).
int WaitForTheEnd(double runFor, const sigset_t& signals) {
    if (runFor > 0) {
        std::thread([runFor] {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(runFor * 1000)));
            gTimeUp = 1;
            ::kill(::getpid(), SIGALRM);
        }).detach();
    }
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

// The command line of serve.
struct ServeArgs {
    std::string configPath;
    std::string checkPath;
    std::string state;
    std::string driver;
    std::string broker;
    bool demo = false;
    int verbose = 0;
    double runFor = 0;
};

// Parses the command line; an exit code when that ends the run.
std::optional<int> ParseServeArgs(int argc, char** argv, ServeArgs& args) {
    CLI::App app{"zqvomc serve: polls the stations through the driver, keeps a local store (SQLite) and publishes\n"
                 "to an MQTT broker. Stops cleanly on SIGTERM or Ctrl-C.",
                 "zqvomc serve"};
    app.add_option("--config", args.configPath, "the site's config file (TOML)")->type_name("FILE");
    app.add_option("--check-config", args.checkPath, "check a config file, name the line of each error, and exit")
        ->type_name("FILE");
    app.add_option("--state", args.state, "the state folder (default: the config's state, else the current folder)")
        ->type_name("DIR");
    app.add_flag("--demo", args.demo, "a simulated site: the station simulator and a broker of its own (unless --broker)");
    app.add_option("--broker", args.broker, "with --demo: use this broker instead of starting one")->type_name("HOST:PORT");
    app.add_option("--driver", args.driver, "the driver library (default: ZQVWNOMC.so beside zqvomc)")->type_name("FILE");
    app.add_flag("-v,--verbose", args.verbose, "the driver's log: -v level 32, -vv also 8, -vvv also 0");
    app.add_option("--run-for", args.runFor, "stop after this many seconds (tests, demonstrations)")->type_name("SECONDS");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return std::nullopt;
}

// --check-config FILE: each issue with its line, or a one-line summary.
int CheckConfigFile(const std::string& checkPath) {
    std::vector<ConfigIssue> issues;
    const Config config = LoadConfig(checkPath, &issues);
    for (const ConfigIssue& i : issues)
        std::fprintf(stderr, "%s:%s %s\n", checkPath.c_str(), i.line > 0 ? (FormatInt(i.line) + ":").c_str() : "",
                     i.message.c_str());
    if (!issues.empty()) return kExitUsage;
    std::size_t stations = 0;
    for (const LineConfig& l : config.lines) stations += l.stations.size();
    std::printf("%s: ok, site %s, %s, %s\n", checkPath.c_str(), config.site.c_str(),
                Plural(config.lines.size(), "line", "lines").c_str(), Plural(stations, "station", "stations").c_str());
    return kExitOk;
}

// --demo: a state folder (a temporary one unless given), a broker of its
// own unless --broker, and the demo site's config written there.
void PrepareDemo(ServeArgs& args, std::unique_ptr<LocalBroker>& demoBroker, DemoFolder& folder) {
    if (!args.configPath.empty()) throw UsageError("--demo brings its own config; leave out --config");
    if (args.state.empty()) {
        char pattern[] = "/tmp/zqvomc-demo-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw FailedError("cannot make a folder for the demo");
        args.state = pattern;
        folder.path = pattern;
    }
    fs::create_directories(args.state);
    std::string port;
    std::string host = "127.0.0.1";
    if (args.broker.empty()) {
        demoBroker = std::make_unique<LocalBroker>();
        demoBroker->Start(args.state);
        port = FormatInt(demoBroker->port());
    } else {
        const auto colon = args.broker.rfind(':');
        if (colon == std::string::npos) throw UsageError("--broker HOST:PORT");
        host = args.broker.substr(0, colon);
        port = args.broker.substr(colon + 1);
    }
    std::string text = kDemoConfig;
    text.replace(text.find("@PORT@"), 6, port);
    text.replace(text.find("@HTTP@"), 6, FormatInt(FreeLoopbackPort()));
    text.replace(text.find("host = \"127.0.0.1\""), 18, "host = \"" + host + "\"");
    args.configPath = args.state + "/demo.toml";
    WriteFileSafely(args.configPath, text, "demo config");
    Say("demo site: config " + args.configPath + ", broker " + host + ":" + port);
    Say("watch it:  mosquitto_sub -h " + host + " -p " + port + " -t 'zqvomc/#' -v");
    Say("write:     mosquitto_pub -h " + host + " -p " + port + " -t zqvomc/demo/012/C012A3H/set -m 20");
}

// The site's config; nullopt (its issues said) when it has any.
std::optional<Config> LoadSiteConfig(const std::string& configPath) {
    std::vector<ConfigIssue> issues;
    Config config = LoadConfig(configPath, &issues);
    if (!issues.empty()) {
        for (const ConfigIssue& i : issues)
            Console::Get().Err(configPath + ":" + (i.line > 0 ? FormatInt(i.line) + ":" : "") + " " + i.message);
        return std::nullopt;
    }
    // One number names one station in the site's topics.
    std::set<int> numbers;
    for (const LineConfig& l : config.lines) {
        for (const StationConfig& s : l.stations) {
            if (!numbers.insert(s.number).second)
                throw UsageError(configPath + ": station " + FormatInt(s.number) +
                                 " stands on two lines; its topics would mix (run two serve processes)");
        }
    }
    return config;
}

// The signals that end serve, taken by sigwait, not by the worker threads.
sigset_t BlockEndingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// The simulated stations of the demo and the tests: on a pseudo-terminal
// for a line with a simulator, behind the simulated modem manager for a
// station with one.
struct SimulatedSite {
    std::vector<std::unique_ptr<omcsim::LineRunner>> runners;
    std::vector<std::shared_ptr<omcsim::Station>> stations;
    std::vector<std::string> ports;  // the port each line's driver opens
    bool modem = false;

    void Stop() {
        for (auto& r : runners) r->Stop();
        if (modem) ZqvmmSim_Reset();
    }
};

// A station file is read within a bound, as the tool's own --station-file.
constexpr std::size_t kStationFileMax = 4 * 1024 * 1024;

std::shared_ptr<omcsim::Station> SimulatedStation(const std::string& which) {
    std::string text = omcsim::DefaultStationText();
    if (which != "builtin") {
        text = ReadBoundedFile(which, kStationFileMax, "station file");
    }
    return std::make_shared<omcsim::Station>(omcsim::ParseStationConfig(text, std::time(nullptr)));
}

void StartSimulators(const Config& config, SimulatedSite& site) {
    site.ports.resize(config.lines.size());
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        const LineConfig& l = config.lines[i];
        site.ports[i] = l.port;
        if (!l.simulator.empty()) {
            auto s = SimulatedStation(l.simulator);
            site.runners.push_back(omcsim::LineRunner::OpenPty(s, omcsim::LineRunner::Options{}));
            site.runners.back()->Start();
            site.ports[i] = site.runners.back()->SlavePath().substr(5);
            site.stations.push_back(s);
        }
        for (const StationConfig& sc : l.stations) {
            if (sc.simulator.empty()) continue;
            if (!site.modem) ZqvmmSim_Reset();
            site.modem = true;
            auto s = SimulatedStation(sc.simulator);
            if (ZqvmmSim_AttachStation(static_cast<uint16_t>(sc.number), s.get()) != 0)
                throw FailedError("cannot attach a simulated station to number " + FormatInt(sc.number));
            site.stations.push_back(s);
        }
    }
}

// Record times are converted in the stations' zone and are part of a
// record's identity: a store filled in one zone is not read on in another,
// where every buffer would be stored again under shifted times.
void CheckStoreZone(Store& store, const Config& config, const std::string& state) {
    const char* process = std::getenv("TZ");
    const std::string zone = !config.timezone.empty() ? config.timezone
                             : process != nullptr   ? std::string("process TZ=") + process
                                                    : std::string("the system's zone");
    const std::string was = store.AdoptTimeZone(zone);
    if (was.empty()) return;
    throw UsageError("the store " + state + "/zqvomc.db holds records whose times were converted in " + was +
                     ", and the config now says " + zone +
                     ": every record would move in time and the stations' buffers be stored again. Set timezone back "
                     "(to \"" + was + "\"), or move zqvomc.db away to start a new store in the new zone");
}

// What Serve started, ended on every way out (a start that fails at any
// step too) in an order that leaves nothing calling into what is gone: the
// web side, then the broker's commands, then the lines, then the publisher.
//
// A line in a long retrieval (minutes on a slow line) is waited for
// `stopTimeout` seconds at most, well within a service manager's stop
// time-out: then the process ends at once, as if killed, which loses nothing
// (what the retrieval read is not committed, and the next start reads it
// again), after the broker was told it is offline.
struct RunningSite {
    Publisher& publisher;
    std::vector<std::unique_ptr<Line>>& lines;
    std::unique_ptr<HttpServer>& http;
    int stopTimeout;

    ~RunningSite() {
        if (http) http->Stop();  // a write in progress still has its line
        publisher.StopCommands();
        for (auto& line : lines) line->Stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stopTimeout);
        std::vector<std::string> busy;
        for (auto& line : lines) {
            if (!line->JoinBy(deadline)) busy.push_back(line->name());
        }
        publisher.Stop(3000);
        if (busy.empty()) return;
        for (const std::string& name : busy)
            Say("line " + name + " is still in a request after " + FormatInt(stopTimeout) +
                " s; ending without it (the next start reads again what it had not stored)");
        std::fflush(nullptr);
        std::_Exit(kExitOk);
    }
};

// The site run until a signal (or --run-for): lines, publisher, web side.
void RunSite(const Config& config, const ServeArgs& args, const std::string& state, const SimulatedSite& site,
             const sigset_t& signals, Store& store, const DriverLibrary& library, uint32_t contextSize) {
    Status status;
    Publisher publisher(config, store, status);
    std::vector<std::unique_ptr<Line>> lines;
    auto enqueue = [&lines](const Command& c) {
        for (auto& line : lines) {
            if (line->Serves(c.station)) line->Enqueue(c);
        }
    };
    // The port first: one in use ends the start before anything runs.
    std::unique_ptr<Api> api;
    std::unique_ptr<HttpServer> http;
    if (config.http.enabled) {
        api = std::make_unique<Api>(config, status, store, enqueue, config.writeTimeout * 1000);
        http = std::make_unique<HttpServer>(config.http, *api);
        try {
            http->Bind();
        } catch (const std::runtime_error& e) {
            throw FailedError(e.what());
        }
    }
    const RunningSite running{publisher, lines, http, config.stopTimeout};
    // Ended before the lines (declared after them): a prune stops between two transactions.
    Housekeeper housekeeper(config.store, fs::current_path().string(), store, status);  // the state folder
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        const uint8_t zqv = static_cast<uint8_t>(i + 1);
        char name[32];
        std::snprintf(name, sizeof name, "zqvOMC%.2d.int", static_cast<int>(zqv));
        WriteFileSafely(state + "/" + name, InitFileText(config.lines[i]), "initialisation file");
        KeepPrivate(state + "/" + name);
        lines.push_back(std::make_unique<Line>(config.lines[i], zqv, library, contextSize, store, &publisher,
                                               status, args.verbose));
        // The driver first reads out whatever the line still sends (a
        // station in the middle of an answer to a process that was killed).
        if (!config.lines[i].modem)
            Say("line " + config.lines[i].name + ": opening " + site.ports[i] + " (reading out what the line still sends)");
        const std::string error = lines.back()->Load(site.ports[i]);
        if (!error.empty()) throw FailedError("line " + config.lines[i].name + ": " + error);
    }
    publisher.SetCommandHandler(enqueue);
    publisher.Start();
    for (auto& line : lines) line->Start();
    housekeeper.Start();
    if (http) {
        http->Start();
        Say("web page and API on http://" + config.http.listen + ":" + FormatInt(config.http.port) + "/" +
            (config.http.writes ? " (writes on, with the token)" : ""));
    }
    std::size_t stationCount = 0;
    for (const LineConfig& l : config.lines) stationCount += l.stations.size();
    Say("serving site " + config.site + ": " + Plural(lines.size(), "line", "lines") + ", " +
        Plural(stationCount, "station", "stations") + "; state " + state);

    const int received = WaitForTheEnd(args.runFor, signals);
    Say(received == SIGALRM ? std::string("time is up; stopping") : std::string("stopping"));
}

// The site served: a driver instance a line, the publisher and the web
// page, until a signal (or --run-for) ends it. The driver reads its
// initialisation file from the current folder at load: the files are
// written, then the instances loaded, one after the other. Returns the
// history records the broker has not taken.
int Serve(const Config& config, const ServeArgs& args, const std::string& state, const SimulatedSite& site,
          const sigset_t& signals) {
    // The store's files were made private before (MakeStatePrivate) and new
    // ones are under umask 077: once SQLite holds the database, this process
    // must not open and close it again, which would drop SQLite's locks and
    // let another program reset the write-ahead log under it.
    Store store(state + "/zqvomc.db");
    CheckStoreZone(store, config, state);
    const std::string driver = args.driver.empty() ? DefaultDriverPath() : args.driver;
    DriverLibrary library(driver);
    if (!library.ok()) throw FailedError("cannot load the driver: " + library.error());
    DriverInfo info{};
    if (library.Identify(&info) != ZQV_OK || info.contextSize == 0)
        throw FailedError("the driver " + driver + " refused to identify itself");
    InstallHostHooks();
    fs::current_path(state);
    RunSite(config, args, state, site, signals, store, library, info.contextSize);
    return static_cast<int>(store.UnsentCount());
}

}  // namespace

int RunServe(int argc, char** argv) {
    ServeArgs args;
    if (const auto code = ParseServeArgs(argc, argv, args)) return *code;
    if (!args.checkPath.empty()) return CheckConfigFile(args.checkPath);

    // Whatever the caller's umask: the state folder holds passwords.
    ::umask(077);
    // From here on SIGTERM, SIGINT and SIGHUP are waited for, so that every
    // way out (but SIGKILL) cleans up.
    const sigset_t signals = BlockEndingSignals();
    DemoFolder demoFolder;  // removed after the demo's broker has stopped
    std::unique_ptr<LocalBroker> demoBroker;
    try {
        if (args.demo) {
            PrepareDemo(args, demoBroker, demoFolder);
        } else if (args.configPath.empty()) {
            throw UsageError("zqvomc serve needs --config FILE (or --demo, or --check-config FILE)");
        }
        const std::string configPath = fs::absolute(args.configPath).string();
        const std::optional<Config> config = LoadSiteConfig(configPath);
        if (!config) return kExitUsage;
        std::string state = args.state.empty() ? (config->state.empty() ? "." : config->state) : args.state;
        fs::create_directories(state);
        state = fs::absolute(state).lexically_normal().string();
        MakeStatePrivate(state);
        const int lockFd = LockStateFolder(state);
        if (!config->timezone.empty()) {
            // The driver converts station times in the process's zone.
            ::setenv("TZ", config->timezone.c_str(), 1);
            ::tzset();
        }
        SimulatedSite site;
        StartSimulators(*config, site);
        const int unsent = Serve(*config, args, state, site, signals);
        site.Stop();
        Say("stopped; " + FormatInt(unsent) + " history records wait for the broker");
        ::close(lockFd);
        return kExitOk;
    } catch (const ExitError& e) {
        LogLine(e.what());
        return e.code();
    } catch (const std::exception& e) {
        LogLine(e.what());
        return kExitFailed;
    }
}

}  // namespace zqvomc::serve
