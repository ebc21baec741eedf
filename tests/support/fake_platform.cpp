// Fake platform for unit tests: scripted serial ports and a virtual clock.
#include "fake_platform.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace zqv {

// A handle the driver holds. Records outlive Reset (only marked stale), so a
// handle kept across tests is caught instead of read after free.
struct SerialPort {
    zqvtest::fake::Port* port;  // null once stale
    // Close clears this along with the port's flag, so any later call on the same handle goes
    // through Live as a stale use.
    bool open;
};

}  // namespace zqv

namespace zqvtest::fake {

namespace {

// All fake platform state lives in one process-wide instance. nowMs and originMs both start at
// kStartTime in milliseconds, and ElapsedMs is their difference. handles is never shrunk, so a
// handle pointer given to the driver stays valid memory after Reset.
struct State {
    int64_t nowMs = static_cast<int64_t>(kStartTime) * 1000;
    int64_t originMs = static_cast<int64_t>(kStartTime) * 1000;
    int32_t utcOffset = 0;
    std::vector<uint32_t> sleeps;
    std::map<std::string, Port> ports;
    std::vector<Event> events;
    int staleUses = 0;
    std::deque<std::unique_ptr<zqv::SerialPort>> handles;
};

State& TheState() {
    static State state;
    return state;
}

bool& Recording() {
    static bool recording = true;
    return recording;
}

// With recording off this stores nothing. The bytes are copied into the event, so the view may
// point into a caller's buffer.
void Record(Event::Kind kind, const std::string& port, int64_t value, std::string_view bytes = {}) {
    if (!Recording()) return;
    TheState().events.push_back(Event{kind, port, value, std::string(bytes)});
}

const char* KindName(Event::Kind kind) {
    switch (kind) {
        case Event::Sleep: return "Sleep";
        case Event::Open: return "Open";
        case Event::Close: return "Close";
        case Event::SetTimeout: return "SetTimeout";
        case Event::Purge: return "Purge";
        case Event::Write: return "Write";
        case Event::Read: return "Read";
    }
    return "?";
}

}  // namespace

// Reaches into ports on behalf of the platform functions.
struct Access {
    // A null handle gives null without being counted. A handle whose port Reset nulled, or which
    // was closed, bumps staleUses, and the caller then answers a failure code.
    static Port* Live(zqv::PortHandle handle) {
        if (handle == nullptr) return nullptr;
        if (handle->port == nullptr || !handle->open) {
            ++TheState().staleUses;
            return nullptr;
        }
        return handle->port;
    }

    // Every attempt is logged in opens_, even a failing one. A scripted failure is checked before
    // the one-opener refusal. A negative openFailures_ never counts down, so it fails forever,
    // while FailOpen(code, 2) fails two opens and lets the third through.
    static zqv::PortResult Open(Port& port, const PortSettings& settings, zqv::PortHandle* handle) {
        port.opens_.push_back(settings);
        zqv::PortResult result = zqv::PORT_OK;
        if (port.openFailure_ != zqv::PORT_OK && port.openFailures_ != 0) {
            if (port.openFailures_ > 0) --port.openFailures_;
            result = port.openFailure_;
        } else if (port.open_) {
            ++port.refusedSecondOpens_;  // the device admits one opener
            result = zqv::PORT_OPEN_FAILED;
        } else {
            port.open_ = true;
            // Each successful open resets the read time-out, so a value set before a reopen does
            // not carry over.
            port.readTimeout_ = zqv::kPortOpenReadTimeout;
            auto& handles = TheState().handles;
            handles.push_back(std::make_unique<zqv::SerialPort>(zqv::SerialPort{&port, true}));
            *handle = handles.back().get();
        }
        Record(Event::Open, port.name_, result);
        return result;
    }

    static zqv::PortResult Close(zqv::PortHandle handle) {
        Port* port = Live(handle);
        if (port == nullptr) return zqv::PORT_IO_FAILED;
        // A failed close leaves both the port and the handle open, so the driver may retry on the
        // same handle.
        if (port->closeFailures_ != 0) {
            if (port->closeFailures_ > 0) --port->closeFailures_;
            Record(Event::Close, port->name_, zqv::PORT_IO_FAILED);
            return zqv::PORT_IO_FAILED;
        }
        port->open_ = false;
        handle->open = false;
        Record(Event::Close, port->name_, zqv::PORT_OK);
        return zqv::PORT_OK;
    }

