// The Windows test host: runs under Wine (or on Windows) and drives the real
// ZQVWNOMC.dll the way the host system does, LoadLibrary and ZqvMain.
//
//   zqv_wintest.exe PORT     e.g. COM12, a COM port with an omc-sim station
//   zqv_wintest.exe --no-serial   only identification, the null device and
//                                 modem mode
//
// Serial mode runs the driver against the station simulator on the other end
// of the COM port; modem mode runs the same requests through the simulated
// modem manager with an in-process station. (The Win32 port layer on its own
// is checked by the serial-port suite, zqv_port_tests.exe.) Each check prints
// one PASS or FAIL line; the last line is "N passed, N failed"; the exit code
// is 1 when any check failed.
#include <windows.h>

#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsim.h"
#include "zqvmmsim.h"
#include "zqvomc/host_services.h"
#include "zqvomc/zqvomc.h"

// The host's 32-bit layouts (zqvomc.h checks each record).
static_assert(sizeof(void*) == 4, "the test host is a 32-bit program");

namespace {

// The station that every gate address names with "012". The modem station and the warm start use
// it too.
constexpr uint16_t kStation = 12;

// Running totals for all checks. main prints them last, and any failure makes the exit code 1.
int g_passed = 0;
int g_failed = 0;

// On failure the optional printf-style detail is formatted into 512 bytes, and vsnprintf truncates
// anything longer. The ": " separator is printed only when the detail is not empty. The caller's
// detail arguments are evaluated even when the check passes.
void Check(bool ok, const char* name, const char* detailFormat = nullptr, ...) {
    if (ok) {
        ++g_passed;
        std::printf("PASS %s\n", name);
        return;
    }
    ++g_failed;
    char detail[512] = "";
    if (detailFormat != nullptr) {
        va_list args;
        va_start(args, detailFormat);
        std::vsnprintf(detail, sizeof detail, detailFormat, args);
        va_end(args);
    }
    std::printf("FAIL %s%s%s\n", name, detail[0] != '\0' ? ": " : "", detail);
}

// Binary mode writes "\n" as is, with no CR added on Windows. False comes back on a short write or
// a failed close, since buffered data may only fail to reach the file when it is closed.
bool WriteTextFile(const char* name, const char* text) {
    FILE* f = std::fopen(name, "wb");
    if (f == nullptr) return false;
    const std::size_t length = std::strlen(text);
    const bool ok = std::fwrite(text, 1, length, f) == length;
    return std::fclose(f) == 0 && ok;
}

// A line matches only when it equals the text exactly. Lines that QelSim_GetLogLine cannot return
// (result 0) are skipped.
bool LogHas(const char* text) {
    const int32_t count = QelSim_LogLineCount();
    for (int32_t i = 0; i < count; ++i) {
        char line[1024];
        int32_t level = 0;
        if (QelSim_GetLogLine(i, &level, line, sizeof line) != 0 && std::strcmp(line, text) == 0) return true;
    }
    return false;
}

void DumpLog(const char* why) {
    std::printf("  driver log (%s):\n", why);
    const int32_t count = QelSim_LogLineCount();
    // At most the last 30 lines are shown: 45 lines start at index 15, and fewer than 30 start at
    // 0.
    for (int32_t i = count > 30 ? count - 30 : 0; i < count; ++i) {
        char line[1024];
        int32_t level = 0;
        if (QelSim_GetLogLine(i, &level, line, sizeof line) != 0) std::printf("    [%2d] %s\n", level, line);
    }
}

// Length 8, with the separator at positions 2 and 5 and a digit everywhere else. "12:34:56" passes
// with ':' but not with '/'.
bool IsClockText(const char* text, char separator) {
    // "HH:MM:SS" or "YY/MM/DD"
    if (std::strlen(text) != 8) return false;
    for (int i = 0; i < 8; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if ((i == 2 || i == 5) ? text[i] != separator : !digit) return false;
    }
    return true;
}

// ---- the driver as the host sees it -----------------------------------------

class Driver {
public:
    // If GetProcAddress fails, module_ stays set and Load returns false. Call must only be used
    // after Load returned true, because main_ is still null otherwise.
    bool Load(const char* path) {
        module_ = ::LoadLibraryA(path);
        if (module_ == nullptr) return false;
        FARPROC entry = ::GetProcAddress(module_, "ZqvMain");
        if (entry == nullptr) return false;
        static_assert(sizeof entry == sizeof main_, "function pointers");
        // FARPROC and ZqvMainFn are different function pointer types. The bytes are copied after
        // the static_assert has shown that both have the same size.
        std::memcpy(&main_, &entry, sizeof main_);
        return true;
    }
    HMODULE Module() const { return module_; }
    int32_t Call(void* context, int32_t code, uint32_t zqv, void* argument) const {
        // A fresh request on the stack for each call, holding the context, request code, ZQV
        // number and argument. The driver's integer result is returned unchanged.
        ZqvRequest request{};
        request.context = context;
        request.requestCode = code;
        request.zqvNumber = zqv;
        request.argument = argument;
        return main_(&request);
    }

private:
    HMODULE module_ = nullptr;
    ZqvMainFn main_ = nullptr;
};

// A gate as the host keeps it: defined in the host's database, its address
// parsed by the driver, and a value area.
struct Gate {
    // gate.io.address and gate.io.value point into this Gate's own string and array. A copy of a
    // Gate still points at the original's, so gateId is the only field that holds its meaning in a
    // copy.
    std::string address;
    int32_t dataType = 0;
    int32_t gateId = 0;
    TagIoDescriptor io{};
    // The driver writes numbers into the first bytes and texts such as the clock into the whole
    // 128-byte area.
    alignas(4) unsigned char value[128] = {};

