// Serving a station on a COM port (Win32 communications API). Windows has
// no pseudo-terminals: OpenPty refuses and names what to use instead.
#include "runner.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "omcsim.h"
#include "serving.h"

namespace omcsim {

namespace {

// How long an idle line rests between looks: short against the driver's
// inter-frame gap (50 ms at least), and no load to speak of.
constexpr DWORD kIdlePollMs = 2;

std::string SystemMessage(DWORD code) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                     sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "error " + std::to_string(code);
    return message;
}

// "COM" (any case) and a number: Windows names ports above COM9 only in its
// device namespace, so every COMn opens as \\.\COMn.
std::string DevicePath(const std::string& name) {
    const bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                     (name[2] == 'M' || name[2] == 'm') &&
                     std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    return com ? "\\\\.\\" + name : name;
}

}  // namespace

struct LineRunner::Impl final : detail::ServedLine {
    std::shared_ptr<Station> station;
    Options options;
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;  // manual-reset event, set by Stop()
    std::thread thread;
    std::atomic<bool> running{false};

    ~Impl() {
        if (port != INVALID_HANDLE_VALUE) ::CloseHandle(port);
        if (stop != nullptr) ::CloseHandle(stop);
    }

    bool Pause(uint32_t ms) override { return ::WaitForSingleObject(stop, ms) == WAIT_OBJECT_0; }

    bool WriteAll(const char* data, std::size_t size) override {
        while (size > 0) {
            DWORD n = 0;
            if (!::WriteFile(port, data, static_cast<DWORD>(size), &n, nullptr)) return false;
            data += n;
            size -= n;
            // Nothing taken within the write time-out: the far side holds the line.
            if (n == 0 && Pause(0)) return false;
        }
        return true;
    }

    void Run() {
        char buffer[4096];
        auto lastTick = std::chrono::steady_clock::now();
        while (!Pause(0)) {
            // A read returns at once with what has come; with nothing there
            // the line is looked at again after a short pause.
            DWORD n = 0;
            const bool ok = ::ReadFile(port, buffer, sizeof buffer, &n, nullptr) != 0;
            detail::TickWhenDue(*station, options.tickMs, lastTick);
            if (!ok) {
                // A line error (framing, a break): clear it and go on.
                DWORD errors = 0;
                ::ClearCommError(port, &errors, nullptr);
                if (Pause(20)) break;
                continue;
            }
            if (n == 0) {
                if (Pause(kIdlePollMs)) break;
                continue;
            }
            if (!detail::AnswerInput(*station, std::string_view(buffer, n), options, *this)) return;
        }
    }
};

LineRunner::LineRunner(std::unique_ptr<Impl> impl, std::string path) : impl_(std::move(impl)), path_(std::move(path)) {}

LineRunner::~LineRunner() { Stop(); }

std::unique_ptr<LineRunner> LineRunner::OpenPty(std::shared_ptr<Station>, Options) {
    throw std::runtime_error("Windows has no pseudo-terminals: serve the station on a COM port (--port COM2)");
}

std::unique_ptr<LineRunner> LineRunner::OpenDevice(std::shared_ptr<Station> station, const std::string& path,
                                                   uint32_t baud, Options options) {
    if (!station) throw std::invalid_argument("no station");
    auto impl = std::make_unique<Impl>();
    impl->station = std::move(station);
    impl->options = options;
    if (impl->options.tickMs == 0) impl->options.tickMs = 200;
    impl->stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (impl->stop == nullptr) throw std::runtime_error("CreateEvent: " + SystemMessage(::GetLastError()));

    impl->port = ::CreateFileA(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->port == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) throw std::runtime_error(path + " does not exist");
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            throw std::runtime_error(path + " is busy (another program holds it open)");
        throw std::runtime_error("cannot open " + path + ": " + SystemMessage(code));
    }
    // Raw 8N1 at `baud`, built from scratch: no flow control, no character
    // replacement, DTR and RTS up for a modem or a null-modem cable.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(impl->port, &dcb)) throw std::runtime_error(path + " is not a serial port");
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 0;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (!::SetCommState(impl->port, &dcb) || !::GetCommState(impl->port, &actual) || actual.BaudRate != baud)
        throw std::runtime_error("cannot configure " + path + " at " + std::to_string(baud));
    // Reads return at once with what has come (a read that waits for its
    // first byte, MAXDWORD/MAXDWORD/constant, waits the whole constant on
    // some serial stacks, Wine's among them).
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
    if (!::SetCommTimeouts(impl->port, &timeouts)) throw std::runtime_error("cannot set the time-outs of " + path);
    ::PurgeComm(impl->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return std::unique_ptr<LineRunner>(new LineRunner(std::move(impl), path));
}

void LineRunner::Start() {
    if (impl_->running.exchange(true)) return;
    impl_->thread = std::thread([this] { impl_->Run(); });
}

void LineRunner::Stop() {
    if (!impl_ || !impl_->running.exchange(false)) return;
    ::SetEvent(impl_->stop);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::ResetEvent(impl_->stop);
}

bool LineRunner::Running() const { return impl_->running.load(); }

}  // namespace omcsim
