// Exit codes of zqvomc and the error that carries one to main().
#pragma once

#include <stdexcept>
#include <string>

namespace zqvomc {

enum ExitCode : int {
    kExitOk = 0,           // everything went as asked
    kExitFailed = 1,       // a request was refused or failed
    kExitUnreachable = 2,  // the line or a station could not be reached
    kExitUsage = 64,       // the command line (or a file it names) is wrong
    kExitClosedPipe = 141, // standard output was closed (128 + SIGPIPE, as a program the signal ends)
};

// Ends the command with `code`; main() prints "zqvomc: <message>" on one line.
class ExitError : public std::runtime_error {
public:
    ExitError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

inline ExitError UsageError(const std::string& message) { return ExitError(kExitUsage, message); }
inline ExitError FailedError(const std::string& message) { return ExitError(kExitFailed, message); }
// Standard output went (a closed pipe): the command ends at once, saying nothing.
inline ExitError ClosedOutputError() { return ExitError(kExitClosedPipe, ""); }
inline ExitError UnreachableError(const std::string& message) { return ExitError(kExitUnreachable, message); }

// The exit code for a set of request results: 2 when any station was
// unreachable, else 1 when any request failed, else 0.
class ResultTally {
public:
    void Add(int32_t rc) {
        if (rc == 2) unreachable_ = true;
        else if (rc != 0) failed_ = true;
    }
    int ExitCode() const { return unreachable_ ? kExitUnreachable : failed_ ? kExitFailed : kExitOk; }

private:
    bool failed_ = false;
    bool unreachable_ = false;
};

}  // namespace zqvomc
