// cpp-httplib in front of the API: bounded requests and connections (see
// http_guard.h), the Host header checked, JSON errors, and only the page's
// own files.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "http.h"
#include "http_guard.h"

namespace zqvomc::serve {

struct HttpServer::Impl {
    explicit Impl(const ConnectionLimits& limits) : server(limits) {}
    GuardedServer server;
    std::thread thread;
};

namespace {

void Send(httplib::Response& res, const HttpReply& reply, bool api) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_header("X-Content-Type-Options", "nosniff");
    if (api) res.set_header("Cache-Control", "no-store");
    res.set_content(reply.body, reply.type.c_str());
}

// The raw query string of a request target ("/api/history?gate=..."):
// parsed by the API's own bounded parser.
std::string_view RawQuery(const httplib::Request& req) {
    const std::string_view target = req.target;
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

namespace {

ConnectionLimits LimitsOf(const HttpConfig& config) {
    ConnectionLimits limits;
    // A worker per connection allowed: a slow or silent client holds its
    // own worker only, and one beyond the bound is told so at once.
    limits.workers = config.maxConnections;
    limits.maxConnections = config.maxConnections;
    return limits;
}

// CORS headers only for an origin the config names.
void AllowOrigin(const HttpConfig& config, const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (!CorsAllowed(origin, config)) return;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
}

}  // namespace

HttpServer::HttpServer(const HttpConfig& config, Api& api)
    : impl_(std::make_unique<Impl>(LimitsOf(config))), config_(config), api_(api) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Bind() {
    GuardedServer& s = impl_->server;
    s.set_payload_max_length(kMaxBodyLength);
    // A page of another site that reached the loopback through DNS
    // rebinding names its own host: refused before any handler runs.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!HostAllowed(req.get_header_value("Host"), config_)) {
            Send(res, ErrorReply(421, "this server does not serve that host name (see hosts in [http])"), true);
            return httplib::Server::HandlerResponse::Handled;
        }
        AllowOrigin(config_, req, res);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/stations", [this](const httplib::Request&, httplib::Response& res) { Send(res, api_.Stations(), true); });
    s.Get("/api/gates", [this](const httplib::Request&, httplib::Response& res) { Send(res, api_.Gates(), true); });
    s.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        Send(res, api_.History(RawQuery(req)), true);
    });
    s.Post(R"(/api/gates/([^/]{1,64}))", [this](const httplib::Request& req, httplib::Response& res) {
        Send(res, api_.Write(req.matches[1].str(), req.get_header_value("Authorization"), req.body), true);
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) { Send(res, api_.Metrics(), true); });
    s.Get(R"(/[A-Za-z0-9._/-]{0,100})", [this](const httplib::Request& req, httplib::Response& res) {
        HttpReply reply = api_.Asset(req.path);
        if (reply.status == 200) {
            reply.headers.emplace_back("Content-Security-Policy",
                                       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                       "frame-ancestors 'none'");
            reply.headers.emplace_back("X-Frame-Options", "DENY");
        }
        Send(res, reply, false);
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* what = res.status == 404   ? "not found"
                           : res.status == 413 ? "request too large"
                           : res.status == 414 ? "request target too long"
                           : res.status == 405 ? "method not allowed"
                                               : "bad request";
        Send(res, ErrorReply(res.status, what), true);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Send(res, ErrorReply(500, "internal error"), true);
    });
    port_ = config_.port;
    std::string error;
    if (!s.BindExclusive(config_.listen, config_.port, &error)) throw std::runtime_error(error);
}

void HttpServer::Start() {
    GuardedServer& s = impl_->server;
    impl_->thread = std::thread([&s] { s.listen_after_bind(); });
    // Running before Start returns, so that an early Stop ends it.
    for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void HttpServer::Stop() {
    if (!impl_) return;
    impl_->server.Shutdown();
    api_.Stop();  // writes still waiting for their line give up
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zqvomc::serve