    float Real() const { return ZqvValueReal(value); }
    // Reads the stored 16-bit word as signed, so 0xFFF9 comes back as -7.
    int16_t Word() const { return static_cast<int16_t>(ZqvValueWord(value)); }
    const char* Text() const { return reinterpret_cast<const char*>(value); }
    void SetReal(float f) { ZqvSetValueReal(value, f); }
    void SetWord(int16_t w) {
        // ZqvSetValueWord writes only bytes two and three. Zeroing the value area first keeps
        // leftover bytes from an earlier real in bytes zero and one.
        std::memset(value, 0, ZQV_VALUE_SIZE);
        ZqvSetValueWord(value, static_cast<uint16_t>(w));
    }
    // Texts longer than 127 characters are cut so that the terminator still fits.
    void SetText(const char* text) { std::snprintf(reinterpret_cast<char*>(value), sizeof value, "%s", text); }
};

class Instance {
public:
    // The context starts zeroed at the size identify reported, and each request of this instance
    // gets it. The Driver must outlive the Instance, since only a reference is kept.
    Instance(const Driver& driver, uint32_t zqv, uint32_t contextSize)
        : driver_(driver), zqv_(zqv), context_(contextSize, 0) {}

    int32_t Request(int32_t code, void* argument) { return driver_.Call(context_.data(), code, zqv_, argument); }

    // lineFlag 1 makes load open the named port; SampleFileChecks passes 0 and opens none. The
    // name is truncated to the field if it is too long. The line is always 9600 baud, 8 data bits,
    // one stop bit, no parity.
    int32_t LoadOn(const char* port) {
        LoadParams params{};
        std::snprintf(params.portName, sizeof params.portName, "%s", port);
        params.lineFlag = 1;
        params.baudRate = 9600;
        params.dataBits = 8;
        params.stopBits = ZQV_ONESTOPBIT;
        params.parity = ZQV_NOPARITY;
        return Request(ZQV_REQ_LOAD, &params);
    }

    // Defines the gate in the host database and lets the driver parse it;
    // false when the driver refuses the address.
    bool Define(Gate& gate, const char* address, int32_t dataType) {
        // The address is stored before its c_str() is handed out, so tag and io point at the
        // Gate's own copy. The gate is registered with the database before the parse, so gateId
        // exists even when the driver refuses the address.
        gate.address = address;
        gate.dataType = dataType;
        // The ZQV number is cut to 8 bits for the database.
        gate.gateId = QelSim_DefineGate(static_cast<uint8_t>(zqv_), address, dataType);
        TagDescriptor tag{};
        tag.address = gate.address.c_str();
        tag.dataType = dataType;
        if (Request(ZQV_REQ_PARSE, &tag) != 0) return false;
        // Only after a successful parse is io rebuilt from the station, variable kind, index,
        // auxiliary code and value bits that the driver filled into the tag. A refused address
        // leaves io as it was.
        gate.io = TagIoDescriptor{};
        gate.io.address = gate.address.c_str();
        gate.io.station = tag.station;
        gate.io.varKind = tag.varKind;
        gate.io.varIndex = tag.varIndex;
        gate.io.auxCode = tag.auxCode;
        gate.io.valueBits = tag.valueBits;
        gate.io.dataType = dataType;
        gate.io.value = gate.value;
        return true;
    }