    static int32_t SetTimeout(zqv::PortHandle handle, int32_t hundredths) {
        Port* port = Live(handle);
        // A negative value or a dead handle changes nothing and reports 0 as the previous value.
        if (port == nullptr || hundredths < 0) return 0;
        const int32_t previous = port->readTimeout_;
        port->readTimeout_ = hundredths;
        if (Recording()) port->timeoutsSet_.push_back(hundredths);
        Record(Event::SetTimeout, port->name_, hundredths);
        return previous;
    }

    // Only pieces readable at the current virtual time are discarded, so an answer queued with a
    // later delay still arrives after a purge. The scripted result is returned even though the
    // discard happened.
    static zqv::PortResult Purge(zqv::PortHandle handle) {
        Port* port = Live(handle);
        if (port == nullptr) return zqv::PORT_PURGE_FAILED;
        ++port->purges_;
        const int64_t now = TheState().nowMs;
        port->input_.DropReady(now);
        Record(Event::Purge, port->name_, port->purgeResult_);
        return port->purgeResult_;
    }

    static zqv::PortResult Write(zqv::PortHandle handle, const void* bytes, uint32_t length, uint32_t* written) {
        *written = 0;
        Port* port = Live(handle);
        if (port == nullptr) return zqv::PORT_IO_FAILED;
        if (port->writeFailures_ != 0) {
            if (port->writeFailures_ > 0) --port->writeFailures_;
            Record(Event::Write, port->name_, zqv::PORT_IO_FAILED);
            return zqv::PORT_IO_FAILED;
        }
        // With writeLimit_ 3 and length 5, count becomes 3, *written is 3 and the result is
        // PORT_SHORT_WRITE.
        uint32_t count = length;
        if (port->writeLimit_ >= 0 && static_cast<uint64_t>(port->writeLimit_) < count) {
            count = static_cast<uint32_t>(port->writeLimit_);
        }
        const std::string_view data(static_cast<const char*>(bytes), count);
        if (Recording()) {
            port->written_ += data;
            port->writes_.emplace_back(data);
        }
        *written = count;
        const zqv::PortResult result = count == length ? zqv::PORT_OK : zqv::PORT_SHORT_WRITE;
        Record(Event::Write, port->name_, result, data);
        // The responder sees only the bytes actually accepted. It runs after the write is recorded
        // and even when recording is off, so a station keeps answering in fuzz runs.
        if (count > 0 && port->responder_) port->responder_(*port, data);
        return result;
    }

    static zqv::PortResult Read(zqv::PortHandle handle, void* buffer, uint32_t length, uint32_t* count) {
        *count = 0;
        Port* port = Live(handle);
        if (port == nullptr) return zqv::PORT_IO_FAILED;
        State& state = TheState();
        auto* out = static_cast<char*>(buffer);
        // The time-out is in hundredths, so 50 gives a 500 ms window. The window is measured
        // afresh from the current time for each byte, not for the read as a whole.
        const int64_t waitMs = static_cast<int64_t>(port->readTimeout_) * 10;
        while (*count < length) {
            // With a 500 ms window, a byte due 300 ms ahead moves the clock 300 ms and is read. A
            // byte due 600 ms ahead costs the full 500 ms and fails the read, with the bytes
            // already copied left in *count.
            if (port->input_.Empty() || port->input_.FrontReadyAtMs() > state.nowMs + waitMs) {
                state.nowMs += waitMs;  // the read time-out passes without a byte
                Record(Event::Read, port->name_, zqv::PORT_IO_FAILED, std::string_view(out, *count));
                return zqv::PORT_IO_FAILED;
            }
            if (port->input_.FrontReadyAtMs() > state.nowMs) state.nowMs = port->input_.FrontReadyAtMs();
            out[(*count)++] = port->input_.Front();
            port->input_.PopFront();
        }
        Record(Event::Read, port->name_, zqv::PORT_OK, std::string_view(out, *count));
        return zqv::PORT_OK;
    }

