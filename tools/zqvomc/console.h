// Output of the tool: results on standard output, everything else (log
// lines, trace, progress, messages) on standard error, from any thread.
#pragma once

#include <mutex>
#include <string>

namespace zqvomc {

class Console {
public:
    static Console& Get();

    // Text as it is on standard output. A closed pipe there throws
    // ClosedOutputError: whoever read the output wants no more of it.
    void Out(const std::string& text);
    // Text on standard output, flushed (and on disk when standard output is a
    // file); false with the reason when any of it could not be written.
    // `sync` false leaves the flush to disk to a later call (a long CSV
    // written in blocks).
    bool OutChecked(const std::string& text, std::string* why, bool sync = true);
    // One line on standard error (a newline is added); control characters
    // in it are escaped.
    void Err(const std::string& line);
    // A progress line that the next line or progress replaces; shown only
    // when standard error is a terminal.
    void Progress(const std::string& text);
    void EndProgress();
    // After Ctrl-C on a terminal (which shows "^C"): ends that line, so the
    // next message starts on its own.
    void BreakLine();

    bool OutIsTerminal() const { return outTty_; }
    bool ErrIsTerminal() const { return errTty_; }

private:
    Console();
    void ClearProgressLocked();

    std::mutex mutex_;
    bool outTty_ = false;
    bool errTty_ = false;
    bool progressShown_ = false;
};

}  // namespace zqvomc
