// zqvomc demo: the driver loaded as the host loads it, against the built-in
// station simulator on a pseudo-terminal, every kind of gate exercised, and
// what happened shown as tables.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "commands.h"
#include "console.h"
#include "errors.h"
#include "history.h"
#include "platform.h"
#include "qelsim.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

namespace {

// The demo's station: the simulator's built-in station with a clock five
// minutes slow and a day of history, so that the demo stays short.
omcsim::StationConfig DemoStation(std::time_t now) {
    omcsim::StationConfig config = omcsim::DefaultStationConfig(now);
    config.clockOffset = -300;
    // Records every log interval up to now: a day's worth in each buffer.
    const std::map<int, std::size_t> kRecords = {{1, 96}, {2, 24}, {3, 48}, {4, 12}};
    for (omcsim::HistoryBuffer& buffer : config.buffers) {
        // Any buffer not listed in kRecords keeps the simulator's default records.
        buffer.grow = false;
        if (buffer.number == 4) buffer.columns.resize(1);  // D1 only
        const auto it = kRecords.find(buffer.number);
        if (it == kRecords.end()) continue;
        buffer.records.clear();
        buffer.first = 0;
        const std::time_t step = buffer.interval;
        // last is now rounded down to a whole interval, and the first record is placed count-1
        // intervals before it so the newest record falls on last; with an interval of 900 s, now
        // 1000000 and 96 records, last is 999900 and the first is 914400.
        const std::time_t last = now / step * step;
        omcsim::GenerateRecords(buffer, it->second, last - static_cast<std::time_t>(it->second - 1) * step, config.seed);
    }
    return config;
}

// "HH:MM:SS" as seconds of the day; -1 when it is not such a text.
int SecondsOfDay(const std::string& text) {
    // The text must be exactly eight characters with colons at 2 and 5, and the fields are not
    // range-checked here; "12:34:56" gives 45296.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return -1;
    const auto h = ParseInteger(text.substr(0, 2));
    const auto m = ParseInteger(text.substr(3, 2));
    const auto s = ParseInteger(text.substr(6, 2));
    if (!h || !m || !s) return -1;
    return static_cast<int>(*h * 3600 + *m * 60 + *s);
}

class Demo {
public:
    // SimStation() is dereferenced, so the session must already be open on its simulated station,
    // as RunDemo ensures; config_ is a copy the checks compare against.
    explicit Demo(Session& session)
        : session_(session), host_(session.host()), config_(session.SimStation()->Config()),
          s_(ThreeDigits(config_.address)) {}

    int Run();

private:
    Gate Define(const std::string& address, int32_t type) { return session_.Define(GateSpec{address, type}); }
    // Failures are collected rather than thrown, so every section still runs and Verdict lists
    // them all.
    void Expect(bool ok, const std::string& what) {
        if (!ok) problems_.push_back(what);
    }
    void Out(const std::string& text) { Console::Get().Out(text); }
    void Section(const std::string& title) { Out("\n" + title + "\n"); }

    void SetUp();
    void DefineGates(Table& setup);
    void DefineHistoryGates();
    void ReadSection();
    void ShowAlerts();
    void WriteSection();
    void ScanSection();
    void HistorySection();
    void LogSection();
    int Verdict(int64_t ms);