    // Read and write hand the driver io, and through io.value the driver reads or fills this
    // gate's value area.
    int32_t Read(Gate& gate) { return Request(ZQV_REQ_READ, &gate.io); }
    int32_t Write(Gate& gate) { return Request(ZQV_REQ_WRITE, &gate.io); }

private:
    const Driver& driver_;
    uint32_t zqv_;
    std::vector<unsigned char> context_;
};

int32_t LogEntries(const Gate& gate) { return QelSim_LogEntryCount(gate.gateId); }

// How many times the database stored a value for the gate, or -1 when the value cannot be fetched.
int32_t Puts(const Gate& gate) {
    double value = 0;
    int32_t time = 0;
    int32_t puts = 0;
    return QelSim_GetValue(gate.gateId, &value, &time, &puts) != 0 ? puts : -1;
}

// ---- identification and the exports ------------------------------------------

uint32_t IdentifyChecks(const Driver& driver) {
    DriverInfo info{};
    // The context is neither read nor written: a garbage pointer is fine.
    const int32_t rc = driver.Call(reinterpret_cast<void*>(static_cast<uintptr_t>(0x10)), ZQV_REQ_IDENTIFY, 0, &info);
    // The name has to match exactly, trailing space included.
    Check(rc == 0 && info.version == 70 && info.name != nullptr && std::strcmp(info.name, "OMC 2650 ") == 0,
          "identify: version 70 and the name \"OMC 2650 \"", "rc %d version %u", rc, info.version);
    Check(info.baudRate == 9600 && info.dataBits == 8 && info.stopBits == 0 && info.parity == 0 &&
              info.field5 == 4 && info.field10 == 3,
          "identify: default line 9600 8N1 and the host words 4 and 3");
    // The banner is 1 + 6 × 63 = 379 bytes: a leading newline, then six lines of 63 bytes. The
    // byte after the newline is checked against 0xDA.
    const bool bannerShape = info.banner != nullptr && std::strlen(info.banner) == 1 + 6 * 63 &&
                             info.banner[0] == '\n' && static_cast<unsigned char>(info.banner[1]) == 0xDA;
    Check(bannerShape, "identify: the banner is six framed lines of code page 437");
    // At least the per-station tables (passwords, login flags, connections,
    // history read state of five buffers: position, date, known mark) and
    // the five history header blocks.
    const uint32_t tables = 1000 * 7 + 1000 * 4 + 1000 * 2 + 1000 * 5 * (20 + 20 + 1) + 5 * 3000;
    Check(info.contextSize >= tables && info.contextSize < 2 * tables, "identify: the context size holds the tables",
          "%u", info.contextSize);
    // Neither decorated form of the name may be exported, only "ZqvMain" itself.
    Check(::GetProcAddress(driver.Module(), "_ZqvMain@4") == nullptr &&
              ::GetProcAddress(driver.Module(), "ZqvMain@4") == nullptr,
          "exports: ZqvMain only under its plain name");
    // The size is returned even when the checks above failed, and each later Instance allocates
    // that many bytes.
    return info.contextSize;
}

// ---- every kind of gate --------------------------------------------------------

struct GateSet {
    // One gate for each kind of address. refusedValue repeats alarm[0]'s address "A012A1" so that
    // it can be read directly and refused.
    Gate value1, value2, value3, time, date, scaleLow, scaleHigh, factor, statusWord, statusReal, intervalP,
        intervalQ, alarmScan, history1, history3, history4, alarm[5], aggregate[4], rr[2], rs[2], refusedValue;
};

void DefineGates(Instance& instance, GateSet& g, const char* zqv2) {
    // bool &= always evaluates its right side, so every gate is defined even after one fails. A
    // single check reports them all.
    bool ok = true;
    ok &= instance.Define(g.value1, "V012A1", ZQV_TYPE_REAL);
    ok &= instance.Define(g.value2, "V012A2", ZQV_TYPE_REAL);
    ok &= instance.Define(g.value3, "V012A3", ZQV_TYPE_REAL);
    ok &= instance.Define(g.time, "T012", ZQV_TYPE_TEXT);
    ok &= instance.Define(g.date, "D012", ZQV_TYPE_TEXT);
    ok &= instance.Define(g.scaleLow, "C012A3L", ZQV_TYPE_REAL);
    ok &= instance.Define(g.scaleHigh, "C012A3H", ZQV_TYPE_REAL);
    ok &= instance.Define(g.factor, "S012S2", ZQV_TYPE_REAL);
    ok &= instance.Define(g.statusWord, "P012V5", ZQV_TYPE_INT1);
    ok &= instance.Define(g.statusReal, "P012V105", ZQV_TYPE_REAL);
    ok &= instance.Define(g.intervalP, "I012P", ZQV_TYPE_INT0);
    ok &= instance.Define(g.intervalQ, "I012Q", ZQV_TYPE_INT0);
    ok &= instance.Define(g.alarmScan, "!A012", ZQV_TYPE_COMMAND);
    ok &= instance.Define(g.history1, "!H012B1", ZQV_TYPE_COMMAND);
    ok &= instance.Define(g.history3, "!H012B3", ZQV_TYPE_COMMAND);
    ok &= instance.Define(g.history4, "!H012B4", ZQV_TYPE_COMMAND);
    const char* alarms[5] = {"A012A1", "A012A2", "A012A3", "A012D1", "A012D2"};
    for (int i = 0; i < 5; ++i) ok &= instance.Define(g.alarm[i], alarms[i], ZQV_TYPE_INT0);
    const char* aggregates[4] = {"H012A1MIN", "H012A1MAX", "H012A2SUM", "H012A3DIF"};
    for (int i = 0; i < 4; ++i) ok &= instance.Define(g.aggregate[i], aggregates[i], ZQV_TYPE_REAL);
    ok &= instance.Define(g.rr[0], "E012D1", ZQV_TYPE_INT0);
    ok &= instance.Define(g.rr[1], "E012D2", ZQV_TYPE_INT0);
    ok &= instance.Define(g.rs[0], "X012D1", ZQV_TYPE_INT0);
    ok &= instance.Define(g.rs[1], "X012D2", ZQV_TYPE_INT1);
    ok &= instance.Define(g.refusedValue, "A012A1", ZQV_TYPE_INT0);
    Check(ok, (std::string(zqv2) + ": every gate address parses").c_str());
}

// A check passes only when the return code matches and the value test holds. The shown value
// appears only on failure.
void Expect(int32_t rc, int32_t want, bool valueOk, const std::string& name, const char* shown) {
    Check(rc == want && valueOk, name.c_str(), "rc %d (want %d), value %s", rc, want, shown);
}

void ReadEveryKind(Instance& instance, GateSet& g, const std::string& mode) {
    char shown[128];
    int32_t rc = instance.Read(g.value1);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.value1.Real()));
    Expect(rc, 0, g.value1.Real() == 12.5f, mode + ": read actual value V012A1 = 12.5", shown);

    rc = instance.Read(g.value2);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.value2.Real()));
    Expect(rc, 0, g.value2.Real() == 47.25f, mode + ": read actual value V012A2 = 47.25", shown);

    // A rise in the alert count across the time and date reads means the driver found the station
    // clock and the PC clock apart.
    const int32_t alertsBefore = QelSim_AlertCount();
    rc = instance.Read(g.time);
    Expect(rc, 0, IsClockText(g.time.Text(), ':'), mode + ": read station time T012", g.time.Text());
    rc = instance.Read(g.date);
    Expect(rc, 0, IsClockText(g.date.Text(), '/'), mode + ": read station date D012", g.date.Text());
    Check(QelSim_AlertCount() == alertsBefore, (mode + ": station and PC clocks agree (no alert)").c_str(),
          "%d alerts raised", QelSim_AlertCount() - alertsBefore);

    rc = instance.Read(g.scaleLow);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.scaleLow.Real()));
    Expect(rc, 0, g.scaleLow.Real() == 0.0f, mode + ": read scaling low limit C012A3L = 0", shown);
    rc = instance.Read(g.scaleHigh);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.scaleHigh.Real()));
    Expect(rc, 0, g.scaleHigh.Real() == 10.0f, mode + ": read scaling high limit C012A3H = 10", shown);

    rc = instance.Read(g.factor);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.factor.Real()));
    Expect(rc, 0, g.factor.Real() == 2.5f, mode + ": read scaling factor S012S2 = 2.5", shown);

    rc = instance.Read(g.statusWord);
    std::snprintf(shown, sizeof shown, "%d", g.statusWord.Word());
    Expect(rc, 0, g.statusWord.Word() == 7, mode + ": read actual status P012V5 = 7", shown);
    rc = instance.Read(g.statusReal);
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(g.statusReal.Real()));
    Expect(rc, 0, g.statusReal.Real() == 1.5f, mode + ": read actual status P012V105 = 1.5", shown);

    rc = instance.Read(g.intervalP);
    std::snprintf(shown, sizeof shown, "%d", g.intervalP.Word());
    Expect(rc, 0, g.intervalP.Word() == 10, mode + ": read system interval I012P = 10", shown);

    int32_t putsBefore = 0;
    // Comparing the total store count before and after the scan shows whether the alarm scan wrote
    // to the alarm gates.
    for (const Gate& a : g.alarm) putsBefore += Puts(a);
    rc = instance.Read(g.alarmScan);
    int32_t putsAfter = 0;
    for (const Gate& a : g.alarm) putsAfter += Puts(a);
    std::snprintf(shown, sizeof shown, "%d, alarm gates stored %d times", g.alarmScan.Word(), putsAfter - putsBefore);
    Expect(rc, 0, g.alarmScan.Word() == 1 && putsAfter > putsBefore,
           mode + ": read alarm scan !A012 fills the alarm gates", shown);

    // A history command passes when it returns rc 0, reports 1 in its own value and adds log
    // entries to at least one of its receiver gates.
    auto historyRead = [&](Gate& command, const Gate* receivers, int count, const char* what) {
        int32_t before = 0;
        for (int i = 0; i < count; ++i) before += LogEntries(receivers[i]);
        const int32_t result = instance.Read(command);
        int32_t after = 0;
        for (int i = 0; i < count; ++i) after += LogEntries(receivers[i]);
        std::snprintf(shown, sizeof shown, "%d, %d history entries", command.Word(), after - before);
        Expect(result, 0, command.Word() == 1 && after > before, mode + ": read history " + command.address + what,
               shown);
    };
    // Copies are enough here: historyRead uses only their gateId.
    const Gate values[3] = {g.value1, g.value2, g.value3};
    historyRead(g.history1, values, 3, " logs values with their times");
    historyRead(g.history3, g.rr, 2, " fills the RR gates");
    historyRead(g.history4, g.rs, 2, " fills the RS gates");
    int32_t aggregates = 0;
    // Passes if any aggregate gate got any log entry or any store.
    for (const Gate& a : g.aggregate) aggregates += LogEntries(a) + Puts(a);
    Check(aggregates > 0, (mode + ": history fills the MIN/MAX/SUM/DIF gates").c_str());

    // An alarm channel gate is refused with rc 1 when it is read directly.
    rc = instance.Read(g.refusedValue);
    Check(rc == 1, (mode + ": read of an alarm channel gate is refused").c_str(), "rc %d", rc);
}