    static void Queue(Port& port, std::string_view bytes, uint32_t delayMs) {
        const int64_t now = TheState().nowMs;
        // Each piece is scheduled after the later of now and the last queued piece. Two 10 ms
        // chunks queued at time 0 become ready at 10 and 20, which keeps ready times
        // non-decreasing.
        const int64_t from = port.input_.Empty() ? now : std::max(now, port.input_.BackReadyAtMs());
        port.input_.Push(bytes, from + delayMs);
    }
};

void Port::QueueInput(std::string_view bytes, uint32_t delayMs) { Access::Queue(*this, bytes, delayMs); }

void Port::FailOpen(zqv::PortResult code, int times) {
    openFailure_ = code;
    openFailures_ = times;
}

void Port::FailWrite(int times) { writeFailures_ = times; }

void Port::FailClose(int times) { closeFailures_ = times; }

std::string Port::PendingText() const { return std::string(input_.Text()); }

void Port::Input::PopFront() {
    // Reading the last byte empties the whole buffer. Otherwise piece_ skips every piece that ends
    // at or before head_.
    if (++head_ == bytes_.size()) {
        Clear();
        return;
    }
    while (pieces_[piece_].end <= head_) ++piece_;
}

// Whole pieces are dropped from the front, including any unread rest of a partly read one. It
// stops at the first piece not yet due, which works because ready times never decrease.
void Port::Input::DropReady(int64_t nowMs) {
    while (!Empty() && pieces_[piece_].readyAtMs <= nowMs) {
        head_ = pieces_[piece_].end;
        ++piece_;
    }
    if (Empty()) Clear();
}

// Compaction happens only once over 4096 bytes have been read and they exceed half the buffer. For
// example, head_ 5000 of 8000 erases 5000 bytes and shifts every piece end down by 5000.
void Port::Input::Push(std::string_view bytes, int64_t readyAtMs) {
    if (bytes.empty()) return;
    // What was read is dropped once it is most of the buffer.
    if (head_ > 4096 && head_ > bytes_.size() / 2) {
        bytes_.erase(0, head_);
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(piece_));
        for (Piece& p : pieces_) p.end -= head_;
        head_ = 0;
        piece_ = 0;
    }
    bytes_.append(bytes);
    // Bytes due at the same time as the last unread piece extend it instead of adding a new piece.
    if (!pieces_.empty() && piece_ < pieces_.size() && pieces_.back().readyAtMs == readyAtMs) {
        pieces_.back().end = bytes_.size();
    } else {
        pieces_.push_back(Piece{bytes_.size(), readyAtMs});
    }
}

void Port::Input::Clear() {
    bytes_.clear();
    head_ = 0;
    pieces_.clear();
    piece_ = 0;
}

// Only the records are cleared. Scripted failures, queued input, the open state and the read
// time-out all remain.
void Port::ClearRecords() {
    opens_.clear();
    refusedSecondOpens_ = 0;
    written_.clear();
    writes_.clear();
    purges_ = 0;
    timeoutsSet_.clear();
}

std::ostream& operator<<(std::ostream& os, const Event& event) {
    os << KindName(event.kind) << '(';
    if (!event.port.empty()) os << event.port << ", ";
    os << event.value;
    if (!event.bytes.empty()) {
        os << ", \"";
        for (unsigned char c : event.bytes) {
            if (c == '\r') {
                os << "\\r";
            } else if (c == '\n') {
                os << "\\n";
            } else if (c < 0x20 || c >= 0x7F) {
                static const char kHex[] = "0123456789ABCDEF";
                os << "\\x" << kHex[c >> 4] << kHex[c & 15];
            } else {
                os << c;
            }
        }
        os << '"';
    }
    return os << ')';
}

// Handles are nulled before the ports map is cleared, because clearing destroys the Port objects
// those handles point at. The recording flag is left as it is.
void Reset() {
    State& state = TheState();
    for (auto& handle : state.handles) handle->port = nullptr;
    state.ports.clear();
    state.events.clear();
    state.sleeps.clear();
    state.staleUses = 0;
    state.utcOffset = 0;
    SetTime(kStartTime);
}

int64_t ElapsedMs() { return TheState().nowMs - TheState().originMs; }

void SetTime(std::time_t t) {
    State& state = TheState();
    state.nowMs = static_cast<int64_t>(t) * 1000;
    state.originMs = state.nowMs;
}

// Unlike SleepMs, this advances the clock without recording a sleep or an event.
void Advance(uint32_t milliseconds) { TheState().nowMs += milliseconds; }