    Session& session_;
    Host& host_;
    const omcsim::StationConfig config_;
    const std::string s_;  // the station number, three digits
    std::vector<Gate> reads_;
    Gate scanGate_;
    Gate historyGate_;
    std::vector<Gate> alarmGates_;
    std::vector<Gate> historyGates_;  // the gates buffer 1 fills
    std::size_t expectedRecords_ = 0;
    std::vector<std::string> problems_;
};

// The order matters: SetUp defines the gates that later sections use, WriteSection looks for its
// gates in reads_, and LogSection comes last so that the log covers every request.
int Demo::Run() {
    const int64_t start = SteadyMs();
    SetUp();
    ReadSection();
    WriteSection();
    ScanSection();
    HistorySection();
    LogSection();
    return Verdict(SteadyMs() - start);
}

void Demo::SetUp() {
    const DriverInfo& info = host_.info();
    Out("zqvomc demo: the OMC 2650 driver, loaded as the host loads it, against a simulated station\n");
    Out(Cp437ToUtf8(info.banner) + "\n");
    Table setup({"step", "what"});
    // A version of 23 shows as "2.30": tens, a dot, units, then a literal 0.
    setup.Add({"identify", "request 14: \"" + std::string(info.name) + "\" version " + FormatInt(info.version / 10) + "." +
                               FormatInt(info.version % 10) + "0, a context of " + FormatInt(info.contextSize) +
                               " bytes"});
    setup.Add({"station", "simulator \"" + config_.name + "\", address " + FormatInt(config_.address) +
                              (session_.modem() ? ", in-process behind the simulated modem manager"
                                                : ", on a pseudo-terminal")});
    std::string init;
    // Each newline of the init file becomes two spaces so the file fits one table cell.
    for (const char c : session_.InitText()) init += c == '\n' ? std::string("  ") : std::string(1, c);
    setup.Add({"folder", session_.WorkDir() + "/" + session_.InitName() + ": " + Trim(init)});
    setup.Add({"load", "request 1: ZQV " + FormatInt(host_.zqv()) + " on " + session_.LineDescription() + ": ok"});
    // Through the modem manager the station is dialled first (!nnnCON).
    if (session_.modem()) {
        // Only in modem mode is the station dialled; on a pseudo-terminal the line is open as soon
        // as the driver loads.
        const int32_t connected = session_.Connect(config_.address);
        Expect(connected == ZQV_OK, "connect station " + s_ + ": " + ResultText(connected));
        setup.Add({"connect", "!" + s_ + "CON through the modem manager: " + ResultText(connected)});
    }
    DefineGates(setup);
    Out(setup.Render());
}

// Every kind of gate: read, written, and filled by the scan and the retrieval.
void Demo::DefineGates(Table& setup) {
    const std::string& s = s_;
    const std::vector<GateSpec> readSpecs = {
        {"V" + s + "A1", ZQV_TYPE_REAL},    {"V" + s + "A3", ZQV_TYPE_REAL},    {"T" + s, ZQV_TYPE_TEXT},
        {"D" + s, ZQV_TYPE_TEXT},           {"C" + s + "A3L", ZQV_TYPE_REAL},   {"C" + s + "A3H", ZQV_TYPE_REAL},
        {"S" + s + "S2", ZQV_TYPE_REAL},    {"P" + s + "V5", ZQV_TYPE_INT1},    {"P" + s + "V105", ZQV_TYPE_REAL},
        {"I" + s + "P", ZQV_TYPE_INT0},
    };
    // WriteSection finds its gates here by address, so T, D and C...A3H must stay in readSpecs.
    for (const GateSpec& spec : readSpecs) reads_.push_back(session_.Define(spec));
    scanGate_ = Define("!A" + s, ZQV_TYPE_COMMAND);
    historyGate_ = Define("!H" + s + "B1", ZQV_TYPE_COMMAND);
    // One alarm gate for each simulator channel, in channel order; ScanSection maps each one back
    // to its channel by address.
    for (const omcsim::Channel& channel : config_.channels) alarmGates_.push_back(Define("A" + s + channel.name, ZQV_TYPE_INT0));
    DefineHistoryGates();
    // Event buffers fill E and X gates; defined too, so every kind is there.
    for (const char* name : {"E", "X"}) Define(std::string(name) + s + "D1", ZQV_TYPE_INT0);
    // The count is taken from the simulated host database, so it covers every gate defined so far.
    setup.Add({"gates", "request 3: " + FormatInt(QelSim_GateCount()) +
                            " gates defined in the host database, every address accepted by the driver"});
}

// The gates buffer 1 fills, from its channel flags: 1 and 4 the value, 2 the
// minimum, 8 the maximum, 16 the sum, 32 the difference.
void Demo::DefineHistoryGates() {
    std::set<std::string> names;
    for (const omcsim::HistoryBuffer& buffer : config_.buffers) {
        if (buffer.number != 1) continue;
        // The number of records generated for buffer 1 becomes what the retrieval must report.
        expectedRecords_ = buffer.records.size();
        for (const omcsim::BufferColumn& column : buffer.columns) {
            const std::pair<int, const char*> kBits[] = {{1, ""}, {2, "MIN"}, {4, ""}, {8, "MAX"}, {16, "SUM"}, {32, "DIF"}};
            for (const auto& [bit, suffix] : kBits) {
                if ((column.flags & bit) == 0) continue;
                // Flags 1 and 4 both give the plain V gate, so the names set stops a duplicate;
                // with station 1, column A1 with flags 1|8 yields V001A1 and H001A1MAX. The
                // position in historyGates_ is the gate index that history records carry.
                const std::string name = std::string(*suffix != '\0' ? "H" : "V") + s_ + column.name + suffix;
                if (names.insert(name).second) historyGates_.push_back(Define(name, ZQV_TYPE_REAL));
            }
        }
    }
}

// 1. Every readable kind.
void Demo::ReadSection() {
    Section("1. Reading every readable kind (request 5)");
    Table table({"gate", "kind", "value", "result", "time"});
    for (const Gate& gate : reads_) {
        const Outcome outcome = host_.Read(gate);
        table.Add({gate.address, KindName(gate.tag.varKind), outcome.rc == ZQV_OK ? outcome.value : "-",
                   ResultText(outcome.rc), Millis(outcome.ms)});
        Expect(outcome.rc == ZQV_OK, "read " + gate.address + ": " + ResultText(outcome.rc));
    }
    Out(table.Render(2));
    ShowAlerts();
}

// The station's clock is five minutes slow: the time read raises the
// driver's time alert (a date alert too, in the first minutes of a day).
void Demo::ShowAlerts() {
    int timeAlerts = 0;
    // Every alert the host holds is listed, and those containing "Time difference" are counted;
    // exactly one is expected.
    for (int i = 0; i < QelSim_AlertCount(); ++i) {
        char source[64] = {};
        char text[256] = {};
        int32_t id = 0;
        int32_t stamped = 0;
        QelSim_GetAlert(i, source, sizeof source, text, sizeof text, &id, &stamped);
        if (std::string(text).find("Time difference") != std::string::npos) ++timeAlerts;
        Out("  host alert: " + std::string(text) + "\n");
    }
    Expect(timeAlerts == 1, "the station clock, " + FormatInt(-config_.clockOffset) +
                                " s slow, should have raised one time alert, not " + FormatInt(timeAlerts));
}

// 2. The clock and a channel setting.
void Demo::WriteSection() {
    Section("2. Setting the station clock and channel A3's high scaling limit (request 7), then reading back");
    Table table({"gate", "kind", "value", "result", "time", "read back"});
    const std::time_t now = std::time(nullptr);
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"T" + s_, StationTimeText(now)}, {"D" + s_, StationDateText(now)}, {"C" + s_ + "A3H", "20"}};
    for (const auto& [address, text] : writes) {
        const Gate* gate = nullptr;
        // Linear search by address; each address in writes must also be among readSpecs.
        for (const Gate& g : reads_) {
            if (g.address == address) gate = &g;
        }
        ValueArea area;
        std::string why;
        // The text is encoded into the value area according to the gate's data type and value
        // bits, the same way a user-supplied value is encoded.
        EncodeValue(gate->dataType, gate->tag.valueBits, text, &area, &why);
        const Outcome written = host_.Write(*gate, area);
        const Outcome back = host_.Read(*gate);
        table.Add({gate->address, KindName(gate->tag.varKind), text, ResultText(written.rc), Millis(written.ms),
                   back.rc == ZQV_OK ? back.value : ResultText(back.rc)});
        Expect(written.rc == ZQV_OK && back.rc == ZQV_OK, "write " + gate->address + ": " + ResultText(written.rc));
        if (gate->tag.varKind == VK_STATION_TIME) {
            // The time is compared as seconds of the day with a 5 s tolerance, and d >= 86395
            // covers midnight: written 23:59:58 (86398) and read back as 00:00:01 (1) gives d
            // 86397, which passes.
            const int d = std::abs(SecondsOfDay(back.value) - SecondsOfDay(text));
            Expect(SecondsOfDay(back.value) >= 0 && (d <= 5 || d >= 86395), "the station time reads back " + back.value);
        } else if (back.rc == ZQV_OK) {
            // Any other value must read back as the same text, so "20" written must come back as
            // "20".
            Expect(back.value == text, gate->address + " reads back " + back.value + ", not " + text);
        }
    }
    Out(table.Render(2));
}

