/*
 * Runs one driver instance for the tool. The constructor loads the library, has the driver
 * identify itself, creates an instance with the context size it reports and points the simulated
 * host's log hook at this Host. OnLog stores each driver log line under mutex_, tallies retries,
 * CRC errors, time-outs and missing gates, and echoes the line as the verbosity allows. Each
 * request takes Mark() before and Since() after to collect the lines logged meanwhile. End runs
 * only after Load, and the destructor calls it before removing the hook, so the lines End causes
 * still arrive here.
 */
#include "host.h"

#include <cstring>

#include "console.h"
#include "errors.h"
#include "qelsim.h"
#include "text.h"

namespace zqvomc {

namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string ShowLogLine(const LogLine& line) {
    std::string level = FormatInt(line.level);
    // Pads a one-digit level to two characters: level 8 shows as "[ 8]", level 32 as "[32]".
    if (level.size() < 2) level.insert(0, " ");
    return "[" + level + "] " + Escape(line.text);
}

Host::Host(const std::string& driverPath, uint8_t zqv, Verbosity verbosity) : zqv_(zqv), verbosity_(verbosity) {
    library_ = std::make_unique<DriverLibrary>(driverPath);
    if (!library_->ok()) throw FailedError("cannot load the driver: " + library_->error());
    // A context size of zero also counts as a refusal, since the instance is built with that size.
    if (library_->Identify(&info_) != ZQV_OK || info_.contextSize == 0)
        throw FailedError("the driver " + driverPath + " refused to identify itself");
    instance_ = std::make_unique<DriverInstance>(*library_, info_.contextSize, zqv);
    // The hook is set only once the instance exists, so every logged line finds a complete Host.
    QelSim_SetLogHook(&Host::OnLog, this);
}

Host::~Host() {
    End();
    QelSim_SetLogHook(nullptr, nullptr);
}

// `user` is the Host registered in the constructor. Counting and storing happen under the lock;
// the console echo comes after it is released.
void Host::OnLog(int32_t level, const char* text, void* user) {
    auto* host = static_cast<Host*>(user);
    LogLine line{level, text != nullptr ? text : ""};
    {
        std::lock_guard<std::mutex> lock(host->mutex_);
        Tally& t = host->tally_;
        const std::string& s = line.text;
        if (Contains(s, " retry ")) ++t.retries;
        if (Contains(s, "Bad CRC in Response")) ++t.crcErrors;
        if (Contains(s, "Failed to read character from Slave")) ++t.timeouts;
        if (host->MissingGateValue(s)) ++t.missingGates;
        // A long poll keeps only the newest lines; the counts above stay whole.
        constexpr std::size_t kKeep = 20000;
        if (host->log_.size() >= 2 * kKeep) {
            host->log_.erase(host->log_.begin(), host->log_.begin() + static_cast<std::ptrdiff_t>(kKeep));
            host->logBase_ += kKeep;
        }
        host->log_.push_back(line);
    }
    if (host->verbosity_.Shows(level)) Console::Get().Err(ShowLogLine(line));
}

// A "Tag X not found" line opens a pair for X and counts. The next "Tag X not found" for the same
// X while the pair is open is the second look-up of the same value: it is not counted and closes
// the pair. For example, Tag A (counted), Failed to get gate ID Gate A: (pair stays open), Tag A
// (not counted) gives one missing value.
bool Host::MissingGateValue(const std::string& line) {
    // A history value is stored twice, as the gate's value and as a log
    // entry, each looking the gate up: "Tag X not found in Database",
    // "Failed to get gate ID Gate X: rc = 5", then the same again. The second
    // pair is the same value.
    static constexpr char kTag[] = "Tag ";
    static constexpr char kNotFound[] = " not found in Database";
    const auto tag = line.find(kTag);
    const auto end = line.find(kNotFound);
    if (tag != std::string::npos && end != std::string::npos && end > tag) {
        // 4 is the length of "Tag ".
        const std::string address = line.substr(tag + 4, end - tag - 4);
        const bool second = missingPairOpen_ && address == lastMissing_;
        missingPairOpen_ = !second;
        lastMissing_ = address;
        return !second;
    }
    // A "not found in Database" line without a "Tag " before it counts once and leaves the pair
    // state alone.
    if (Contains(line, "not found in Database")) return true;  // a read back: one look-up
    // Any line other than the "Failed to get gate ID" line of the last address closes the pair, so
    // a later Tag line for that address counts again.
    if (!Contains(line, ("Failed to get gate ID Gate " + lastMissing_ + ":").c_str())) missingPairOpen_ = false;
    return false;
}

int32_t Host::Load(const std::string& portName, uint16_t baud, uint16_t dataBits, uint16_t stopBits,
                   uint16_t parity) {
    LoadParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", portName.c_str());
    params.lineFlag = 1;
    params.baudRate = baud;
    params.dataBits = dataBits;
    params.stopBits = stopBits;
    params.parity = parity;
    const int32_t rc = instance_->Request(ZQV_REQ_LOAD, &params);
    // A failed load leaves nothing to end; a load without a port (modem
    // mode) or with one both end with requests 11 and 12.
    loaded_ = true;
    ended_ = false;
    return rc;
}

int32_t Host::ChangeTimeout(const std::string& portName, uint32_t hundredths) {
    ChangeParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", portName.c_str());
    params.timeout = hundredths;
    params.baudRate = 0;  // keep the line settings
    return instance_->Request(ZQV_REQ_CHANGE_PARAMS, &params);
}

int32_t Host::CloseLine() { return instance_->Request(ZQV_REQ_CLOSE_LINE, nullptr); }

int32_t Host::ReopenLine(const std::string& portName) {
    ChangeParams params{};
    std::snprintf(params.portName, sizeof params.portName, "%s", portName.c_str());
    params.timeout = 0xFFFFFFFFu;  // keep the time-out
    params.baudRate = 0;           // keep the line settings
    return instance_->Request(ZQV_REQ_CHANGE_PARAMS, &params);
}

void Host::End() {
    // ended_ is set before the requests, so a second call, from the destructor for example, sends
    // nothing.
    if (!loaded_ || ended_) return;
    ended_ = true;
    instance_->Request(ZQV_REQ_END, nullptr);
    instance_->Request(ZQV_REQ_CLOSE_LINE, nullptr);
}

int32_t Host::Define(const GateSpec& spec, Gate* gate, std::string* why) {
    gate->address = spec.address;
    gate->dataType = spec.dataType;
    gate->tag = TagDescriptor{};
    gate->tag.address = gate->address.c_str();
    gate->tag.dataType = spec.dataType;
    gate->gateId = QelSim_DefineGate(zqv_, spec.address.c_str(), spec.dataType);
    // The mark is taken just before the parse, so Since(mark) holds the lines of this request and
    // whatever else was logged meanwhile.
    const std::size_t mark = Mark();
    const int32_t rc = instance_->Request(ZQV_REQ_PARSE, &gate->tag);
    gate->tag.address = nullptr;  // the string may move with the Gate
    if (rc != ZQV_OK && why != nullptr) {
        // The driver's reason: its lines before the closing "Parse Failed".
        std::string reason;
        // For example, the lines "station out of range" and "Parse Failed" give the reason
        // "station out of range"; several remaining lines are joined with "; ".
        for (const LogLine& line : Since(mark)) {
            if (Contains(line.text, "Parse Failed")) continue;
            if (!reason.empty()) reason += "; ";
            reason += line.text;
        }
        *why = reason;
    }
    return rc;
}

Outcome Host::Request(int32_t code, const Gate& gate, ValueArea* area) {
    TagIoDescriptor io = GateIo(gate.address, gate.dataType, gate.tag, area);
    const std::size_t mark = Mark();
    const int64_t start = SteadyMs();
    Outcome outcome;
    outcome.rc = instance_->Request(code, &io);
    outcome.ms = SteadyMs() - start;
    outcome.log = Since(mark);
    std::lock_guard<std::mutex> lock(mutex_);
    ++tally_.requests;
    // Results 0, 1 and 2 index results[]; negative or larger codes all go to otherResults.
    if (outcome.rc >= 0 && outcome.rc <= 2) {
        ++tally_.results[outcome.rc];
    } else {
        ++tally_.otherResults;
    }
    return outcome;
}

Outcome Host::Read(const Gate& gate) {
    ValueArea area;
    Outcome outcome = Request(ZQV_REQ_READ, gate, &area);
    // The value is decoded only on ZQV_OK; otherwise Outcome::value stays empty.
    if (outcome.rc == ZQV_OK) outcome.value = DecodeValue(gate.dataType, gate.tag.valueBits, area);
    return outcome;
}

Outcome Host::Write(const Gate& gate, const ValueArea& value) {
    // A copy, because Request takes a writable area.
    ValueArea area = value;
    return Request(ZQV_REQ_WRITE, gate, &area);
}

bool Host::DatabaseValue(const Gate& gate, double* value, int32_t* time, int32_t* puts) const {
    return QelSim_GetValue(gate.gateId, value, time, puts) != 0;
}

std::string Host::DatabaseText(const Gate& gate) const {
    // One byte beyond QELSIM_TEXT_SIZE, zero-filled; a zero return from QelSim_GetText gives "".
    char text[QELSIM_TEXT_SIZE + 1] = {};
    if (QelSim_GetText(gate.gateId, text, sizeof text) == 0) return "";
    return Escape(text);
}

std::size_t Host::Mark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number of lines logged so far, trimmed ones included, so a mark stays valid across
    // trims.
    return logBase_ + log_.size();
}

std::vector<LogLine> Host::Since(std::size_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A mark older than the trim starts at the oldest kept line; a mark at or past the end gives
    // no lines.
    const std::size_t from = mark > logBase_ ? mark - logBase_ : 0;
    if (from >= log_.size()) return {};
    return std::vector<LogLine>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

Tally Host::tally() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so the caller reads a consistent set of counts.
    return tally_;
}

}  // namespace zqvomc
