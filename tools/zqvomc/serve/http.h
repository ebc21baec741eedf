// The gateway's HTTP side: a JSON API over the in-memory status and the
// store, Prometheus metrics, and the web page (its files are built into the
// program).
//
//   GET  /api/stations              lines, stations: last contact, result, line statistics
//   GET  /api/gates                 gates: current value, time, quality; history counts
//   GET  /api/history?gate=&from=&to=[&limit=&cursor=&format=csv|json&source=history|live]
//   POST /api/gates/<gate>          write (writes = true, a writable gate, the token)
//   GET  /metrics                   Prometheus text
//   GET  /, /<file>                 the page and its files; nothing else
//
// Parsing and the handlers are plain functions of their inputs (Api), so
// that tests and the fuzzer reach them without a network; HttpServer puts
// them behind cpp-httplib.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "mqtt.h"
#include "status.h"
#include "store.h"

namespace zqvomc::serve {

// Bounds of what a request may ask.
constexpr std::size_t kMaxQueryLength = 2048;     // the query string of /api/history
constexpr std::size_t kMaxBodyLength = 4096;      // a POST body
constexpr std::size_t kMaxValueLength = 1024;     // the value of a write
constexpr int kDefaultPageLimit = 1000;
constexpr int kMaxPageLimit = 10000;
constexpr int64_t kMaxRangeSeconds = 400LL * 86400;  // one page's from..to
constexpr int64_t kDefaultRangeSeconds = 7LL * 86400;
constexpr int64_t kMaxCursorSkip = 100000;  // samples of one second already given
constexpr int kMaxWaitingWrites = 4;        // writes waiting for their lines at once

struct HttpReply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HistoryQuery {
    std::string gate;
    Source source = Source::kHistory;
    int64_t from = 0;  // seconds since 1970, both ends included
    int64_t to = 0;
    int limit = kDefaultPageLimit;
    int64_t skip = 0;  // samples at `from` that earlier pages returned (from the cursor)
    bool csv = false;
};

// A time: seconds since 1970, or RFC 3339 ("2026-12-12T10:00:00Z",
// "...+01:00", fractions ignored). False when it is neither or out of range.
bool ParseTime(std::string_view text, int64_t* out);
// A gate address as the API accepts it: 2..16 letters, digits, '!' or '$'.
bool ValidGateAddress(std::string_view address);
// The station a gate address names (its first three digits), -1: none.
int StationOfAddress(std::string_view address);
// Splits and percent-decodes a query string; false (and why) on a bad or
// oversized one. Keys seen twice are an error.
bool ParseQueryString(std::string_view query, std::vector<std::pair<std::string, std::string>>* out,
                      std::string* error);
// The query of /api/history; `now` fills the defaults (to = now, from = to - 7 days).
bool ParseHistoryQuery(std::string_view query, int64_t now, HistoryQuery* out, std::string* error);

// {"error": "..."} with the status.
HttpReply ErrorReply(int status, const std::string& message);

// One file of the page, built into the program.
struct WebAsset {
    const char* path;  // "/index.html"
    const char* type;
    const unsigned char* data;
    std::size_t size;
};
// The file a request path names ("/" is "/index.html"); nullptr for any
// other path.
const WebAsset* FindWebAsset(std::string_view path);

class Api {
public:
    using Enqueue = std::function<void(const Command&)>;
    // `writeTimeoutMs`: how long a write waits for its line.
    Api(const Config& config, Status& status, Store& store, Enqueue enqueue, int writeTimeoutMs = 60000);

    HttpReply Stations() const;
    HttpReply Gates() const;
    HttpReply History(std::string_view query) const;
    HttpReply Write(std::string_view gate, std::string_view authorization, std::string_view body) const;
    HttpReply Metrics() const;
    HttpReply Asset(std::string_view path) const;
    // Writes waiting for their line give up (serve is stopping).
    void Stop() { stopping_ = true; }

private:
    bool Reachable(const StationState& station) const;
    // Hands a checked write to its line and waits for the result, within
    // the write's time.
    HttpReply RunWrite(int station, const std::string& address, const std::string& text) const;

    // The store's history counts per gate, counted again only when the
    // lines stored new history (counting reads every sample).
    std::vector<std::pair<std::string, int64_t>> HistoryGates() const;

    const Config& config_;
    Status& status_;
    Store& store_;
    Enqueue enqueue_;
    int writeTimeoutMs_;
    mutable std::atomic<int> waitingWrites_{0};
    std::atomic<bool> stopping_{false};
};

// cpp-httplib in front of an Api, on its own threads.
class HttpServer {
public:
    HttpServer(const HttpConfig& config, Api& api);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the configured address and port, for this process alone.
    // Throws std::runtime_error, naming them, when it cannot.
    void Bind();
    // Serves in the background (after Bind).
    void Start();
    void Stop();
    int port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const HttpConfig& config_;
    Api& api_;
    int port_ = 0;
};

}  // namespace zqvomc::serve