// 3. Alarm scan.
void Demo::ScanSection() {
    // The scan runs first; its results are then checked in the host database and not in the scan's
    // own outcome.
    const Outcome scan = host_.Read(scanGate_);
    Expect(scan.rc == ZQV_OK, "alarm scan: " + ResultText(scan.rc));
    Section("3. Alarm scan " + scanGate_.address + " (request 5): " + ResultText(scan.rc) + ", " + Millis(scan.ms));
    Table table({"gate", "channel alarm", "value stored"});
    int stored = 0;
    for (const Gate& gate : alarmGates_) {
        const std::string value = StoredValue(host_, gate);
        // A gate counts as stored when StoredValue finds any value for it, so "-" means the scan
        // never wrote it.
        if (value != "-") ++stored;
        std::string alarm = "-";
        for (const omcsim::Channel& c : config_.channels) {
            if ("A" + s_ + c.name == gate.address) alarm = c.alarm;
        }
        table.Add({gate.address, alarm, value});
    }
    Out(table.Render(2));
    Expect(stored == static_cast<int>(alarmGates_.size()),
           "the alarm scan stored " + FormatInt(stored) + " of " + FormatInt(static_cast<long long>(alarmGates_.size())) +
               " alarm channels");
}

// 4. History.
void Demo::HistorySection() {
    // Each returned record names its gate by its index in historyGates_, which the table below
    // relies on.
    const HistoryResult history = RetrieveHistory(session_, historyGate_, historyGates_);
    Expect(history.outcome.rc == ZQV_OK, "history retrieval: " + ResultText(history.outcome.rc));
    Expect(history.recordCount == expectedRecords_, "history: " + FormatInt(static_cast<long long>(history.recordCount)) +
                                                         " records, the station logged " +
                                                         FormatInt(static_cast<long long>(expectedRecords_)));
    Expect(history.gatesFilled == historyGates_.size(),
           "history filled " + FormatInt(static_cast<long long>(history.gatesFilled)) + " of " +
               FormatInt(static_cast<long long>(historyGates_.size())) + " gates");
    std::string span;
    if (!history.records.empty())
        span = ", " + Rfc3339Utc(history.records.front().time) + " to " + Rfc3339Utc(history.records.back().time);
    Section("4. History retrieval " + historyGate_.address + " (request 7): " + ResultText(history.outcome.rc) + ", " +
            FormatInt(static_cast<long long>(history.recordCount)) + " records in " +
            FormatInt(static_cast<long long>(history.gatesFilled)) + " gates" + span + ", " + Millis(history.outcome.ms));
    Table table({"gate", "kind", "values", "first", "last"});
    for (std::size_t i = 0; i < historyGates_.size(); ++i) {
        std::size_t count = 0;
        std::string first = "-";
        std::string last = "-";
        // Records are scanned once per gate; first and last follow the order in which the records
        // were returned.
        for (const HistoryRecord& r : history.records) {
            if (r.gate != i) continue;
            if (count++ == 0) first = RecordValueText(historyGates_[i], r.value);
            last = RecordValueText(historyGates_[i], r.value);
        }
        table.Add({historyGates_[i].address, KindName(historyGates_[i].tag.varKind),
                   FormatInt(static_cast<long long>(count)), first, last});
    }
    Out(table.Render(2));
}

