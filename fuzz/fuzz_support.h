// Shared pieces of the fuzz targets: reading the input, the station's
// answers as a script, a driver instance on the fake platform's port, and
// the checks that stop a run when the driver breaks a promise.
//
// The targets reuse the unit tests' fake platform (scripted port, virtual
// clock) and the simulated host. Each target is built twice: with libFuzzer
// (clang) and as a plain program that replays its corpus (replay_main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "fake_platform.h"
#include "zqvomc/zqvomc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace zqvfuzz {

// Stops the run with a message when a promise of the driver is broken, so the
// fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, const char* file, int line);
#define ZQV_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::zqvfuzz::Fail(#condition, __FILE__, __LINE__))

// A check of the harness's own (a loop over a whole table, say) built without
// coverage hooks: its comparisons are not the driver's, and traced they would
// cost more than the code under test.
#if defined(__clang__)
#define ZQV_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define ZQV_FUZZ_UNTRACED
#endif
// The same for a check that only reads memory the driver was given whole
// (a table of the context, say): neither traced nor checked by the address
// sanitizer, whose check of every byte read would cost more than the loop.
#if defined(__clang__)
#define ZQV_FUZZ_UNTRACED_READ __attribute__((no_sanitize("coverage", "address")))
#else
#define ZQV_FUZZ_UNTRACED_READ
#endif

// True when `text` holds a NUL within its first `size` bytes.
bool Terminated(const char* text, std::size_t size);

// The input as a text (bytes, NUL included).
inline std::string_view Text(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at every `separator` (the pieces keep no separator).
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// A station's answers written as text, one answer per command the driver
// sends. Answers are separated by an empty line; each line of an answer is
//   $          the end of a list: the empty frame ("0000" and CR) and ">"
//   ~bytes     the bytes as they stand (a raw "\r" or ">" may be among them)
//   payload    the payload with its four CRC digits and a carriage return
// so a seed reads like the station's side of the wire. AppendAnswerLine
// appends the bytes of one such line to `out`.
void AppendAnswerLine(std::string& out, std::string_view line);

// The station behind the fake port: each write that ends a command line (a
// carriage return) takes the next answer of the script; without one left the
// station stays silent, or, when told to, repeats the last answer. The
// answers are kept in one buffer that keeps its capacity from run to run.
class ScriptedStation {
public:
    void Wire(zqvtest::fake::Port& port);
    void Load(const std::vector<std::string>& answers, bool repeatLast = false);
    // The answers of a script written as above.
    void LoadScript(std::string_view text, bool repeatLast = false);
    // No answers (the buffers keep their capacity).
    void Clear();
    std::size_t Commands() const { return commands_; }

private:
    std::string_view Answer(std::size_t index) const;

    std::string bytes_;               // every answer, one after the other
    std::vector<std::size_t> ends_;   // one past each answer's last byte
    std::size_t next_ = 0;
    std::size_t commands_ = 0;
    bool repeatLast_ = false;
};

// A folder of its own under /tmp, made the current folder for the process
// (the driver reads its initialisation file by relative name). Removed at exit.
void EnterWorkDir();
void WriteFile(const char* name, std::string_view content);

constexpr const char* kPortName = "FUZZ";
constexpr uint8_t kZqv = 1;
constexpr uint16_t kStation = 12;

// Copies the context's state that a run on station kStation can change:
// everything up to the per-station history read state, kStation's row of it
// and the load mark. The other 999 rows (about 200 kB, zero after a load) are
// never addressed by the targets; copying them every run cost more than the
// run. CheckOtherRows() watches the rows where a stray index would land.
void CopyStationState(const zqv::DriverContext& from, zqv::DriverContext* to);
// Fails unless the history read state of each of `stations` is as a load
// leaves it (zero).
void CheckClearedRows(const zqv::DriverContext& context, std::initializer_list<int> stations);
// The same for the stations where a stray index would land instead of
// kStation: its neighbours and the table's ends.
void CheckOtherRows(const zqv::DriverContext& context);

// A driver instance loaded through ZqvMain on the fake port kPortName, whose
// context is put back to its loaded state before every run.
class LoadedDriver {
public:
    // Writes the initialisation file and loads ZQV 1; aborts when that fails.
    explicit LoadedDriver(std::string_view initFile);
    // Back to the state right after the load, with the same open port; the
    // port's input, records, events and sleeps are dropped, the host reset.
    void Restore();
    // Drops what a run left in the host (its gates back to their defined
    // state), the modem manager and the port, so that a run frees what it
    // allocated.
    void Release();
    zqv::DriverContext* Context() const { return context_; }
    zqvtest::fake::Port& Port() const { return zqvtest::fake::PortNamed(kPortName); }
    int32_t Request(int32_t code, void* argument) const;

private:
    zqv::DriverContext* context_;  // exactly contextSize bytes of heap
    std::unique_ptr<zqv::DriverContext> loaded_;  // the context right after the load
    bool released_ = false;
};

// One run on a loaded driver and its station: Restore() and the station's
// script at the start; at the end the script, the host's gate values, alerts
// and log lines and the port's input are released (the gates stay defined). A run that frees what it allocated
// spares libFuzzer's leak check, which otherwise runs such an input a second
// time and scans the whole heap after it.
class Run {
public:
    Run(LoadedDriver& driver, ScriptedStation& station, const std::vector<std::string>& answers,
        bool repeatLast = false)
        : driver_(driver), station_(station) {
        driver_.Restore();
        station_.Load(answers, repeatLast);
    }
    // The answers of a script (ScriptedStation::LoadScript).
    Run(LoadedDriver& driver, ScriptedStation& station, std::string_view script)
        : driver_(driver), station_(station) {
        driver_.Restore();
        station_.LoadScript(script);
    }
    ~Run() {
        station_.Clear();
        driver_.Release();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

private:
    LoadedDriver& driver_;
    ScriptedStation& station_;
};

// ZQV_FUZZ_ECHO set: the host's log lines and each run's results go to
// standard error (to follow what an input does).
bool Verbose();

// Forgets what the simulated host and modem manager hold and defines the
// gates of station 12 that alarm scans and history decoding store into.
void ResetHost();
// Defines those gates only (on a host that was just reset).
void DefineHostGates();

}  // namespace zqvfuzz