bool SystemLocalTime(std::time_t t, std::tm* out) {
#ifdef _WIN32
    return localtime_s(out, &t) == 0;
#else
    return localtime_r(&t, out) != nullptr;
#endif
}

// Traced for 2000-01-01: y is 1999, era 4, yearOfEra 399, m 10, dayOfYear 306 and dayOfEra 146037.
// That gives days = 584388 + 146037 - 719468 = 10957, and 10957 * 86400 = 946684800, which equals
// kStartTime.
std::time_t UtcSeconds(const std::tm& t) {
    // Days since 1970 of the civil date (proleptic Gregorian), months and
    // days beyond their ranges carried as timegm carries them.
    int64_t year = 1900 + static_cast<int64_t>(t.tm_year) + t.tm_mon / 12;
    // Negative months borrow from the year: tm_mon -1 leaves the year unchanged by the truncating
    // division, then becomes month 11 of the year before.
    int64_t month = t.tm_mon % 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    const int64_t y = month < 2 ? year - 1 : year;  // March-based year
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t m = month < 2 ? month + 10 : month - 2;  // March 0 ... February 11
    const int64_t dayOfYear = (153 * m + 2) / 5;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468 + (t.tm_mday - 1);
    return static_cast<std::time_t>(days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec);
}

void SetUtcOffset(int32_t seconds) { TheState().utcOffset = seconds; }

const std::vector<uint32_t>& Sleeps() { return TheState().sleeps; }

void ClearSleeps() { TheState().sleeps.clear(); }

// std::map keeps element references valid across later inserts, so a Port& held by a test or
// responder lasts until Reset clears the map.
Port& PortNamed(const std::string& name) {
    auto& ports = TheState().ports;
    auto it = ports.find(name);
    if (it == ports.end()) it = ports.emplace(name, Port(name)).first;
    return it->second;
}

const std::vector<Event>& Events() { return TheState().events; }

void SetRecording(bool on) { Recording() = on; }

void ClearEvents() { TheState().events.clear(); }

int StaleHandleUses() { return TheState().staleUses; }

}  // namespace zqvtest::fake

// ---- the platform seam ----
namespace zqv {

using zqvtest::fake::Access;

PortResult OpenPort(const char* name, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity,
             uint16_t controlFlags, PortHandle* handle) {
    *handle = nullptr;
    // A null name is treated as the port named by the empty string.
    const std::string portName = name != nullptr ? name : "";
    return Access::Open(zqvtest::fake::PortNamed(portName),
                        zqvtest::fake::PortSettings{portName, baudRate, dataBits, stopBits, parity, controlFlags},
                        handle);
}

PortResult ClosePort(PortHandle handle) { return Access::Close(handle); }

int32_t SetReadTimeout(PortHandle handle, int32_t hundredths) { return Access::SetTimeout(handle, hundredths); }

PortResult PurgeInput(PortHandle handle) { return Access::Purge(handle); }

PortResult WritePort(PortHandle handle, const void* bytes, uint32_t length, uint32_t* written) {
    return Access::Write(handle, bytes, length, written);
}

PortResult ReadPort(PortHandle handle, void* buffer, uint32_t length, uint32_t* count) {
    return Access::Read(handle, buffer, length, count);
}

// No real time passes. The clock jumps forward, and the sleep is logged both in the sleeps list
// and as an event.
void SleepMs(uint32_t milliseconds) {
    auto& state = zqvtest::fake::TheState();
    if (zqvtest::fake::Recording()) state.sleeps.push_back(milliseconds);
    state.nowMs += milliseconds;
    zqvtest::fake::Record(zqvtest::fake::Event::Sleep, std::string(), milliseconds);
}

std::time_t Now() {
    const int64_t ms = zqvtest::fake::TheState().nowMs;
    // Division rounds toward minus infinity, so -1500 ms gives -2 seconds rather than -1.
    return static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

bool ToLocalTime(std::time_t t, std::tm* out) {
    // The scripted offset is applied and the sum converted as UTC, so the result does not depend
    // on the process's own time zone.
    const std::time_t local = t + zqvtest::fake::TheState().utcOffset;
#ifdef _WIN32
    return gmtime_s(out, &local) == 0;
#else
    return gmtime_r(&local, out) != nullptr;
#endif
}

}  // namespace zqv
