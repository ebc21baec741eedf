// zqvomc as a person runs it: the built program against the station
// simulator, a line nobody answers and a port another program holds; its
// tables, CSV, messages and exit codes.
#include "cli_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace clitest;
namespace fs = std::filesystem;

// ---- the demo ------------------------------------------------------------------

TEST(Demo, RunsEveryKindOfGateAndExitsZero) {
    // The demo runs every section against its own simulator. The test checks the headings, one
    // table row's layout, the clock alert and a 20-second bound.
    const Result r = Zqvomc({"demo"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("demo: everything went as expected"), std::string::npos) << r.out;
    for (const char* part : {"request 14", "request 1: ZQV 1 on pts/", "8N1: ok", "1. Reading every readable kind",
                             "2. Setting the station clock", "3. Alarm scan !A012", "4. History retrieval !H012B1",
                             "96 records in 7 gates", "5. The driver's log", "summary: "}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    // The row is pinned down as two leading blanks, then columns separated by one or more blanks,
    // then a millisecond duration.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  V012A1 +actual value +12\.5 +ok +\d+ ms\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(host alert: ZQVOMC: Time difference greater than 120 secs\.)")));
    EXPECT_LT(r.seconds, 20);
}

// ---- reads and writes ----------------------------------------------------------

TEST(ReadWrite, ReadsEveryReadableKindFromTheSimulator) {
    // Ten addresses are read and eight values are checked against the simulator's defaults. T012
    // and D012 follow the clock, so only their shape is matched below.
    const Result r = Zqvomc({"--sim", "read", "V012A1", "T012", "D012", "C012A3L", "C012A3H", "S012S2", "P012V5",
                             "P012V105", "I012P", "!A012"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const auto rows = Rows(r.out);
    const std::map<std::string, std::string> kValues = {
        {"V012A1", "12.5"}, {"C012A3L", "0"}, {"C012A3H", "10"}, {"S012S2", "2.5"},
        {"P012V5", "7"},    {"P012V105", "1.5"}, {"I012P", "10"},  {"!A012", "1"},
    };
    for (const auto& [gate, value] : kValues) {
        ASSERT_TRUE(rows.count(gate)) << gate << "\n" << r.out;
        const auto& row = rows.at(gate);
        // ... VALUE RESULT N ms
        EXPECT_EQ(row.end()[-4], value) << gate;
        EXPECT_EQ(row.end()[-3], "ok") << gate;
    }
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(T012 +station time +\d\d:\d\d:\d\d +ok)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(D012 +station date +\d\d/\d\d/\d\d +ok)"))) << r.out;
    // The summary counts one request per address given: ten here, all ok.
    EXPECT_NE(r.err.find("summary: 10 requests (10 ok, 0 failed, 0 unreachable)"), std::string::npos) << r.err;
}

TEST(ReadWrite, WritesSettingsAndReadsThemBack) {
    // --read-back reads each gate again after the write, and its value ends the row, which is what
    // rows.at(gate).back() picks.
    const Result r = Zqvomc({"--sim", "write", "--read-back", "C012A3H=20", "S012S2=0.25", "P012V5=9",
                             "P012V105=2.5", "I012Q=45", "T012=12:34:56", "D012=24/02/29"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const auto rows = Rows(r.out);
    const std::map<std::string, std::string> kBack = {{"C012A3H", "20"}, {"S012S2", "0.25"}, {"P012V5", "9"},
                                                      {"P012V105", "2.5"}, {"I012Q", "45"}, {"D012", "24/02/29"}};
    for (const auto& [gate, value] : kBack) {
        ASSERT_TRUE(rows.count(gate)) << gate << "\n" << r.out;
        EXPECT_EQ(rows.at(gate).back(), value) << gate << "\n" << r.out;
    }
    ASSERT_TRUE(rows.count("T012"));
    // Only the first seven characters are compared, so the clock may advance up to 12:34:59
    // between the write and the read-back.
    EXPECT_EQ(rows.at("T012").back().substr(0, 7), "12:34:5") << r.out;
}

TEST(ReadWrite, ARefusedRequestFailsWithTheDriversReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // A012D7 is filled only by scans, so reading it is refused. V012A9 names a channel the
    // simulator lacks, and the driver's error names the address. Either way the exit is 1 and the
    // row says failed.
    const Case kCases[] = {
        {{"--sim", "read", "A012D7"}, "read not allowed for this type"},       // only scans fill it
        {{"--sim", "read", "V012A9"}, "V012A9"},                               // no such channel: Error 5
    };
    for (const Case& c : kCases) {
        const Result r = Zqvomc(c.args);
        EXPECT_EQ(r.exit, 1) << c.args.back() << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(ReadWrite, DamagedAnswersAreRetriedAndCounted) {
    // Only the first *ACVA answer gets a bad CRC. One retry recovers the value, and the summary
    // counts exactly one retry and one CRC error.
    const Result r = Zqvomc({"--sim", "--fault", "crc@*ACVA", "read", "V012A1"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5");
    EXPECT_NE(r.err.find("1 retry, 1 CRC error, 0 time-outs"), std::string::npos) << r.err;
}

// ---- usage errors: one line, exit 64, before any station traffic -----------------

TEST(Usage, BadArgumentsAndUnknownAddressesEndWith64AndOneLine) {
    // Exit 64 is EX_USAGE from sysexits.h. Each case must give that code, one stderr line starting
    // "zqvomc: ", and nothing on stdout.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The cases cover missing parts, clashing options, address forms the driver refuses, malformed
    // values, out-of-range numbers (inf, nan, 1e300), unsuitable file kinds and duplicate station
    // numbers. "20" and "020" are the same station, and 12 is attached in modem mode without being
    // named.
    const Case kCases[] = {
        {{}, "subcommand is required"},
        {{"--sim", "read"}, "ADDRESS is required"},
        {{"--sim", "--nope", "read", "V012A1"}, "--nope"},
        {{"read", "V012A1"}, "say where the station is"},
        {{"--sim", "--port", "ttyS0", "read", "V012A1"}, "exclude each other"},
        {{"--sim", "read", "Q012"}, "unknown address Q012: no address form starts with 'Q'"},
        {{"--sim", "read", "V012"}, "unknown address V012: the driver refused it as a real gate (ZQVOMC: Tag Address V012 too long)"},
        {{"--sim", "read", "A012D7:real"}, "unknown address A012D7: the driver refused it as a real gate"},
        {{"--sim", "read", "V012A1:float"}, "unknown data type \"float\""},
        {{"--sim", "write", "S012S2"}, "expected ADDRESS=VALUE"},
        {{"--sim", "write", "S012S2=abc"}, "\"abc\" is not a real number"},
        {{"--sim", "write", "P012V5=70000"}, "not an integer from 0 to 65535"},
        {{"--sim", "--timeout", "1,5", "read", "V012A1"}, "--timeout: \"1,5\" is not a number"},
        {{"--sim", "--parity", "even", "read", "V012A1"}, "8N1"},
        {{"--sim", "--fault", "bogus", "read", "V012A1"}, "fault"},
        {{"--sim", "connect"}, "modem mode"},
        {{"--sim", "history", "5"}, "buffer is 1, 2, 3 or 4"},
        {{"--sim", "/nonexistent/station.txt", "read", "V012A1"}, "cannot read station file"},
        {{"--sim", "--init", "/nonexistent/zqv.int", "read", "V012A1"}, "initialisation file /nonexistent/zqv.int not found"},
        // Refused before the station is asked, naming the argument.
        {{"--sim", "poll", "--interval", "inf", "V012A1"}, "--interval must be 0.1 to 86400 seconds, not inf"},
        {{"--sim", "poll", "--interval", "nan", "V012A1"}, "--interval must be 0.1 to 86400 seconds, not nan"},
        {{"--sim", "poll", "--interval", "1e300", "V012A1"}, "--interval must be 0.1 to 86400 seconds"},
        {{"--sim", "poll", "--count", "0", "V012A1"}, "--count must be 1 or more"},
        {{"--sim", "--baud", "75136", "read", "V012A1"}, "--baud 75136: the driver's line record holds 50, 75,"},
        {{"--sim", "--fault-rate", "nan", "read", "V012A1"}, "--fault-rate must be 0..1, not nan"},
        {{"--sim", "--timeout", "nan", "read", "V012A1"}, "--timeout must be 0.01 to 60 seconds, not nan"},
        {{"--sim", "--seed", "-1", "read", "V012A1"}, "--seed must be a whole number"},
        {{"--modem", "--attach", "20", "--attach", "020", "read", "V012A1"}, "--attach 020: station number 020 is attached twice"},
        {{"--modem", "--attach", "12", "read", "V012A1"}, "station number 12 is attached twice"},
        {{"--sim", "scan", "--station", "-5"}, "--station -5: a station number is 0..999"},
        {{"--sim", "history", "--station", "1000"}, "--station 1000: a station number is 0..999"},
        {{"--sim", "write", "C012A3H=20", "T012=25:00:00"}, "\"25:00:00\" is not a time HH:MM:SS"},
        {{"--sim", "write", "C012A3H=20", "D012=24/13/01"}, "\"24/13/01\" is not a date YY/MM/DD"},
        {{"--sim", "write", "C012A3H=20", "P012V5=-1"}, "\"-1\" is not an integer from 0 to 65535"},
        {{"--sim", "write", "I012P=65536"}, "\"65536\" is not an integer from 0 to 65535"},
        {{"--sim", "--init", "/dev/zero", "read", "V012A1"}, "initialisation file /dev/zero is a character device"},
        {{"--sim=/dev/zero", "read", "V012A1"}, "station file /dev/zero is a character device"},
        {{"--sim", "poll", "--gates", "/dev/zero"}, "gate file /dev/zero is a character device"},
        {{"--sim", "poll", "--gates", "/tmp"}, "gate file /tmp is a folder"},
        {{"--station-file", "x.txt", "read", "V012A1"}, "--station-file x.txt goes with --sim or --modem"},
    };
    for (const Case& c : kCases) {
        const Result r = Zqvomc(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exit, 64) << joined << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
        // A single line means the message is not followed by a usage dump or a second report.
        EXPECT_EQ(Lines(r.err).size(), 1u) << joined << "\n" << r.err;
        // rfind with position 0 can only match at the start, so this checks that stderr begins
        // with the prefix.
        EXPECT_EQ(r.err.rfind("zqvomc: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << joined << "\n" << r.out;
    }
}

TEST(Usage, HelpReadsWellForTheToolAndEachCommand) {
    // The top-level help must name every command, the three ways to reach a station, --trace and
    // the exit codes. Each command's own help must name that command and exit 0.
    const Result top = Zqvomc({"--help"});
    EXPECT_EQ(top.exit, 0);
    for (const char* part : {"demo", "read", "write", "poll", "scan", "history", "connect", "disconnect", "--port",
                             "--sim", "--modem", "--trace", "Exit codes"}) {
        EXPECT_NE(top.out.find(part), std::string::npos) << part;
    }
    for (const char* command : {"read", "write", "poll", "scan", "history", "connect", "disconnect", "demo"}) {
        const Result r = Zqvomc({command, "--help"});
        EXPECT_EQ(r.exit, 0) << command;
        EXPECT_NE(r.out.find(command), std::string::npos) << command << "\n" << r.out;
    }
    EXPECT_NE(Zqvomc({"history", "--help"}).out.find("--since-last"), std::string::npos);
}

// other.txt gives A1 the value 99.5 instead of the default 12.5. The value read therefore shows
// which station file each spelling loaded.
TEST(Usage, OptionalValuesAndAddressesReadAsAPersonMeansThem) {
    TempDir dir;
    std::string text = "name \"OTHER\"\naddress 12\npassword OMC26\nchannel A1 99.5 0 NS 0.0 100.0 2 0.0 100.0\n";
    text += "buffer 1 RP 0\n  columns A1:1\nbuffer 2 RQ 1\n  columns A1:1\nbuffer 3 RR\n  columns D1:1 D2:1\n"
            "buffer 4 RS\n  columns D1:1\n";
    dir.Write("other.txt", text);
    struct Case {
        std::vector<std::string> args;
        const char* value;
    };
    const Case kCases[] = {
        {{"read", "--sim", "V012A1"}, "12.5"},              // the address is no station file
        {{"--sim", "read", "v012a1"}, "12.5"},              // capitals, as the driver knows addresses
        {{"--sim", "read", "--", "V012A1"}, "12.5"},        // "--" ends the options
        {{"--sim=other.txt", "read", "V012A1"}, "99.5"},
        {{"--sim", "./other.txt", "read", "V012A1"}, "99.5"},
        {{"--sim", "--station-file", "other.txt", "read", "V012A1"}, "99.5"},
    };
    for (const Case& c : kCases) {
        // The runs start inside the temporary folder, so "other.txt" and "./other.txt" resolve
        // there.
        const Result r = Zqvomc(c.args, dir.path());
        ASSERT_EQ(r.exit, 0) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_EQ(Rows(r.out).at("V012A1")[3], c.value) << r.out;
    }
}

// ---- the line: missing, busy, silent ---------------------------------------------

TEST(Line, AMissingInitialisationFileIsAUsageError) {
    // A real port without --init looks for zqvOMC01.int in the working folder. Its absence is a
    // usage error naming both the file and the folder.
    TempDir dir;
    const Result r = Zqvomc({"--port", "ttyS0", "read", "V012A1"}, dir.path());
    EXPECT_EQ(r.exit, 64) << r.err;
    EXPECT_NE(r.err.find("no initialisation file zqvOMC01.int in " + dir.path()), std::string::npos) << r.err;
}

// "ttyNOPE7" is taken as a name under /dev. A missing port counts as unreachable, with exit 2, not
// as a usage error.
TEST(Line, AMissingPortMeansTheStationCannotBeReached) {
    TempDir dir;
    dir.Write("zqvOMC01.int", kInitFile);
    const Result r = Zqvomc({"--port", "ttyNOPE7", "read", "V012A1"}, dir.path());
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("port /dev/ttyNOPE7 does not exist"), std::string::npos) << r.err;
}

// HoldExclusively takes both an flock and TIOCEXCL on the pty's slave end. The message must be the
// same one line with or without --trace.
TEST(Line, APortHeldByAnotherProgramIsBusy) {
    HeldPty pty;
    ASSERT_FALSE(pty.path().empty());
    ASSERT_TRUE(pty.HoldExclusively());
    TempDir dir;
    dir.Write("zqvOMC01.int", kInitFile);
    for (const bool trace : {false, true}) {
        std::vector<std::string> args = {"--port", pty.PortName(), "read", "V012A1"};
        if (trace) args.insert(args.begin(), "--trace");
        const Result r = Zqvomc(args, dir.path());
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("port " + pty.path() + " is busy"), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
}

// No one reads or answers at the pty's master end, so every request times out after 0.1 seconds.
TEST(Line, AStationThatDoesNotAnswerIsUnreachable) {
    HeldPty pty;  // nobody answers on the far end
    ASSERT_FALSE(pty.path().empty());
    TempDir dir;
    const std::string init = dir.Write("omc.int", kInitFile);
    const Result r = Zqvomc({"--port", pty.PortName(), "--init", init, "--timeout", "0.1", "read", "V012A1", "T012"});
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    const auto rows = Rows(r.out);
    // In "V012A1 actual value - unreachable ...", the dash sits at index 3, so the status is at
    // index 4.
    EXPECT_EQ(rows.at("V012A1")[4], "unreachable") << r.out;
    EXPECT_EQ(rows.at("T012")[4], "unreachable") << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(T012 +station time +- +unreachable +not asked)"))) << r.out;
    EXPECT_NE(r.err.find("Failed to connect to Station. Read Failed. Tag V012A1"), std::string::npos) << r.err;
    // The first gate shows the line is silent; the second is not asked.
    EXPECT_NE(r.err.find("zqvomc: no answer on " + pty.PortName() + " at 9600 8N1 from station 012: check cable, "
                         "settings and address"),
              std::string::npos)
        << r.err;
    // Only V012A1 was sent, so the summary counts one request. T012 was given up unasked once the
    // line proved silent.
    EXPECT_NE(r.err.find("summary: 1 request (0 ok, 0 failed, 1 unreachable); 0 retries, 0 CRC errors, 7 time-outs"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.seconds, 15);
}

// A link name this long exceeds what the driver keeps, yet the read must still reach the
// simulator. No trace text may appear without --trace.
TEST(Line, APortNameLongerThanTheDriverKeepsIsRelayed) {
    TempDir dir;
    const std::string link = dir.path() + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
    SimOnLink sim(link);
    ASSERT_TRUE(sim.up());
    const std::string init = dir.Write("omc.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=2\nIFG=50\n");
    const Result r = Zqvomc({"--port", link, "--init", init, "read", "V012A1"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5");
    EXPECT_EQ(r.err.find("frames traced"), std::string::npos) << r.err;  // relayed, not shown
}

// A USB adapter unplugged and plugged in again while polling: its
// /dev/serial/by-id link goes and comes back (here omc-sim ends and a new one
// starts behind the same link).
TEST(Line, APortThatGoesWhilePollingIsSaidOnceAndReopenedWhenBack) {
    TempDir dir;
    const std::string link = dir.path() + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
    auto sim = std::make_unique<SimOnLink>(link);
    ASSERT_TRUE(sim->up());
    const std::string init = dir.Write("omc.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=1\nIFG=50\n");
    RunOptions options;
    options.limitSeconds = 90;
    // The steps run strictly in order, so the restart waits until the tool has reported the port
    // gone. Replacing sim destroys the old SimOnLink, whose Stop is then a no-op because its pid
    // is already -1.
    options.when = {
        // After the first refresh the station's line goes ...
        {"poll 1/", [&] { sim->Stop(); }},
        // ... and once the tool says so, it comes back.
        {"has gone", [&] { sim = std::make_unique<SimOnLink>(link); }},
    };
    // The refreshes while it is gone count too.
    const Result r = Zqvomc({"--port", link, "--init", init, "--timeout", "1", "poll", "V012A1", "--interval", "0.5",
                             "--count", "12"},
                            options);
    // The outage polls still count toward 12, the run ends at 0, and the last table shows the
    // value again.
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("poll 12/12"), std::string::npos) << r.out;
    EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5") << r.out;
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        // The search resumes at at + 1, so every occurrence is counted. Each message must appear
        // exactly once, not once per failed poll.
        for (std::size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("zqvomc: port " + link + " has gone (unplugged, or its far end closed): polling resumes when it is "
                    "back\n"), 1u)
        << r.err;
    EXPECT_EQ(count("zqvomc: port " + link + " is back; polling resumes\n"), 1u) << r.err;
    EXPECT_EQ(count("no answer"), 0u) << r.err;
    EXPECT_EQ(count("Failed to read character"), 0u) << r.err;
}

TEST(Line, TraceShowsEveryFrameWithItsDirection) {
    const Result r = Zqvomc({"--sim", "--trace", "read", "V012A1"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The pattern's doubled backslashes match a literal backslash in the output. The control byte
    // 0x03 and the carriage return must therefore be shown escaped, after a millisecond timestamp
    // and an arrow.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} -> \\x03\\r)"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(-> \*ACVA A1[0-9A-F]{4}\\r)"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(<- "A1",12\.5,0[0-9A-F]{4}\\r)"))) << r.err;
    // Ten frames cover the login exchange and the single read.
    EXPECT_NE(r.err.find("10 frames traced"), std::string::npos) << r.err;
    EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5");
}

// ---- saying what is wrong ----------------------------------------------------------

TEST(Say, FilesAreCheckedWhenLoadedAndByLint) {
    TempDir dir;
    const std::string init = dir.Write("zqvOMC01.int", "012PASSWORD=TOOLONG7\nCOMM_TIMEOUT=2\nIFG=10\n\nTIMEDIFF=60\n");
    const std::string station = dir.Write("north.txt", "name \"N\"\naddress 1012\npassword SEVENCH\n"
                                                       "buffer 1 RP 0\n  columns A1:1\nbuffer 3 RR\n  columns D1:1\n");
    const std::string good = dir.Write("good.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=2\n");
    // When loaded: shown by default, naming the user's file and line.
    const Result load = Zqvomc({"--sim", "--init", init, "read", "V012A1"});
    // Warnings alone do not fail the read: exit 0, with each warning naming the file and line.
    EXPECT_EQ(load.exit, 0) << load.err;
    for (const std::string& part : {init + ":1: password of station 012 is longer than 6 characters",
                                    init + ":3: IFG takes 50 to 1000 ms",
                                    init + ":4: the driver stops reading at this blank line; line 5"}) {
        EXPECT_NE(load.err.find("zqvomc: warning: " + part), std::string::npos) << part << "\n" << load.err;
    }
    // Without a station.
    const Result lint = Zqvomc({"lint", init, station, good});
    // lint needs no station. Problems in any file make the exit 1, while the clean file is still
    // reported as having none.
    EXPECT_EQ(lint.exit, 1) << lint.err;
    // The station defines buffers 1 and 3 only, hence "no buffer 2, 4". Its event buffer has a
    // single column.
    for (const std::string& part :
         {init + ":1: ", station + ":2: address 1012 is over 999", station + ":3: password longer than 6 characters",
          station + ":6: an event buffer needs at least two columns", station + ": no buffer 2, 4",
          good + ": no problem found (initialisation file)"}) {
        EXPECT_NE(lint.out.find(part), std::string::npos) << part << "\n" << lint.out;
    }
    const Result clean = Zqvomc({"lint", good});
    EXPECT_EQ(clean.exit, 0) << clean.out;
    const Result broken = Zqvomc({"lint", dir.Write("bad.txt", "name \"N\"\nbogus 1\n")});
    EXPECT_EQ(broken.exit, 1);
    EXPECT_NE(broken.out.find("bad.txt:2: unknown statement: bogus"), std::string::npos) << broken.out;
}

TEST(Say, AlertsAndAddressesThatDoNotMatchAreShownByDefault) {
    TempDir dir;
    // clock-offset 600 puts the station's clock ten minutes off, past the 120-second limit.
    // Reading V013A1 asks station 13, but the one station present reports address 12.
    const std::string station = dir.Write("slow.txt", "name \"SLOW\"\naddress 12\nclock-offset 600\nchannel A1 12.5\n"
                                                      "buffer 1 RP 0\n  columns A1:1\nbuffer 2 RQ 1\n  columns A1:1\n"
                                                      "buffer 3 RR\n  columns D1:1 D2:1\nbuffer 4 RS\n  columns D1:1 D2:1\n");
    const Result r = Zqvomc({"--sim=" + station, "read", "T012", "V013A1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("zqvomc: host alert: ZQVOMC: Time difference greater than 120 secs."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zqvomc: warning: station 013 was asked, but the station that answered reports address 12"),
              std::string::npos)
        << r.err;
    // -q must silence both the host alert and the address warning, leaving stderr empty.
    const Result quiet = Zqvomc({"--sim=" + station, "-q", "read", "T012", "V013A1"});
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

TEST(Say, VersionPortsAndPlainWords) {
    const Result version = Zqvomc({"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out.rfind("zqvomc 7.0", 0), 0u) << version.out;
    const Result ports = Zqvomc({"ports"});
    EXPECT_EQ(ports.exit, 0) << ports.err;
    EXPECT_FALSE(ports.out.empty());
    // I012Z is refused as an int gate, and the message must say "an int gate", not "a int gate".
    const Result an = Zqvomc({"--sim", "read", "I012Z"});
    EXPECT_NE(an.err.find("the driver refused it as an int gate"), std::string::npos) << an.err;
    // The temporary TempDir lives to the end of the full expression, so the gate file exists
    // throughout the run.
    const Result one = Zqvomc({"--sim", "history", "3", "--gates", TempDir().Write("g.txt", "E012D1\n")});
    // Either count is accepted: no gate at all, or exactly one gate followed by more text.
    EXPECT_TRUE(std::regex_search(one.err, std::regex(R"(records in (0 gates|1 gate,))"))) << one.err;
}

// ---- scans, polls and history -------------------------------------------------

TEST(Scan, StoresTheAlarmStateOfEveryChannel) {
    // A scan stores an alarm state for each channel. The rows' last cell holds the stored number
    // and index 3 the decoded state.
    const Result r = Zqvomc({"--sim", "scan"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("alarm scan !A012: ok"), std::string::npos) << r.out;
    const auto rows = Rows(r.out);
    for (const char* gate : {"A012A1", "A012A2", "A012A3", "A012D1", "A012D2"}) EXPECT_TRUE(rows.count(gate)) << gate;
    EXPECT_EQ(rows.at("A012A2").back(), "256");  // in alarm
    // The states the station listed, decoded as the demo shows them.
    const std::map<std::string, std::string> kStates = {
        {"A012A1", "NS"}, {"A012A2", "AS"}, {"A012A3", "AR"}, {"A012D1", "NR"}, {"A012D2", "AR"}};
    for (const auto& [gate, state] : kStates) EXPECT_EQ(rows.at(gate)[3], state) << gate << "\n" << r.out;
}

TEST(Poll, RefreshesTheTableAndShowsWhatScansStored) {
    TempDir dir;
    // The gate file mixes whole-line comments, a blank line, a type after an address and a
    // trailing comment. All of them must parse.
    const std::string gates = dir.Write("gates.txt", "# levels\nV012A1\nP012V5 int1\n\nA012A2  # filled by the scan\n!A012\n");
    const Result r = Zqvomc({"--sim", "poll", "--gates", gates, "--count", "2", "--interval", "0.1"});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    std::vector<std::string> a2;
    for (const std::string& line : lines) {
        if (line.rfind("A012A2", 0) == 0) a2.push_back(line);
    }
    // Two refreshes give two A012A2 rows. The first is printed before that refresh's !A012 scan
    // has stored anything.
    ASSERT_EQ(a2.size(), 2u) << r.out;
    // The scan comes after A012A2's row in the first refresh; the second shows what it stored.
    EXPECT_TRUE(std::regex_search(a2[0], std::regex(R"(alarm channel +- +-)"))) << a2[0];
    EXPECT_TRUE(std::regex_search(a2[1], std::regex(R"(alarm channel +256 +stored)"))) << a2[1];
    EXPECT_NE(r.out.find("poll 2/2"), std::string::npos);
}

TEST(History, WritesTheRecordsAsCsvAndContinuesWhereTheLastRunEnded) {
    TempDir dir;
    // Column A2:8 comes out as H012A2MAX, and each record gives one CSV row per column, in column
    // order.
    const std::string station = dir.Write("station.txt", R"(name "TEST"
address 12
buffer 1 RP 0
  columns A1:1 A2:8
  record 24/05/01 12:00:00 1.5 2.5
  record 24/05/01 12:15:00 -0.125 3
buffer 2 RQ 1
  columns A1:1
buffer 3 RR
  columns D1:1 D2:1
  record 24/05/01 06:00:00 D1 5
buffer 4 RS
  columns D1:1
)");
    const Result first = Zqvomc({"--sim", station, "history", "--since-last"}, dir.path());
    ASSERT_EQ(first.exit, 0) << first.out << first.err;
    EXPECT_EQ(first.out,
              "gate,time,value\n"
              "V012A1,2024-05-01T12:00:00Z,1.5\n"
              "H012A2MAX,2024-05-01T12:00:00Z,2.5\n"
              "V012A1,2024-05-01T12:15:00Z,-0.125\n"
              "H012A2MAX,2024-05-01T12:15:00Z,3\n");
    // The summary names the buffer's request, counts the records and gates, and gives the span of
    // record times.
    EXPECT_NE(first.err.find("history !H012B1: ok, 2 records in 2 gates, 2024-05-01T12:00:00Z to 2024-05-01T12:15:00Z"),
              std::string::npos)
        << first.err;
    // With --since-last and no --state, the position is kept in zqvomc-history.state in the
    // working folder.
    EXPECT_TRUE(fs::exists(dir.path() + "/zqvomc-history.state"));

    // Nothing new since: only the header, and the state stays.
    const Result again = Zqvomc({"--sim", station, "history", "--since-last"}, dir.path());
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, "gate,time,value\n");
    // Four values are skipped: two records times two columns, all at or before the stored
    // position.
    EXPECT_NE(again.err.find("4 older ones skipped"), std::string::npos) << again.err;

    // An event buffer, into a file.
    const Result events = Zqvomc({"--sim", station, "history", "3", "-o", "events.csv"}, dir.path());
    ASSERT_EQ(events.exit, 0) << events.err;
    std::ifstream csv(dir.path() + "/events.csv");
    std::stringstream text;
    text << csv.rdbuf();
    EXPECT_EQ(text.str(), "gate,time,value\nE012D1,2024-05-01T06:00:00Z,5\n");
}

// A damaged frame in the data answer: the driver asks for the answer again
// and stores only what the first try did not; the CSV is the clean run's,
// no value lost and none twice.
TEST(History, ADamagedDataFrameLosesAndRepeatsNothing) {
    // The clean run's CSV is the reference. Each damaged run's CSV must match it byte for byte.
    const Result clean = Zqvomc({"--sim", "history", "1"});
    ASSERT_EQ(clean.exit, 0) << clean.err;
    // The two specs pick two different *PRDA frames to damage, so the retry is checked at two
    // places in the transfer.
    for (const char* fault : {"crc@*PRDA#3", "crc@*PRDA#1500"}) {
        const Result damaged = Zqvomc({"--sim", "--fault", fault, "history", "1"});
        ASSERT_EQ(damaged.exit, 0) << fault << "\n" << damaged.err;
        EXPECT_NE(damaged.err.find("1 retry, 1 CRC error"), std::string::npos) << fault << "\n" << damaged.err;
        EXPECT_EQ(damaged.out, clean.out) << fault;
    }
}

// ---- files the tool writes: nothing lost ----------------------------------------

// A station whose buffers hold what loses data when handled carelessly: A3
// logs two quantities that both go to V012A3, and D1 an event and its reset
// in one second.
const char kSameSecondStation[] = R"(name "TEST"
address 12
buffer 1 RP 0
  columns A1:1 A3:5
  record 24/05/01 12:00:00 1.5 2.5 3.5
  record 24/05/01 12:15:00 -0.125 4 5
buffer 2 RQ 1
  columns A1:1
buffer 3 RR
  columns D1:1 D2:1
  record 24/05/01 06:00:00 D1 1
  record 24/05/01 06:00:00 D1 0
buffer 4 RS
  columns D1:1
)";

TEST(DataLoss, TheStateFileOnlyEverReplacesARegularFile) {
    TempDir dir;
    const std::string station = dir.Write("station.txt", kSameSecondStation);
    fs::create_directory(dir.path() + "/folder");
    // A device, a device that is never full, and a folder are all refused as state files before
    // anything is fetched.
    for (const std::string& state : {std::string("/dev/full"), std::string("/dev/zero"), dir.path() + "/folder"}) {
        const Result r = Zqvomc({"--sim", station, "history", "--since-last", "--state", state}, dir.path());
        EXPECT_EQ(r.exit, 64) << state << "\n" << r.err;
        EXPECT_NE(r.err.find("state file " + state + " is "), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    struct stat info {};
    // /dev/zero must still be a character device, which shows that no run replaced it with a
    // regular file, even when run as root.
    ASSERT_EQ(stat("/dev/zero", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    // A link is followed: the file it names gets the state, the link stays.
    fs::create_directory(dir.path() + "/kept");
    fs::create_symlink(dir.path() + "/kept/history.state", dir.path() + "/link.state");
    const Result r = Zqvomc({"--sim", station, "history", "--since-last", "--state", "link.state"}, dir.path());
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/link.state"));
    // The state line starts with the station and the buffer, so "012 1 " shows that buffer 1's
    // position was saved through the link.
    EXPECT_NE(ReadText(dir.path() + "/kept/history.state").find("012 1 "), std::string::npos);
}

TEST(DataLoss, AFailedWriteFailsAndDoesNotAdvanceTheState) {
    TempDir dir;
    const std::string station = dir.Write("station.txt", kSameSecondStation);
    // Standard output on a full device.
    RunOptions full;
    full.cwd = dir.path();
    // Writes to /dev/full fail with ENOSPC. The CSV error must be reported with exit 1, and no
    // state file may be written.
    full.stdoutFile = "/dev/full";
    const Result r = Zqvomc({"--sim", station, "history", "--since-last"}, full);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the CSV to standard output: No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() + "/zqvomc-history.state"));
    // -o on a device is refused before the station is asked.
    const Result device = Zqvomc({"--sim", station, "history", "-o", "/dev/full"}, dir.path());
    EXPECT_EQ(device.exit, 64) << device.err;
    EXPECT_NE(device.err.find("CSV file /dev/full is a character device"), std::string::npos) << device.err;

    // A disk that fills while the CSV is written: the old file stays, the
    // state too.
    dir.Write("levels.csv", "precious\n");
    RunOptions small;
    small.cwd = dir.path();
    // RunChild sets RLIMIT_FSIZE and ignores SIGXFSZ, so a write past 4000 bytes fails with an
    // error instead of killing the process.
    small.fileSizeLimit = 4000;
    const Result filled = Zqvomc({"--sim", "history", "-o", "levels.csv", "--since-last"}, small);
    EXPECT_EQ(filled.exit, 1) << filled.err;
    EXPECT_NE(filled.err.find("cannot write the CSV file levels.csv"), std::string::npos) << filled.err;
    EXPECT_EQ(ReadText(dir.path() + "/levels.csv"), "precious\n");
    EXPECT_FALSE(fs::exists(dir.path() + "/zqvomc-history.state"));
    // No entry may contain ".levels.csv", so no hidden sibling of the output file is left after
    // the failed write.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".levels.csv"), std::string::npos) << entry.path();
}

TEST(DataLoss, AFailedFetchKeepsTheOldFile) {
    HeldPty pty;  // nobody answers
    ASSERT_FALSE(pty.path().empty());
    TempDir dir;
    const std::string init = dir.Write("omc.int", kInitFile);
    dir.Write("precious.csv", "gate,time,value\nV012A1,2024-05-01T12:00:00Z,1.5\n");
    // The station never answers, so the fetch fails with exit 2 before any data arrives.
    const Result r = Zqvomc({"--port", pty.PortName(), "--init", init, "--timeout", "0.1", "history", "--station", "12",
                             "-o", "precious.csv", "--since-last"},
                            dir.path());
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(ReadText(dir.path() + "/precious.csv"), "gate,time,value\nV012A1,2024-05-01T12:00:00Z,1.5\n");
    EXPECT_NE(r.err.find("precious.csv is kept as it was"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() + "/zqvomc-history.state"));
    EXPECT_FALSE(fs::exists(dir.path() + "/precious.csv.partial"));
}

TEST(DataLoss, EveryValueOfASecondIsWrittenAndResumedWithoutGapOrRepeat) {
    TempDir dir;
    const std::string station = dir.Write("station.txt", kSameSecondStation);
    const Result values = Zqvomc({"--sim", station, "history", "1"}, dir.path());
    ASSERT_EQ(values.exit, 0) << values.err;
    // The A3:5 column logs two quantities that both map to V012A3. Each record therefore gives two
    // V012A3 rows, both kept.
    EXPECT_EQ(values.out,
              "gate,time,value\n"
              "V012A1,2024-05-01T12:00:00Z,1.5\n"
              "V012A3,2024-05-01T12:00:00Z,2.5\n"
              "V012A3,2024-05-01T12:00:00Z,3.5\n"
              "V012A1,2024-05-01T12:15:00Z,-0.125\n"
              "V012A3,2024-05-01T12:15:00Z,4\n"
              "V012A3,2024-05-01T12:15:00Z,5\n");

    // The event is fetched first; its reset, logged later in the same
    // second, comes with the next run, and nothing is repeated. One station
    // (one station file) whose buffer grows between the runs.
    const std::string first = dir.Write("events.txt", std::string(kSameSecondStation).replace(
                                                         std::string(kSameSecondStation).find("  record 24/05/01 06:00:00 D1 0\n"),
                                                         std::strlen("  record 24/05/01 06:00:00 D1 0\n"), ""));
    // events.txt first lacks the reset record. It is then rewritten in place, so the same path
    // serves as the grown station.
    const Result one = Zqvomc({"--sim", first, "history", "3", "--since-last"}, dir.path());
    ASSERT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out, "gate,time,value\nE012D1,2024-05-01T06:00:00Z,1\n");
    dir.Write("events.txt", kSameSecondStation);
    const Result two = Zqvomc({"--sim", first, "history", "3", "--since-last"}, dir.path());
    ASSERT_EQ(two.exit, 0) << two.err;
    // The second run must return only the reset logged in the same second as the event. The event
    // itself is not repeated.
    EXPECT_EQ(two.out, "gate,time,value\nE012D1,2024-05-01T06:00:00Z,0\n");
    const Result three = Zqvomc({"--sim", first, "history", "3", "--since-last"}, dir.path());
    ASSERT_EQ(three.exit, 0) << three.err;
    EXPECT_EQ(three.out, "gate,time,value\n");
}

TEST(DataLoss, RecordsAcrossAClockChangeKeepTheStationsZone) {
    // The night summer time ends in Germany; the station keeps UTC+1 all year.
    TempDir dir;
    std::string text = "name \"TEST\"\naddress 12\nbuffer 1 RP 0\n  columns A1:1\n";
    for (const char* time : {"01:30", "02:00", "02:15", "02:30", "02:45", "03:00", "03:15"})
        text += std::string("  record 24/10/27 ") + time + ":00 1\n";
    text += "buffer 2 RQ 1\n  columns A1:1\nbuffer 3 RR\n  columns D1:1 D2:1\nbuffer 4 RS\n  columns D1:1\n";
    const std::string station = dir.Write("station.txt", text);
    RunOptions berlin;
    berlin.cwd = dir.path();
    berlin.env = {{"TZ", "Europe/Berlin"}};
    // UTC+01:00 subtracts one hour from every station time. For example, 01:30 local becomes
    // 00:30Z, and the times stay in order across the night the local zone falls back.
    const Result fixed = Zqvomc({"--sim", station, "--station-tz", "UTC+01:00", "history"}, berlin);
    ASSERT_EQ(fixed.exit, 0) << fixed.err;
    EXPECT_EQ(fixed.out,
              "gate,time,value\n"
              "V012A1,2024-10-27T00:30:00Z,1\nV012A1,2024-10-27T01:00:00Z,1\nV012A1,2024-10-27T01:15:00Z,1\n"
              "V012A1,2024-10-27T01:30:00Z,1\nV012A1,2024-10-27T01:45:00Z,1\nV012A1,2024-10-27T02:00:00Z,1\n"
              "V012A1,2024-10-27T02:15:00Z,1\n");
    EXPECT_EQ(fixed.err.find("clock change"), std::string::npos) << fixed.err;
    // The gateway's spelling of the same offset means the same; no zone is not UTC.
    const Result tzForm = Zqvomc({"--sim", station, "--station-tz", "<+01>-1", "history"}, berlin);
    EXPECT_EQ(tzForm.exit, 0) << tzForm.err;
    EXPECT_EQ(tzForm.out, fixed.out);
    // An empty --station-tz is refused with exit 64 rather than read as UTC.
    const Result none = Zqvomc({"--sim", station, "--station-tz", "", "history"}, berlin);
    EXPECT_EQ(none.exit, 64);
    EXPECT_NE(none.err.find("--station-tz : no zone given"), std::string::npos) << none.err;

    const Result local = Zqvomc({"--sim", station, "history"}, berlin);
    ASSERT_EQ(local.exit, 0) << local.err;
    // The 8 lines are the header plus all 7 records. Without --station-tz the local zone converts
    // them, and a warning names the option.
    EXPECT_EQ(Lines(local.out).size(), 8u) << local.out;  // every value, though some at the wrong hour
    EXPECT_NE(local.err.find("cross a clock change of the local time zone"), std::string::npos) << local.err;
    EXPECT_NE(local.err.find("--station-tz"), std::string::npos) << local.err;

    const Result bad = Zqvomc({"--sim", station, "--station-tz", "Mars/Olympus", "history"}, berlin);
    EXPECT_EQ(bad.exit, 64);
    EXPECT_NE(bad.err.find("--station-tz Mars/Olympus: unknown time zone"), std::string::npos) << bad.err;
}

TEST(DataLoss, RecordsBeyondTheHostsTimeAreCountedAndReported) {
    TempDir dir;
    const std::string station = dir.Write("station.txt", R"(name "TEST"
address 12
buffer 1 RP 0
  columns A1:1
  record 38/01/19 03:00:00 1
  record 38/01/19 04:00:00 2
  record 38/01/20 00:00:00 3
buffer 2 RQ 1
  columns A1:1
buffer 3 RR
  columns D1:1 D2:1
buffer 4 RS
  columns D1:1
)");
    // Only the first record falls before the time the message names. The other two are counted as
    // not written, and the run exits 1.
    const Result r = Zqvomc({"--sim", station, "history"}, dir.path());
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "gate,time,value\nV012A1,2038-01-19T03:00:00Z,1\n");
    EXPECT_NE(r.err.find("2 values not written: their record time is after 2038-01-19T03:14:07Z"), std::string::npos)
        << r.err;
}

TEST(DataLoss, AnInterruptedFetchWritesWhatArrivedAndLeavesNoSecrets) {
    TempDir dir;
    const std::string tmp = dir.path() + "/tmp";
    fs::create_directory(tmp);
    // -o a.state and --state ./a.state are the same file, which is a usage error with exit 64.
    const Result same = Zqvomc({"--sim", "history", "--since-last", "-o", "a.state", "--state", "./a.state"}, dir.path());
    EXPECT_EQ(same.exit, 64) << same.err;
    EXPECT_NE(same.err.find("name the same file"), std::string::npos) << same.err;

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        RunOptions options;
        options.cwd = dir.path();
        // Temporary files go to their own folder through TMPDIR, so the check below can require it
        // to be empty after each signal.
        options.env = {{"TMPDIR", tmp}};
        options.signalWhen = "Reading History Data from Buffer 1";
        options.signal = signal;
        // 2000 records at the line's real speed: far longer than the test waits.
        const Result r = Zqvomc({"--sim", "--pace", "--baud", "2400", "-v", "history", "--since-last"}, options);
        EXPECT_EQ(r.exit, 128 + signal) << r.err;
        EXPECT_NE(r.err.find("zqvomc: interrupted: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the state file is not advanced"), std::string::npos) << r.err;
        const auto lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "gate,time,value");
        // Each line after the header must be a whole row: a V or H gate, an ISO UTC time and a
        // number. A row cut off by the signal would fail the match.
        for (std::size_t i = 1; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"([VH]012A\d\w*,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,[-0-9.e]+)")))
                << lines[i];
        EXPECT_FALSE(fs::exists(dir.path() + "/zqvomc-history.state"));
        EXPECT_TRUE(fs::is_empty(tmp)) << "the working folder with the password is left";
        EXPECT_LT(r.seconds, 30);
    }
}

TEST(DataLoss, OmcSimLinksOnlyWhereNothingElseIs) {
    TempDir dir;
    const std::string kept = dir.Write("kept.txt", "mine\n");
    RunOptions options;
    options.limitSeconds = 20;
    // An existing regular file at the --link path must be refused with exit 64 and kept as it was,
    // never replaced by a link.
    const Result r = RunProgram(OMC_SIM_PATH, {"--link", kept}, options);
    EXPECT_EQ(r.exit, 64) << r.err;
    EXPECT_NE(r.err.find(kept), std::string::npos) << r.err;
    EXPECT_FALSE(fs::is_symlink(kept));
    EXPECT_EQ(ReadText(kept), "mine\n");
}

// ---- modem mode ------------------------------------------------------------------

TEST(Modem, ConnectsReadsAndReportsStationsThatDoNotAnswer) {
    // In modem mode station 12 is reachable without --attach. Connecting to 99, where nothing is
    // attached, is unreachable with exit 2.
    const Result read = Zqvomc({"--modem", "read", "V012A1"});
    ASSERT_EQ(read.exit, 0) << read.out << read.err;
    EXPECT_EQ(Rows(read.out).at("V012A1")[3], "12.5");
    EXPECT_NE(read.err.find("station 012 connected through the modem manager (handle "), std::string::npos);

    const Result connect = Zqvomc({"--modem", "connect"});
    EXPECT_EQ(connect.exit, 0) << connect.out << connect.err;
    EXPECT_TRUE(std::regex_search(connect.out, std::regex(R"(!012CON +connect +handle \d+ +ok)"))) << connect.out;

    const Result silent = Zqvomc({"--modem", "connect", "99"});  // nothing attached at 99
    EXPECT_EQ(silent.exit, 2) << silent.out << silent.err;
    EXPECT_NE(silent.out.find("unreachable"), std::string::npos);

    // Attaching station 20 lets the disconnect reach a station other than the default one.
    const Result hangUp = Zqvomc({"--modem", "--attach", "20", "disconnect", "20"});
    EXPECT_EQ(hangUp.exit, 0) << hangUp.out << hangUp.err;
    EXPECT_TRUE(std::regex_search(hangUp.out, std::regex(R"(!020DIS +disconnect +disconnected +ok)"))) << hangUp.out;
}

}  // namespace