void WriteEveryKind(Instance& instance, GateSet& g, const std::string& mode) {
    char shown[128];
    // Clock: set what the station shows (so the clocks keep agreeing).
    int32_t rc = instance.Read(g.time);
    std::string now = g.time.Text();
    g.time.SetText(now.c_str());
    rc = instance.Write(g.time);
    Expect(rc, 0, true, mode + ": write station time T012", now.c_str());
    rc = instance.Read(g.date);
    std::string today = g.date.Text();
    g.date.SetText(today.c_str());
    rc = instance.Write(g.date);
    Expect(rc, 0, true, mode + ": write station date D012", today.c_str());

    g.scaleHigh.SetReal(20.0f);
    rc = instance.Write(g.scaleHigh);
    // The area is zeroed before the read-back, so 20 can only come from the station. The same
    // pattern follows for each written gate below.
    g.scaleHigh.SetReal(0.0f);
    const int32_t back = instance.Read(g.scaleHigh);
    std::snprintf(shown, sizeof shown, "read back %d: %g", back, static_cast<double>(g.scaleHigh.Real()));
    Expect(rc, 0, back == 0 && g.scaleHigh.Real() == 20.0f, mode + ": write scaling high limit C012A3H = 20", shown);

    g.factor.SetReal(0.75f);
    rc = instance.Write(g.factor);
    g.factor.SetReal(0.0f);
    instance.Read(g.factor);
    std::snprintf(shown, sizeof shown, "read back %g", static_cast<double>(g.factor.Real()));
    Expect(rc, 0, g.factor.Real() == 0.75f, mode + ": write scaling factor S012S2 = 0.75", shown);

    g.statusWord.SetWord(9);
    rc = instance.Write(g.statusWord);
    g.statusWord.SetWord(0);
    instance.Read(g.statusWord);
    std::snprintf(shown, sizeof shown, "read back %d", g.statusWord.Word());
    Expect(rc, 0, g.statusWord.Word() == 9, mode + ": write actual status P012V5 = 9", shown);

    g.statusReal.SetReal(2.25f);
    rc = instance.Write(g.statusReal);
    g.statusReal.SetReal(0.0f);
    instance.Read(g.statusReal);
    std::snprintf(shown, sizeof shown, "read back %g", static_cast<double>(g.statusReal.Real()));
    Expect(rc, 0, g.statusReal.Real() == 2.25f, mode + ": write actual status P012V105 = 2.25", shown);

    g.intervalQ.SetWord(25);
    rc = instance.Write(g.intervalQ);
    g.intervalQ.SetWord(0);
    instance.Read(g.intervalQ);
    std::snprintf(shown, sizeof shown, "read back %d", g.intervalQ.Word());
    Expect(rc, 0, g.intervalQ.Word() == 25, mode + ": write system interval I012Q = 25", shown);

    rc = instance.Write(g.alarmScan);
    Expect(rc, 0, true, mode + ": write alarm scan !A012", "-");
    rc = instance.Write(g.history3);
    Expect(rc, 0, true, mode + ": write history !H012B3", "-");

    // An actual value cannot be written. The driver returns 1 and logs the tag with its reason.
    rc = instance.Write(g.value1);
    Check(rc == 1 && LogHas("ZQVOMC: Tag V012A1, write not allowed for this type"),
          (mode + ": write of an actual value is refused").c_str(), "rc %d", rc);
}

