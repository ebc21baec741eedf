/*
 * Guards the HTTP server. HostAllowed normalises a Host header through HostName and accepts
 * loopback names, the listening address or configured hosts. GuardedServer installs a
 * ConnectionPool as the library's task queue; the pool either hands a connection to a worker or,
 * when it is full, runs it inline with the thread-local tRefuse set. process_and_close_socket
 * reads that flag: a refused socket gets kBusy and is closed, and an accepted one is served
 * through a DeadlineStream whose waits end at per-request deadlines or when Shutdown sets
 * stopping_. Shutdown sets stopping_ before stop() so that streams still inside a wait give up.
 */
#include "http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "text.h"
#include "write_policy.h"

namespace zqvomc::serve {

namespace {

// "name", "name:8080", "[::1]:8080" -> the name, lower case, no trailing dot.
std::string HostName(std::string_view host) {
    // A bracketed IPv6 literal keeps what lies between the brackets. Otherwise a single colon
    // splits off the port, and a bare IPv6 address with several colons is left whole. For
    // "[::1]:8080", ']' is at 4 and substr(1, 3) keeps "::1"; "Example.COM.:80" gives
    // "example.com".
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        name = name.substr(1, name.find(']') == std::string_view::npos ? name.size() : name.find(']') - 1);
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos && name.rfind(':') == colon) {
        name = name.substr(0, colon);
    }
    std::string out;
    for (const char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool Loopback(const std::string& name) {
    if (name == "localhost" || name == "ip6-localhost" || name == "::1") return true;
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
    in_addr v4{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Connections served at once by as many workers; a connection beyond the
// bound is answered 503 on the accepting thread, without reading it.
thread_local bool tRefuse = false;

// Counts a connection against bound_ from enqueue until its worker finishes it, so queued and
// running connections share one bound. With 64 allowed, the 65th runs on the accepting thread with
// tRefuse set.
class ConnectionPool : public httplib::TaskQueue {
public:
    ConnectionPool(int workers, int bound) : bound_(bound) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After shutdown, every new connection also takes the refusal path below.
            if (inFlight_ < bound_ && !shutdown_) {
                ++inFlight_;
                jobs_.push_back(std::move(fn));
                wake_.notify_one();
                return;
            }
        }
        // fn runs synchronously on this thread, so process_and_close_socket sees the thread-local
        // flag. Clearing it afterwards keeps the next connection from being refused.
        tRefuse = true;
        fn();
        tRefuse = false;
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    // Returns only when shutdown is set and the queue is empty, so jobs queued before shutdown
    // still run. inFlight_ drops only after the job returns, so the slot stays taken while the
    // connection is served.
    void Work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
        }
    }

    const int bound_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    int inFlight_ = 0;
    bool shutdown_ = false;
};

// A connection's socket read and written within deadlines, giving up as
// soon as the server stops.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int sock, const std::atomic<bool>& stopping, int responseMs)
        : sock_(sock), stopping_(stopping), responseMs_(responseMs) {}

