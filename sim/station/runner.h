// Line runners: a station model served on a line from a thread, a
// pseudo-terminal or a serial device on POSIX systems (runner.cpp), a COM port
// on Windows (runner_win32.cpp). The I/O side of the simulator; the model
// itself is in omcsim.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "omcsim.h"

namespace omcsim {

#if !defined(_WIN32)
// The termios speed code of a baud rate; 0 (B0) when the system has none.
unsigned TermiosSpeed(uint32_t baud);
// Raw 8N1 on a terminal: no translation of carriage returns or line feeds, no
// echo, reads return each byte; at `baud` (0 keeps the speed). False when the
// device refuses.
bool MakeRawLine(int fd, uint32_t baud);
#endif

// Serves a station on a line from a thread: a new pseudo-terminal (the
// driver opens SlavePath()) or a serial device. Optional pacing at a baud
// rate sends characters at the line's real speed. Stop() ends the thread.
// runner.cpp serves POSIX lines; runner_win32.cpp serves a COM port (COMn,
// opened as \\.\COMn) and has no pseudo-terminals: OpenPty throws there.
class LineRunner {
public:
    struct Options {
        uint32_t baud = 0;       // 0: no pacing
        bool realDelays = true;  // honour the answer delays of slow faults
        uint32_t tickMs = 200;   // how often growing buffers are looked at
    };

    // A pseudo-terminal runner. Throws std::runtime_error when no pty opens.
    static std::unique_ptr<LineRunner> OpenPty(std::shared_ptr<Station> station, Options options);
    // A serial device, raw, at `baud` (also used for pacing when options.baud is 0).
    static std::unique_ptr<LineRunner> OpenDevice(std::shared_ptr<Station> station, const std::string& path,
                                                  uint32_t baud, Options options);
    ~LineRunner();
    LineRunner(const LineRunner&) = delete;
    LineRunner& operator=(const LineRunner&) = delete;

    const std::string& SlavePath() const { return path_; }
    void Start();
    void Stop();  // idempotent; joins the thread
    bool Running() const;

    struct Impl;

private:
    explicit LineRunner(std::unique_ptr<Impl> impl, std::string path);
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

}  // namespace omcsim
