// Fake platform for unit tests: a virtual clock and scripted serial ports.
//
// Linked instead of the POSIX or Win32 platform. Time never passes for real:
// SleepMs advances the virtual clock and is recorded, and a read that finds no
// input advances the clock by the port's read time-out and fails. Ports are
// named and created on first use; a test scripts them (input to deliver,
// failures to answer) and reads back what the driver did with them. A
// responder wires a port to an in-process station: it sees every write and
// queues the answer, optionally after a virtual delay.
//
// Single-threaded: the driver runs on the test's thread. Reset() in SetUp.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zqvtest::fake {

// The settings an OpenPort call passed.
struct PortSettings {
    std::string name;
    uint16_t baudRate = 0;
    uint16_t dataBits = 0;
    uint16_t stopBits = 0;
    uint16_t parity = 0;
    uint16_t controlFlags = 0;
    bool operator==(const PortSettings&) const = default;
};

// What the driver did with the platform, in order.
struct Event {
    enum Kind { Sleep, Open, Close, SetTimeout, Purge, Write, Read };
    Kind kind;
    std::string port;    // the port's name; empty for Sleep
    int64_t value = 0;   // Sleep: milliseconds; SetTimeout: hundredths; Open/Close/Write/Read: result
    std::string bytes;   // Write: bytes written; Read: bytes delivered
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& event);

class Port;
// Called after every write that wrote something, with the bytes written.
using Responder = std::function<void(Port& port, std::string_view written)>;

// One scripted serial port.
class Port {
public:
    explicit Port(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    // ---- script ----
    // Bytes that become readable `delayMs` of virtual time after the later of
    // now and the last byte queued before them (a station sending its output
    // in pieces with pauses between them).
    void QueueInput(std::string_view bytes, uint32_t delayMs = 0);
    // Drops every queued byte.
    void ClearInput() { input_.Clear(); }
    // The next opens answer `code` (PORT_OPEN_FAILED, PORT_GETSTATE_FAILED or
    // PORT_SETSTATE_FAILED) without opening (times < 0: all).
    void FailOpen(zqv::PortResult code, int times = -1);
    // Writes fail with 7 and write nothing (times < 0: all; 0 clears).
    void FailWrite(int times = -1);
    // Writes stop after `limit` bytes and answer 2 (negative: no limit).
    void LimitWrite(int64_t limit) { writeLimit_ = limit; }
    // PurgeInput answers `code` (it still discards).
    void SetPurgeResult(zqv::PortResult code) { purgeResult_ = code; }
    // ClosePort answers 7 and keeps the port open (times < 0: all).
    void FailClose(int times = -1);
    void SetResponder(Responder responder) { responder_ = std::move(responder); }

    // ---- what happened ----
    bool IsOpen() const { return open_; }
    const std::vector<PortSettings>& Opens() const { return opens_; }  // every attempt
    int RefusedSecondOpens() const { return refusedSecondOpens_; }
    const std::string& Written() const { return written_; }             // all bytes written
    const std::vector<std::string>& Writes() const { return writes_; }  // per call
    int Purges() const { return purges_; }
    int32_t ReadTimeout() const { return readTimeout_; }                 // hundredths
    const std::vector<int32_t>& TimeoutsSet() const { return timeoutsSet_; }
    // Bytes still queued (readable now or later).
    std::size_t PendingInput() const { return input_.Size(); }
    std::string PendingText() const;

    void ClearRecords();

private:
    friend struct Access;
    // The queued bytes in one buffer, with the virtual time at which each
    // queued piece becomes readable; both keep their capacity when emptied,
    // so that reading and queueing allocate nothing once they have grown.
    class Input {
    public:
        bool Empty() const { return head_ == bytes_.size(); }
        std::size_t Size() const { return bytes_.size() - head_; }
        char Front() const { return bytes_[head_]; }
        int64_t FrontReadyAtMs() const { return pieces_[piece_].readyAtMs; }
        int64_t BackReadyAtMs() const { return pieces_.back().readyAtMs; }
        std::string_view Text() const { return std::string_view(bytes_).substr(head_); }
        void PopFront();
        // Drops the queued pieces readable at `nowMs`.
        void DropReady(int64_t nowMs);
        void Push(std::string_view bytes, int64_t readyAtMs);
        void Clear();

    private:
        struct Piece {
            std::size_t end;    // one past its last byte in bytes_
            int64_t readyAtMs;  // virtual time at which it can be read
        };
        std::string bytes_;
        std::size_t head_ = 0;  // the next byte to read
        std::vector<Piece> pieces_;
        std::size_t piece_ = 0;  // the piece holding bytes_[head_]
    };

    std::string name_;
    bool open_ = false;
    Input input_;
    zqv::PortResult openFailure_ = zqv::PORT_OK;
    int openFailures_ = 0;
    int writeFailures_ = 0;
    int64_t writeLimit_ = -1;
    zqv::PortResult purgeResult_ = zqv::PORT_OK;
    int closeFailures_ = 0;
    Responder responder_;
    std::vector<PortSettings> opens_;
    int refusedSecondOpens_ = 0;
    std::string written_;
    std::vector<std::string> writes_;
    int purges_ = 0;
    int32_t readTimeout_ = 0;
    std::vector<int32_t> timeoutsSet_;
};

// Forgets every port and event, clears the sleeps and sets the clock to
// kStartTime with local time equal to UTC.
void Reset();

// ---- the virtual clock ----
constexpr std::time_t kStartTime = 946684800;  // 2000-01-01 00:00:00 UTC
// Virtual milliseconds since the last Reset or SetTime.
int64_t ElapsedMs();
// Puts the clock at `t` (seconds since 1970); ElapsedMs starts again at 0.
void SetTime(std::time_t t);
void Advance(uint32_t milliseconds);
// Seconds since 1970 of a broken-down UTC time (timegm, on every system).
std::time_t UtcSeconds(const std::tm& t);
// The process's own local time of `t` (localtime_r, on every system), not
// the virtual clock's.
bool SystemLocalTime(std::time_t t, std::tm* out);
// The local-time offset from UTC that ToLocalTime applies (seconds).
void SetUtcOffset(int32_t seconds);
// Every SleepMs since the last Reset or ClearSleeps, in order.
const std::vector<uint32_t>& Sleeps();
void ClearSleeps();

// ---- ports ----
// The port of that name, created on first use.
Port& PortNamed(const std::string& name);
// Everything the driver did with the platform since the last Reset.
const std::vector<Event>& Events();
void ClearEvents();
// Whether Events(), Sleeps() and each port's Written(), Writes() and
// TimeoutsSet() are kept (on after start-up). The fuzz targets, which never
// look at them, turn it off: recording every read as a string is most of
// their time.
void SetRecording(bool on);
// Calls on a handle that was closed, or that a Reset made stale.
int StaleHandleUses();

}  // namespace zqvtest::fake