// 5. What the driver said.
void Demo::LogSection() {
    // Since(0) returns every log line from the start of the session.
    const std::vector<LogLine> log = host_.Since(0);
    int levels[3] = {0, 0, 0};
    // Levels are bucketed as 32 and above, 8 to 31, and below 8, so a line at level 16 counts as
    // "at 8".
    for (const LogLine& line : log) ++levels[line.level >= 32 ? 0 : line.level >= 8 ? 1 : 2];
    Section("5. The driver's log: " + FormatInt(static_cast<long long>(log.size())) + " lines (" + FormatInt(levels[0]) +
            " at level 32, " + FormatInt(levels[1]) + " at 8, " + FormatInt(levels[2]) + " at 0); level 32:");
    for (const LogLine& line : log) {
        if (line.level >= 32) Out("  " + Escape(line.text) + "\n");
    }
    Out("\n" + session_.SummaryLine() + "\n");
}

int Demo::Verdict(int64_t ms) {
    if (problems_.empty()) {
        // Milliseconds are shown as seconds with one decimal: 12345 becomes "12.3".
        Out("\ndemo: everything went as expected (" + FormatInt(ms / 1000) + "." + FormatInt(ms / 100 % 10) + " s)\n");
        return kExitOk;
    }
    Out("\ndemo: " + FormatInt(static_cast<long long>(problems_.size())) + " things did not go as expected:\n");
    for (const std::string& p : problems_) Out("  - " + p + "\n");
    return kExitFailed;
}

}  // namespace

int RunDemo(const Options& base) {
    // These options are rejected before anything is opened, because the demo picks its own line
    // and station.
    if (!base.port.empty() || base.modem || base.sim || !base.init.empty())
        throw UsageError("the demo runs its own simulated station: --port, --sim, --modem and --init do not apply");
    Options options = base;
    // Without pseudo-terminals (Windows) the station runs in-process behind
    // the simulated modem manager; the driver then talks to it in modem mode.
    if (HasPseudoTerminals()) {
        options.demo = true;
    } else {
        if (options.trace) throw UsageError(NoPseudoTerminalMessage("--trace"));
        if (options.pace) throw UsageError("--pace needs the simulator's line, which Windows lacks");
        options.modem = true;
        options.demoInModem = true;
    }
    // The station is built around the current time, so each buffer's newest record falls in the
    // current interval.
    options.demoStation = DemoStation(std::time(nullptr));
    Session session(options);
    session.Open();
    Demo demo(session);
    const int code = demo.Run();
    session.Close(false);
    return code;
}

Command AddDemoCommand(CLI::App& app) {
    Command command;
    command.app = app.add_subcommand("demo", "run the demonstration: the simulator, every kind of gate, a table");
    command.app->footer("Runs against its own simulated station; --trace, -v and the fault options apply.");
    // The demo is registered as alone because it opens and closes its own session instead of one
    // that main opens.
    command.alone = [](const Options& options) { return RunDemo(options); };
    return command;
}

}  // namespace zqvomc
