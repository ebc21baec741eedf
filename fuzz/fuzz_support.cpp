#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "qelsim.h"
#include "link/frame.h"
#include "zqvmmsim.h"

// AddressSanitizer keeps freed memory out of use for a while to catch a use
// after free; with its default of 256 MB every run's allocations come from
// fresh pages, which the kernel clears and the sanitizer fills (a seventh of
// a history run). 16 MB holds many runs' worth of freed memory, so a use
// after free within a run, or of the run before, is still caught. An
// ASAN_OPTIONS of the environment overrides it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace zqvfuzz {

void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: driver promise broken: %s\n", file, line, what);
    std::abort();
}

bool Terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

void AppendAnswerLine(std::string& out, std::string_view line) {
    if (!line.empty() && line.front() == '~') {
        out.append(line.substr(1));
        return;
    }
    const bool listEnd = line == "$";  // the empty frame, then the prompt
    if (listEnd) line = {};
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned crc = zqv::CalcCRC(line.data(), line.size());
    const char digits[] = {kHex[(crc >> 12) & 15], kHex[(crc >> 8) & 15], kHex[(crc >> 4) & 15], kHex[crc & 15], '\r'};
    out.append(line);
    out.append(digits, sizeof digits);
    if (listEnd) out.push_back('>');
}

void ScriptedStation::Wire(zqvtest::fake::Port& port) {
    port.SetResponder([this](zqvtest::fake::Port& p, std::string_view written) {
        if (written.empty() || written.back() != '\r') return;
        ++commands_;
        if (next_ < ends_.size()) {
            p.QueueInput(Answer(next_++));
        } else if (repeatLast_ && !ends_.empty()) {
            p.QueueInput(Answer(ends_.size() - 1));
        }
    });
}

