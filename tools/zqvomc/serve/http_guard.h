// What stands between the network and the API: the Host header checked (a
// page of another site reaching the loopback through DNS rebinding is
// refused), and cpp-httplib's connections run so that slow, silent or many
// clients cannot hold every worker: a request must arrive within a bound, an
// idle kept-alive connection is closed soon, connections beyond a bound are
// refused with 503 at once, and Stop ends every connection promptly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"

namespace zqvomc::serve {

// True when a request's Host header (with or without its port) names this
// server: a loopback name or address, the listening address, or one of the
// configured hosts. A request without one (HTTP/1.0) passes.
bool HostAllowed(std::string_view host, const HttpConfig& config);
// True when a page of `origin` may read the API (the config's cors_origins;
// none by default).
bool CorsAllowed(std::string_view origin, const HttpConfig& config);

struct ConnectionLimits {
    int workers = 16;              // connections served at once
    int maxConnections = 64;       // served and waiting for a worker; more get 503
    int requestMs = 10000;         // a request's line, headers and body, from its first byte
    int responseMs = 10000;        // an answer, written
    int idleMs = 2000;             // a kept-alive connection's wait for its next request
    int requestsPerConnection = 100;
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(const ConnectionLimits& limits);
    // Binds `host:port` for this process alone (no SO_REUSEPORT); false and
    // why when it cannot.
    bool BindExclusive(const std::string& host, int port, std::string* error);
    // Ends the listener and every connection (waits, reads and writes give
    // up within a fraction of a second).
    void Shutdown();
    bool stopping() const { return stopping_; }

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zqvomc::serve