// ---- the three line kinds ------------------------------------------------------

void SerialChecks(const Driver& driver, uint32_t contextSize, const char* portName) {
    // The file name carries the ZQV number: zqvOMC01.int belongs to instance 1, just as 02, 03 and
    // 04 go with the modem, null-device and sample instances. The logged "Setting Comms timeout to
    // 2" shows load read this file.
    const bool fileOk = WriteTextFile("zqvOMC01.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=2\nIFG=50\n");
    Check(fileOk, "serial: initialisation file written");
    Instance instance(driver, 1, contextSize);
    // Log lines from earlier sections are cleared, so LogHas can only find this load's lines.
    QelSim_ClearLogLines();
    const int32_t load = instance.LoadOn(portName);
    Check(load == 0 && LogHas("ZQVOMC: Setting Comms timeout to 2"), "serial: load opens the COM port", "rc %d",
          load);
    if (load != 0) {
        DumpLog("load failed");
        return;
    }
    GateSet gates;
    DefineGates(instance, gates, "serial");
    // The driver log is printed only if a check in this section failed.
    const int failedBefore = g_failed;
    ReadEveryKind(instance, gates, "serial");
    WriteEveryKind(instance, gates, "serial");

    // Line control: close and reopen, a warm start with its drain, then end.
    int32_t rc = instance.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    // While the line is closed a read must fail with any nonzero code. After the reopen the same
    // read must succeed.
    const int32_t whileClosed = instance.Read(gates.value1);
    const int32_t reopened = instance.Request(ZQV_REQ_REOPEN_LINE, nullptr);
    const int32_t afterReopen = instance.Read(gates.value1);
    Check(rc == 0 && whileClosed != 0 && reopened == 0 && afterReopen == 0,
          "serial: close line, reads fail, reopen line, reads work", "close %d, read %d, reopen %d, read %d", rc,
          whileClosed, reopened, afterReopen);
    WarmStartParams warm{kStation};
    // Warm start for station 12. The next read must still return the station's 47.25.
    rc = instance.Request(ZQV_REQ_WARM_START, &warm);
    const int32_t afterWarm = instance.Read(gates.value2);
    Check(rc == 0 && afterWarm == 0 && gates.value2.Real() == 47.25f,
          "serial: warm start drains the line and the next read logs in again", "warm %d, read %d", rc, afterWarm);

    ChangeParams change{};
    std::snprintf(change.portName, sizeof change.portName, "%s", portName);
    // The station keeps the same port name. Only the time-out and the speed change.
    change.timeout = 300;
    change.baudRate = 19200;
    change.dataBits = 8;
    // The port admits one opener: the line is closed before it is reopened
    // with the new settings under the same name.
    instance.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    rc = instance.Request(ZQV_REQ_CHANGE_PARAMS, &change);
    const int32_t afterChange = instance.Read(gates.value1);
    Check(rc == 0 && afterChange == 0, "serial: change line parameters opens the port at 19200 baud",
          "change %d, read %d", rc, afterChange);

    if (g_failed != failedBefore) DumpLog("serial failures");
    // END and then CLOSE_LINE must both return 0.
    rc = instance.Request(ZQV_REQ_END, nullptr);
    const int32_t closed = instance.Request(ZQV_REQ_CLOSE_LINE, nullptr);
    Check(rc == 0 && closed == 0, "serial: end and close line", "end %d, close %d", rc, closed);
}