std::string_view ScriptedStation::Answer(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

void ScriptedStation::Clear() {
    bytes_.clear();
    ends_.clear();
    repeatLast_ = false;
    next_ = 0;
    commands_ = 0;
}

void ScriptedStation::Load(const std::vector<std::string>& answers, bool repeatLast) {
    Clear();
    for (const std::string& answer : answers) {
        bytes_ += answer;
        ends_.push_back(bytes_.size());
    }
    repeatLast_ = repeatLast;
}

void ScriptedStation::LoadScript(std::string_view text, bool repeatLast) {
    Clear();
    repeatLast_ = repeatLast;
    if (text.empty()) return;
    // Answers apart at each empty line, lines apart at each line end.
    for (;;) {
        const std::size_t blockEnd = text.find("\n\n");
        std::string_view block = text.substr(0, blockEnd);
        for (;;) {
            const std::size_t lineEnd = block.find('\n');
            AppendAnswerLine(bytes_, block.substr(0, lineEnd));
            if (lineEnd == std::string_view::npos) break;
            block.remove_prefix(lineEnd + 1);
        }
        ends_.push_back(bytes_.size());
        if (blockEnd == std::string_view::npos) return;
        text.remove_prefix(blockEnd + 2);
    }
}

namespace {

std::filesystem::path& WorkDir() {
    static std::filesystem::path dir;
    return dir;
}

void RemoveWorkDir() {
    std::error_code ec;
    if (!WorkDir().empty()) std::filesystem::remove_all(WorkDir(), ec);
}

// The targets never look at the fake platform's event list; keeping it (a
// string per read) would cost most of each run.
const bool kNoEventRecording = (zqvtest::fake::SetRecording(false), true);
// Nor at the host's log lines: err() still formats each line (a format fault
// of the driver's still shows), but keeps no string of it.
const bool kNoLogLines = (QelSim_KeepLogLines(0), true);

}  // namespace

void EnterWorkDir() {
    if (!WorkDir().empty()) return;
    // In memory where there is a tmpfs: a file rewritten for every run would
    // otherwise be written back to disk each time.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    char pattern[] = "/dev/shm/zqvfuzz-XXXXXX";
    char fallback[] = "/tmp/zqvfuzz-XXXXXX";
    const char* made = mkdtemp(shm ? pattern : fallback);
    if (made == nullptr && shm) made = mkdtemp(fallback);
    if (made == nullptr || chdir(made) != 0) Fail("a working folder under /dev/shm or /tmp", __FILE__, __LINE__);
    WorkDir() = made;
    std::atexit(RemoveWorkDir);
}

void WriteFile(const char* name, std::string_view content) {
    // Plain system calls: a stream's buffer would be allocated every run.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("the file could be opened", __FILE__, __LINE__);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) Fail("the file could be written", __FILE__, __LINE__);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) Fail("the file could be closed", __FILE__, __LINE__);
}

bool Verbose() {
    static const bool verbose = std::getenv("ZQV_FUZZ_ECHO") != nullptr;
    return verbose;
}

void ResetHost() {
    QelSim_Reset();
    ZqvmmSim_Reset();
    DefineHostGates();
}

void DefineHostGates() {
    QelSim_SetEcho(Verbose() ? 1 : 0);
    static const struct {
        const char* address;
        int32_t dataType;
    } kGates[] = {
        {"A012A1", ZQV_TYPE_INT0},    {"A012A2", ZQV_TYPE_INT0},    {"A012D1", ZQV_TYPE_INT0},
        {"A012D2", ZQV_TYPE_INT0},    {"V012A1", ZQV_TYPE_REAL},    {"V012A2", ZQV_TYPE_REAL},
        {"H012A1MIN", ZQV_TYPE_REAL}, {"H012A1MAX", ZQV_TYPE_REAL}, {"H012A2SUM", ZQV_TYPE_REAL},
        {"H012A2DIF", ZQV_TYPE_REAL}, {"E012D1", ZQV_TYPE_INT0},    {"X012D1", ZQV_TYPE_INT1},
        {"T012", ZQV_TYPE_TEXT},      {"!012CON", ZQV_TYPE_COMMAND}, {"$x01x012", ZQV_TYPE_INT0},
    };
    for (const auto& gate : kGates) QelSim_DefineGate(kZqv, gate.address, gate.dataType);
}

LoadedDriver::LoadedDriver(std::string_view initFile) {
    EnterWorkDir();
    zqvtest::fake::Reset();
    ResetHost();
    char name[32];
    std::snprintf(name, sizeof name, "zqvOMC%.2d.int", static_cast<int>(kZqv));
    WriteFile(name, initFile);

    DriverInfo info{};
    ZqvRequest identify{};
    identify.requestCode = ZQV_REQ_IDENTIFY;
    identify.argument = &info;
    if (ZqvMain(&identify) != ZQV_OK || info.contextSize != sizeof(zqv::DriverContext)) {
        Fail("identification reports the context's size", __FILE__, __LINE__);
    }
    // Raw host memory of exactly the reported size, never freed: the fuzzer
    // runs until the process ends.
    context_ = static_cast<zqv::DriverContext*>(std::calloc(1, info.contextSize));
    LoadParams params{};
    std::memcpy(params.portName, kPortName, std::strlen(kPortName));
    params.lineFlag = 1;
    params.baudRate = 9600;
    params.dataBits = 8;
    if (context_ == nullptr || Request(ZQV_REQ_LOAD, &params) != ZQV_OK) {
        Fail("the driver loads on the fake port", __FILE__, __LINE__);
    }
    loaded_ = std::make_unique<zqv::DriverContext>();
    std::memcpy(loaded_.get(), context_, sizeof(zqv::DriverContext));
}

void CopyStationState(const zqv::DriverContext& from, zqv::DriverContext* to) {
    std::memcpy(to, &from, offsetof(zqv::DriverContext, historyRead));
    std::memcpy(to->historyRead[kStation], from.historyRead[kStation], sizeof from.historyRead[kStation]);
    to->loadMark = from.loadMark;
}

ZQV_FUZZ_UNTRACED_READ void CheckClearedRows(const zqv::DriverContext& context, std::initializer_list<int> stations) {
    for (const int station : stations) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(context.historyRead[station]);
        for (std::size_t i = 0; i < sizeof context.historyRead[station]; ++i) ZQV_FUZZ_CHECK(bytes[i] == 0);
    }
}

void CheckOtherRows(const zqv::DriverContext& context) {
    CheckClearedRows(context, {0, kStation - 1, kStation + 1, zqv::kStations - 1});
}

void LoadedDriver::Restore() {
    CheckOtherRows(*context_);
    CopyStationState(*loaded_, context_);
    zqvtest::fake::Port& port = Port();
    port.ClearInput();
    port.ClearRecords();
    zqvtest::fake::ClearEvents();
    zqvtest::fake::ClearSleeps();
    // After a Release the host's gates are back to their defined state and
    // the modem manager holds nothing.
    if (!released_) ResetHost();
    released_ = false;
}

void LoadedDriver::Release() {
    zqvtest::fake::Port& port = Port();
    port.ClearInput();
    port.ClearRecords();
    QelSim_ResetValues();
    ZqvmmSim_Reset();
    released_ = true;
}

int32_t LoadedDriver::Request(int32_t code, void* argument) const {
    ZqvRequest request{};
    request.context = context_;
    request.requestCode = code;
    request.zqvNumber = kZqv;
    request.argument = argument;
    return ZqvMain(&request);
}

}  // namespace zqvfuzz
