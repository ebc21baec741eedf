// The gateway's process-level tests share these: a child process with its
// output in a file, Debian's mosquitto on a free loopback port, a persistent
// QoS 1 subscriber, and queries on the store of a serve process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_support.h"
#include "local_broker.h"

namespace zqvgateway {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zqvomc::serve::FreeLoopbackPort;
using zqvomc::serve::LoopbackPortAnswers;

// Reads the whole file as raw bytes, so a test can search a child's log after it has been written
// to; a file that cannot be opened reads as an empty string.
inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A child process whose output goes to a file.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& args, const fs::path& log, const std::string& cwd = "") { Start(args, log, cwd); }
    ~Process() { Kill(SIGKILL); }
    // The child keeps the parent's environment except that TZ is set to UTC; exit code 126 means
    // the working folder could not be entered and 127 means exec failed, and the parent sees
    // either one through Wait or Kill.
    void Start(const std::vector<std::string>& args, const fs::path& log, const std::string& cwd = "") {
        log_ = log;
        pid_ = fork();
        if (pid_ == 0) {
            // Output is appended, so a process restarted on the same log, such as the broker after
            // Stop, keeps the earlier run's lines ahead of the new ones.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            setenv("TZ", "UTC", 1);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execvp looks up argv[0] on PATH, so args must hold at least the program name.
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    // Sends `signal` and reaps the process; its exit code (-1: killed by a signal).
    int Kill(int signal, double seconds = 30) {
        // With no child, or once it has been reaped, this returns the last exit code again, so the
        // destructor's SIGKILL after an earlier Kill or Wait does nothing.
        if (pid_ <= 0) return status_;
        kill(pid_, signal);
        return Wait(seconds);
    }
    int Wait(double seconds) {
        if (pid_ <= 0) return status_;
        int status = 0;
        // Polls without blocking for up to `seconds`; a child still running then is killed and
        // waited for, so this always reaps it, and the result is -1 in that case.
        const bool done = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string Log() const { return ReadFile(log_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    fs::path log_;
};

// mosquitto started as root drops to its own user, which may not read the
// test's private folder: it stays the user who runs the test.
inline std::string BrokerUser() {
    const passwd* pw = getpwuid(getuid());
    return std::string("user ") + (pw != nullptr ? pw->pw_name : "mosquitto") + "\n";
}

// Debian's mosquitto, keeping its sessions across a clean stop.
class Broker {
public:
    // The port is picked before the config is written. The config listens on loopback only, allows
    // anonymous clients and persists sessions into dir_; its large queue bound keeps QoS 1
    // messages for an offline persistent subscriber.
    explicit Broker(const fs::path& dir) : dir_(dir), port_(FreeLoopbackPort()) {
        std::ofstream(dir_ / "mosquitto.conf") << BrokerUser() << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                               << "persistence true\npersistence_location " << dir_.string() << "/\n"
                                               << "max_queued_messages 100000\n";
        Start();
    }
    void Start() {
        process_.Start({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log");
        // A broker that does not answer within 20 s fails the test without stopping it.
        EXPECT_TRUE(WaitFor([&] { return LoopbackPortAnswers(port_); }, 20)) << "mosquitto did not start";
    }
    // SIGTERM lets mosquitto stop cleanly and write its persistence file, so a later Start brings
    // the sessions back.
    void Stop() { process_.Kill(SIGTERM); }
    int port() const { return port_; }

private:
    fs::path dir_;
    int port_;
    Process process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber with a session that outlives a broker restart (clean
// session off, QoS 1).
class Subscriber {
public:
    Subscriber(int port, const std::string& id, const std::string& filter = "zqvomc/#", const std::string& user = "",
               const std::string& password = "")
        : filter_(filter) {
        mosquitto_lib_init();
        // Clean session is off, so the broker keeps the subscription and queued messages under
        // `id`; reuse the same id to pick them up after a restart.
        m_ = mosquitto_new(id.c_str(), false, this);
        if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
        // The callback runs on every successful connect, including reconnects, so the subscription
        // is made again each time.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
        });
        // Runs on the library's loop thread; mutex_ guards messages_ against the test's reads.
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                             static_cast<std::size_t>(msg->payloadlen)),
                                    msg->retain});
        });
        mosquitto_reconnect_delay_set(m_, 1, 2, false);
        // Returns at once: messages arrive only after the loop thread has connected, with a
        // keepalive of 30 s.
        mosquitto_connect_async(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
    }
    ~Subscriber() {
        // The loop thread is stopped after disconnecting and before the client is destroyed.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    std::vector<Message> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so callers can go through it without holding the lock.
        return messages_;
    }
    std::vector<Message> On(const std::string& topic) const {
        std::vector<Message> out;
        for (const Message& m : Messages()) {
            if (m.topic == topic) out.push_back(m);
        }
        return out;
    }
    // Distinct (gate, time, seq) of the history records received.
    std::set<std::string> HistoryIdentities(const std::string& gateTopic) const {
        std::set<std::string> out;
        for (const Message& m : On(gateTopic + "/history")) {
            // Each payload must be JSON with a string "time" and an integer "seq", or parsing
            // throws. A record sent twice, such as once more after a broker restart, counts once.
            const Json j = Json::parse(m.payload);
            out.insert(j["time"].get<std::string>() + "#" + std::to_string(j["seq"].get<int>()));
        }
        return out;
    }
    void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }

private:
    std::string filter_;
    mosquitto* m_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};


// Returns the first column of the first row, or -1 when the store cannot be opened, the query
// fails or no row comes back. The busy timeout lets a read wait up to 5 s while the serve process
// holds a write lock.
inline int64_t Query(const fs::path& db, const std::string& sql) {
    sqlite3* d = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(d, 5000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(d, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(d);
    return n;
}

inline int64_t HistoryRows(const fs::path& db, const std::string& gate) {
    // The gate address is placed into the SQL text as it is, so it must not contain a quote.
    return Query(db, "SELECT count(*) FROM samples s JOIN gates g ON g.id = s.gate WHERE s.source = 1 AND g.address = '" +
                         gate + "'");
}

// Compared with HistoryRows, this shows whether history rows were stored more than once for the
// same time.
inline int64_t DistinctHistoryTimes(const fs::path& db, const std::string& gate) {
    return Query(db, "SELECT count(DISTINCT time) FROM samples s JOIN gates g ON g.id = s.gate "
                     "WHERE s.source = 1 AND g.address = '" + gate + "'");
}


}  // namespace zqvgateway