void NullDeviceChecks(const Driver& driver, uint32_t contextSize) {
    Check(WriteTextFile("zqvOMC03.int", "IFG=50\nCOMM_TIMEOUT=1\n"), "null device: initialisation file written");
    Instance instance(driver, 3, contextSize);
    QelSim_ClearLogLines();
    // Writes to NUL vanish and no answer ever comes back, so a read fails with rc 2. The log names
    // "Slave 3", this instance's ZQV number.
    const int32_t load = instance.LoadOn("NUL");
    Check(load == 0, "null device: load opens NUL", "rc %d", load);
    Gate value;
    // The result of Define is not checked here. The read below is the check.
    instance.Define(value, "V012A1", ZQV_TYPE_REAL);
    const int32_t rc = instance.Read(value);
    Check(rc == 2 && LogHas("ZQVOMC: Failed to read character from Slave 3"),
          "null device: sends vanish and every receive fails", "rc %d", rc);
    instance.Request(ZQV_REQ_END, nullptr);
    instance.Request(ZQV_REQ_CLOSE_LINE, nullptr);
}

// The release package's sample initialisation file, copied here as
// zqvOMC04.int: every line is a key the driver accepts.
void SampleFileChecks(const Driver& driver, uint32_t contextSize) {
    // Without the file, one failing check is recorded and the section ends.
    if (::GetFileAttributesA("zqvOMC04.int") == INVALID_FILE_ATTRIBUTES) {
        Check(false, "sample initialisation file: zqvOMC04.int present");
        return;
    }
    Instance instance(driver, 4, contextSize);
    QelSim_ClearLogLines();
    LoadParams params{};  // lineFlag 0: read the file, open no line
    const int32_t rc = instance.Request(ZQV_REQ_LOAD, &params);
    int complaints = 0;
    const int32_t count = QelSim_LogLineCount();
    for (int32_t i = 0; i < count; ++i) {
        char line[1024];
        int32_t level = 0;
        if (QelSim_GetLogLine(i, &level, line, sizeof line) == 0) continue;
        // Searching without the first letter catches "Illegal" and "illegal", "Invalid" and
        // "invalid" alike.
        if (std::strstr(line, "llegal") != nullptr || std::strstr(line, "nvalid") != nullptr) ++complaints;
    }
    // Four settings from the sample file have to appear in the log as the driver accepted them.
    Check(rc == 0 && complaints == 0 && LogHas("ZQVOMC: ZQV 4. Password set to 7086") &&
              LogHas("ZQVOMC: ZQV 4. Time difference set set to 120") && LogHas("ZQVOMC: Setting Comms timeout to 4") &&
              LogHas("ZQVOMC: ZQV 4. IFG is set to 100"),
          "sample initialisation file: every line accepted", "rc %d, %d complaints", rc, complaints);
    if (g_failed != 0 && complaints != 0) DumpLog("sample file");
}