    // Called before each request. The read deadline is an absolute SteadyMs time. The write
    // deadline is cleared so that WriteUntil starts a new responseMs window at the first write
    // check of this request's answer.
    void StartRequest(int64_t readUntil) {
        readUntil_ = readUntil;
        writeUntil_ = 0;
    }
    // Waits for `events` until `until` (SteadyMs) or the server's stop.
    bool Wait(short events, int64_t until) const {
        for (;;) {
            const int64_t left = until - SteadyMs();
            if (left <= 0 || stopping_) return false;
            pollfd p{sock_, events, 0};
            // Polls in slices of at most 100 ms so that a stop is noticed within that time. A
            // slice that times out, or EINTR, loops to recompute what is left; any other poll
            // error ends the wait.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
    bool is_readable() const override { return Wait(POLLIN, readUntil_); }
    bool is_writable() const override { return Wait(POLLOUT, WriteUntil()); }
    ssize_t read(char* ptr, size_t size) override {
        for (;;) {
            if (!is_readable()) return -1;
            // recv is non-blocking after a successful wait. EAGAIN or EINTR waits again against
            // the same deadline, while 0 (peer closed) or any other error is returned as is.
            const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        }
    }
    // All of it or an error: cpp-httplib writes some texts in one call.
    ssize_t write(const char* ptr, size_t size) override {
        // Loops over partial sends under one write deadline. MSG_NOSIGNAL keeps a closed peer from
        // raising SIGPIPE, so the send fails and the call returns -1.
        size_t done = 0;
        while (done < size) {
            if (!is_writable()) return -1;
            const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            if (n > 0) done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // Set lazily on the first writability check after StartRequest. It is mutable because
    // is_writable is const.
    int64_t WriteUntil() const {
        if (writeUntil_ == 0) writeUntil_ = SteadyMs() + responseMs_;
        return writeUntil_;
    }
    // When the lookup fails, ip and port keep the caller's values. A family other than IPv4 or
    // IPv6 yields an empty ip and an unchanged port.
    void Address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        if ((peer ? ::getpeername(sock_, sa, &length) : ::getsockname(sock_, sa, &length)) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int sock_;
    const std::atomic<bool>& stopping_;
    int responseMs_;
    int64_t readUntil_ = 0;
    mutable int64_t writeUntil_ = 0;
};

// The whole refusal reply, sent in one non-blocking call; sizeof - 1 leaves out the terminating
// NUL.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 52\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n{\"error\": \"too many connections; try again shortly\"}";

}  // namespace

bool HostAllowed(std::string_view host, const HttpConfig& config) {
    if (host.empty()) return true;
    const std::string name = HostName(host);
    if (Loopback(name)) return true;
    if (config.listen != "0.0.0.0" && config.listen != "::" && name == HostName(config.listen)) return true;
    return std::any_of(config.hosts.begin(), config.hosts.end(),
                       [&](const std::string& h) { return HostName(h) == name; });
}

// An exact, case-sensitive match of the Origin text against the list; an absent Origin is never
// allowed.
bool CorsAllowed(std::string_view origin, const HttpConfig& config) {
    return !origin.empty() && std::find(config.corsOrigins.begin(), config.corsOrigins.end(), origin) !=
                                  config.corsOrigins.end();
}

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
    // The library calls this factory for its task queue. The lambda captures limits by value
    // rather than reading limits_.
    new_task_queue = [limits] { return new ConnectionPool(limits.workers, limits.maxConnections); };
    // SO_REUSEADDR only: a port another process listens on is an error.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

bool GuardedServer::BindExclusive(const std::string& host, int port, std::string* error) {
    // Cleared first so that a failure which sets no errno gets the generic message rather than a
    // stale code.
    errno = 0;
    if (!bind_to_port(host, port)) {
        const int e = errno;
        *error = "cannot listen on " + host + ":" + FormatInt(port) + ": " +
                 (e == EADDRINUSE ? std::string("the port is in use (another program, or another zqvomc serve, "
                                                "listens on it)")
                  : e != 0        ? std::string(std::strerror(e))
                                  : std::string("the address cannot be bound"));
        return false;
    }
    // A longer queue of connections waiting to be accepted than the
    // library's own; a second listen() on a listening socket sets it.
    ::listen(svr_sock_, 128);
    return true;
}

void GuardedServer::Shutdown() {
    // Set before stop() so that every DeadlineStream still waiting sees it within one 100 ms poll
    // slice and gives up.
    stopping_ = true;
    stop();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    // Set by ConnectionPool::enqueue on this same thread when the pool was full or shut down.
    if (tRefuse) {
        // Over the bound: a short answer that fits the socket's buffer, never waited for.
        [[maybe_unused]] const ssize_t sent = ::send(sock, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }
    DeadlineStream stream(sock, stopping_, limits_.responseMs);
    for (int n = 0; n < limits_.requestsPerConnection && !stopping_; ++n) {
        // A kept-alive connection that stays idle is closed.
        if (n > 0 && !stream.Wait(POLLIN, SteadyMs() + limits_.idleMs)) break;
        // Each request gets fresh deadlines. For n > 0, requestMs counts from the moment its first
        // byte became readable.
        stream.StartRequest(SteadyMs() + limits_.requestMs);
        bool closed = false;
        // True on the last request this connection may make, so that request is answered as the
        // connection's final one. With 100 allowed, n = 99 is last.
        const bool last = n + 1 == limits_.requestsPerConnection;
        // The loop ends on a failed request, or on one after which the library marked the
        // connection closed.
        if (!process_request(stream, last, closed, [](httplib::Request&) {}) || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace zqvomc::serve
