// The gateway's configuration: the site, the state folder, the stations'
// time zone, the broker, and the lines with their stations and what is
// polled on each. Read from a TOML file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqvomc::serve {

// A gate polled on its own interval.
struct PolledGate {
    std::string address;  // "V012A1", "T012", "!A012", "!H012B1", "P012V5"
    int32_t dataType = 0;
    double interval = 60;  // seconds
};

// The range a writable gate may be given (a bound left out: none).
struct WriteLimit {
    std::string address;
    std::optional<double> min;
    std::optional<double> max;
};

struct StationConfig {
    int number = 0;
    std::string password;               // empty: none
    std::vector<PolledGate> gates;       // live values, alarm scans, clock checks, history buffers
    std::vector<std::string> writable;   // addresses that .../set may write (none by default)
    std::vector<WriteLimit> writeLimits;  // the ranges some of them carry
    std::vector<std::string> historyGates;  // gates history retrievals fill (empty: every candidate)
    std::string simulator;              // demo lines: "builtin" or a station file (empty: a real station)
};

struct LineConfig {
    std::string name;
    std::string port;         // serial port name as the driver takes it; empty in modem mode
    bool modem = false;
    uint32_t baud = 9600;
    int dataBits = 8;
    std::string parity = "none";
    std::string stopBits = "1";
    int timeout = 2;          // COMM_TIMEOUT, seconds
    int ifg = 50;             // inter-frame gap, milliseconds
    int modemLinger = 30;     // modem mode: seconds a call is kept for work due that soon; else hung up
    std::string simulator;    // demo lines: the station simulator on a pseudo-terminal
    std::vector<StationConfig> stations;
    int line = 0;             // where it stands in the file
};

struct BrokerConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;     // empty: "zqvomc-<site>"
    std::string username;
    std::string password;     // never logged
    int keepalive = 30;
    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    bool tlsInsecure = false;  // skip the host name check
    std::string topicPrefix = "zqvomc";
};

// The HTTP API and web page: off unless the file has an [http] table.
struct HttpConfig {
    bool enabled = false;
    std::string listen = "127.0.0.1";
    int port = 8080;
    std::string token;        // writes need it (Authorization: Bearer); never logged
    bool writes = false;      // POST /api/gates/<gate>, for the stations' writable gates
    std::vector<std::string> hosts;    // Host names served besides the loopback ones
    std::vector<std::string> corsOrigins;  // origins whose pages may read the API (none by default)
    int maxConnections = 64;  // connections at once; more are refused with 503
};

// Retention and the store's disk ([store]).
struct StoreConfig {
    int liveDays = 30;        // live samples kept so many days; 0: for ever
    int historyDays = 400;    // history samples likewise
    int minFreeMb = 512;      // the log warns when the disk has less free
};

struct Config {
    std::string site;
    std::string state;        // the state folder
    std::string timezone;     // TZ text of the stations' clocks (zone.h); empty: the process's
    int writeTimeout = 60;    // seconds a write (MQTT or HTTP) may wait for its line
    int stopTimeout = 30;     // seconds a stop waits for a line still in a request
    BrokerConfig broker;
    HttpConfig http;
    StoreConfig store;
    std::vector<LineConfig> lines;
};

// One error in a config file: the line it stands on (0: the whole file).
struct ConfigIssue {
    int line = 0;
    std::string message;
};

// Reads and checks a config; the issues, each with its line, when it is wrong.
// `path` names the file in the issues' text only.
Config ParseConfig(const std::string& text, const std::string& path, std::vector<ConfigIssue>* issues);
Config LoadConfig(const std::string& path, std::vector<ConfigIssue>* issues);

// The initialisation file text of one line's driver instance.
std::string InitFileText(const LineConfig& line);

// The gates that history retrievals of a station may fill.
std::vector<std::pair<std::string, int32_t>> HistoryCandidates(int station);
// The gates that an alarm scan of a station may fill.
std::vector<std::string> AlarmCandidates(int station);

}  // namespace zqvomc::serve