// Returns an empty string when the file is missing or empty. ModemChecks counts an empty string as
// a failure.
std::string ReadTextFile(const char* name) {
    std::string text;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    return text;
}

// The modem manager's station is built from station.txt, the file that the
// simulator on the COM port serves.
void ModemChecks(const Driver& driver, uint32_t contextSize) {
    // The modem-manager simulator starts with no stations or connections. Station 12 is then built
    // from the text of station.txt.
    ZqvmmSim_Reset();
    const std::string station = ReadTextFile("station.txt");
    Check(!station.empty() && ZqvmmSim_AttachStationText(kStation, station.c_str()) == 0,
          "modem: station 12 of station.txt attached to the modem manager");
    // The "MODEM" line switches load into modem mode, so the port name NUL is given only to
    // satisfy load.
    Check(WriteTextFile("zqvOMC02.int", "MODEM\n012PASSWORD=OMC26\nIFG=50\n"), "modem: initialisation file written");
    Instance instance(driver, 2, contextSize);
    QelSim_ClearLogLines();
    const int32_t load = instance.LoadOn("NUL");
    Check(load == 0 && LogHas("ZQVOMC: Driver is set to work with a Modem"), "modem: load in modem mode", "rc %d",
          load);
    if (load != 0) return;
    GateSet gates;
    DefineGates(instance, gates, "modem");
    Gate connect, disconnect, answer;
    bool ok = instance.Define(connect, "!012CON", ZQV_TYPE_COMMAND);
    ok &= instance.Define(disconnect, "!012DIS", ZQV_TYPE_COMMAND);
    ok &= instance.Define(answer, "$x02x012", ZQV_TYPE_INT0);
    Check(ok, "modem: connection gate addresses parse");
    const int failedBefore = g_failed;

    int32_t rc = instance.Read(gates.value1);
    // Before !012CON has been written, station 12 has no connection and a read returns 1.
    Check(rc == 1, "modem: a station that was never connected is not read", "rc %d", rc);

    rc = instance.Write(connect);
    // The simulator's handle for station 12 is nonzero only if the dial created a connection. The
    // next read of !012CON must report the same handle.
    const uint16_t handle = ZqvmmSim_HandleOf(kStation);
    Check(rc == 0 && handle != 0, "modem: write !012CON dials and logs in", "rc %d, handle %u", rc, handle);
    rc = instance.Read(connect);
    Check(rc == 0 && static_cast<uint16_t>(connect.Word()) == handle,
          "modem: read !012CON gives the connection handle", "rc %d, %d", rc, connect.Word());

    ReadEveryKind(instance, gates, "modem");
    WriteEveryKind(instance, gates, "modem");

    rc = instance.Write(disconnect);
    Check(rc == 0 && ZqvmmSim_OpenConnections() == 0, "modem: write !012DIS hangs up", "rc %d", rc);
    // After a requested disconnect, reads come from the database. The database value is set to
    // 99.5 and the area zeroed, so 99.5 can only come from the database.
    QelSim_SetValue(gates.value1.gateId, 99.5);
    gates.value1.SetReal(0.0f);
    rc = instance.Read(gates.value1);
    Check(rc == 0 && gates.value1.Real() == 99.5f, "modem: a station disconnected on request reads from the database",
          "rc %d, %g", rc, static_cast<double>(gates.value1.Real()));

    // An incoming call that the modem manager accepted: the host writes its
    // handle into the auto-answer gate.
    uint16_t incoming = 0;
    // An incoming call is simulated by connecting station 12 directly through the modem manager.
    // Its handle, which must be below 256, is then written into the auto-answer gate.
    const int32_t accepted = ZQVMM_Connect(kStation, 400, &incoming);
    answer.SetWord(static_cast<int16_t>(incoming));
    rc = instance.Write(answer);
    Check(accepted == 0 && incoming < 256 && rc == 0, "modem: an incoming call is taken over by the auto-answer gate",
          "connect %d handle %u, rc %d", accepted, incoming, rc);
    rc = instance.Read(gates.value3);
    Check(rc == 0 && gates.value3.Real() == 3.75f, "modem: the incoming connection serves reads", "rc %d", rc);

    if (g_failed != failedBefore) DumpLog("modem failures");
    rc = instance.Request(ZQV_REQ_END, nullptr);
    // END must leave the modem manager with no open connection.
    Check(rc == 0 && ZqvmmSim_OpenConnections() == 0, "modem: end hangs up every connection", "rc %d, %d open", rc,
          ZqvmmSim_OpenConnections());
}

}  // namespace

int main(int argc, char** argv) {
    // stdout is unbuffered, so every PASS and FAIL line printed so far is already out if the
    // process stops early.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char* portName = nullptr;
    bool serial = true;
    // "--no-serial" anywhere turns the serial section off. Any other argument is taken as the port
    // name, and the last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-serial") == 0) {
            serial = false;
        } else {
            portName = argv[i];
        }
    }
    if (serial && portName == nullptr) {
        std::fprintf(stderr, "usage: zqv_wintest PORT | --no-serial\n");
        return 2;
    }

    // The host simulator is reset before the driver is loaded.
    QelSim_Reset();

    Driver driver;
    const bool loaded = driver.Load("ZQVWNOMC.dll");
    Check(loaded, "LoadLibrary ZQVWNOMC.dll and find ZqvMain", "error %lu", ::GetLastError());
    if (loaded) {
        const uint32_t contextSize = IdentifyChecks(driver);
        // The sections run with ZQV numbers 1, 4, 3 and 2 in this order, each with its own
        // initialisation file and context.
        if (serial) SerialChecks(driver, contextSize, portName);
        SampleFileChecks(driver, contextSize);
        NullDeviceChecks(driver, contextSize);
        ModemChecks(driver, contextSize);
    }

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
