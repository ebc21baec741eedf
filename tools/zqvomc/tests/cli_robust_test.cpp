// zqvomc under what people and attackers do to it: pipes that close, its own
// input files named as outputs, half-valid write lists, folders it cannot
// write, control bytes in every text it shows, signals, long command lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"

namespace {

using namespace clitest;
namespace fs = std::filesystem;

// A shell line, run with bash; its standard output and error captured.
Result Shell(const std::string& line, int limitSeconds = 60) {
    // The binary's path is passed in the environment, so a shell line names it as "$ZQVOMC". The
    // child gets SIGKILL once limitSeconds pass.
    RunOptions options;
    options.limitSeconds = limitSeconds;
    options.env = {{"ZQVOMC", ZQVOMC_PATH}};
    return RunProgram("/bin/bash", {"-c", line}, options);
}

// Whether a text shows anything but printable ASCII, tabs and line ends:
// an escape sequence or a binary byte that would reach the terminal.
bool HasRawBytes(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 other than line end and tab count as raw, as do DEL and every byte from
        // 0x80 up. Any UTF-8 text would fail the check too. Example: "\x1b[31m" starts with 0x1B,
        // which is below 0x20, so the result is true.
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte >= 0x7F) return true;
    }
    return false;
}

TEST(Pipe, AClosedPipeEndsEveryCommandAtOnce) {
    // The first command polls without end and the second would run for 1000 x 0.2 = 200 seconds.
    // Only the closed pipe may stop either of them within the limit.
    for (const char* command : {"--sim poll --interval 1 V012A1", "--sim poll --interval 0.2 --count 1000 V012A1 V012A2"}) {
        const Result r =
            Shell(std::string("timeout 20 \"$ZQVOMC\" ") + command + " | head -1; echo \"status ${PIPESTATUS[0]}\"", 40);
        EXPECT_NE(r.out.find("status 141"), std::string::npos) << command << "\n" << r.out << r.err;
        // The bound sits below timeout's 20 seconds, so passing needs the pipe, not timeout, to
        // have ended the run.
        EXPECT_LT(r.seconds, 15) << command;
        EXPECT_FALSE(HasRawBytes(r.err)) << r.err;
    }
}

// --count counts the polls whether the port is there or not.
TEST(Pipe, CountEndsAPollWhosePortHasGone) {
    // The simulator stops when the first "poll 1/" appears. The remaining three polls find no
    // port, yet they still count toward --count 4, and the run ends with exit 2.
    TempDir dir;
    const std::string link = dir.path() + "/usb-FTDI_FT232R_USB_UART_B2-if00-port0";
    auto sim = std::make_unique<SimOnLink>(link);
    ASSERT_TRUE(sim->up());
    const std::string init = dir.Write("omc.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=1\nIFG=50\n");
    RunOptions options;
    options.limitSeconds = 40;
    // RunProgram runs the action once, from its read loop, as soon as the text shows in either
    // stream.
    options.when = {{"poll 1/", [&] { sim->Stop(); }}};
    const Result r = Zqvomc({"--port", link, "--init", init, "poll", "V012A1", "--interval", "0.5", "--count", "4"},
                            options);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("poll 4/4"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 30);
}

// -o and --state never name a file the run reads, however spelt.
TEST(OwnFiles, OutputsNamingAnInputOfTheRunAreRefused) {
    // Each case names an input through a different spelling: the same path, a symbolic link, a
    // hard link, a "/./" path, --state instead of -o, and a modem --attach file. The refusal must
    // therefore rest on the file itself, not on its name.
    TempDir dir;
    const std::string station = dir.Write("station.txt", "address 12\nbuffer 1 RP 0\n  columns A1:1\n"
                                                         "  record 24/05/01 12:00:00 1.5\n");
    const std::string gates = dir.Write("gates.txt", "V012A1\n");
    const std::string init = dir.Write("zqv.int", "012PASSWORD=OMC26\nCOMM_TIMEOUT=1\nIFG=50\n");
    fs::create_symlink(station, dir.path() + "/link.txt");
    fs::create_hard_link(gates, dir.path() + "/hard.txt");
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } const cases[] = {
        {{"--sim=" + station, "history", "-o", station}, station},
        {{"--sim", "--station-file", station, "history", "-o", dir.path() + "/link.txt"}, station},
        {{"--sim", "history", "--gates", gates, "-o", dir.path() + "/hard.txt"}, gates},
        {{"--sim", "--init", init, "history", "-o", dir.path() + "/./zqv.int"}, init},
        {{"--sim=" + station, "history", "--since-last", "--state", station}, station},
        {{"--modem", "--attach", "20=" + station, "history", "-o", station}, station},
    };
    for (const Case& c : cases) {
        // The content is read before the run so the last check can show the input was left exactly
        // as it was.
        const std::string before = ReadText(c.file);
        const Result r = Zqvomc(c.args, dir.path());
        EXPECT_EQ(r.exit, 64) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find("is an input of this run"), std::string::npos) << r.err;
        // A "history !H" line in stderr would mean the request went out. The refusal has to come
        // before any station traffic.
        EXPECT_EQ(r.err.find("history !H"), std::string::npos) << "the station was asked\n" << r.err;
        EXPECT_EQ(ReadText(c.file), before);
    }
}

// A write list is checked whole: values and gate kinds, before the first write.
TEST(WriteList, NothingIsWrittenWhenAnyItemCannotBe) {
    // Each list pairs a valid C012A3H=20 with one item that cannot be written. The valid item
    // comes first, so a tool that checked items one at a time would already have sent it.
    for (const char* bad : {"V012A1=5", "A012A2=1", "H012A1MIN=2", "E012D1=1"}) {
        // -v puts the line traffic on stderr. This is what lets the "*SCAL" check see whether any
        // write frame left.
        const Result r = Zqvomc({"--sim", "-v", "write", "C012A3H=20", bad});
        EXPECT_EQ(r.exit, 64) << bad << "\n" << r.out << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("*SCAL"), std::string::npos) << "written:\n" << r.err;
    }
}

// The folder of -o is found unwritable before the station is asked.
TEST(OwnFiles, AnUnwritableOutputFolderIsFoundFirst) {
    TempDir dir;
    // Root bypasses permission bits, so a 0555 folder would not stop it. For root a kernel-backed
    // folder stands in.
    std::string folder = "/sys";  // not even root may create files there
    if (geteuid() != 0) {
        folder = dir.path() + "/ro";
        fs::create_directory(folder);
        // A mode of 0555 allows listing and entering but never creating, so the output file cannot
        // be made.
        chmod(folder.c_str(), 0555);
    }
    const Result r = Zqvomc({"--sim", "history", "1", "-o", folder + "/levels.csv"});
    EXPECT_EQ(r.exit, 64) << r.err;
    EXPECT_NE(r.err.find("cannot write in " + folder), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("history !H"), std::string::npos) << "the station was asked\n" << r.err;
    // Write permission is given back before TempDir's destructor removes the folder.
    if (geteuid() != 0) chmod(folder.c_str(), 0755);
}

// Texts from files, arguments and stations reach the terminal escaped.
TEST(Escape, NoRawControlBytesReachTheTerminal) {
    TempDir dir;
    // Escape sequences are planted in every source the tool echoes: a gate file, a station file, a
    // binary file, a write value, an address type, lint arguments and an unknown command.
    const std::string gates = dir.Write("gates.txt", "V012A1 \x1b[31mred\n");
    const std::string statement = dir.Write("statement.txt", "address 12\n\x1b[2Jboom 1\n");
    // The string is split after "\x7f" so the hex escape does not take in the letters that follow.
    // The explicit length 12 keeps the bytes after the embedded NUL, where the plain C-string
    // constructor would stop.
    const std::string binary = dir.Write("binary.txt", std::string("\x7f" "ELF\x02\x01\x01\x00\x1b[H", 12));
    const std::vector<std::vector<std::string>> runs = {
        {"--sim", "poll", "--once", "--gates", gates},
        {"--sim=" + statement, "read", "V012A1"},
        {"--sim=" + binary, "read", "V012A1"},
        {"--sim", "write", "C012A3H=\x1b[2J"},
        {"--sim", "read", "V012A1:\x1b]0;title\x07"},
        {"lint", statement, binary},
        {"frobnicate\x1b[5m"},
    };
    for (const auto& args : runs) {
        const Result r = Zqvomc(args, dir.path());
        // Every input here is bad, so each run must fail. The checks below are about how the
        // failure is shown.
        EXPECT_NE(r.exit, 0) << args.back();
        EXPECT_FALSE(HasRawBytes(r.out)) << args.back() << "\n" << r.out;
        EXPECT_FALSE(HasRawBytes(r.err)) << args.back() << "\n" << r.err;
        // At least one "\x" must appear, so the control bytes are shown escaped rather than
        // silently dropped.
        EXPECT_NE((r.out + r.err).find("\\x"), std::string::npos) << r.out << r.err;
    }
}

// Station-file errors name the line once.
TEST(Words, MessagesSayWhatHappenedOnce) {
    TempDir dir;
    const std::string bad = dir.Write("bin.txt", "frob 1\n");
    const Result file = Zqvomc({"--sim=" + bad, "read", "V012A1"});
    EXPECT_EQ(file.exit, 64);
    EXPECT_NE(file.err.find("bin.txt:1: "), std::string::npos) << file.err;
    EXPECT_EQ(file.err.find("line 1"), std::string::npos) << file.err;

    const Result unknown = Zqvomc({"frobnicate"});
    EXPECT_EQ(unknown.exit, 64);
    EXPECT_NE(unknown.err.find("unknown command frobnicate"), std::string::npos) << unknown.err;

    // --state given without --since-last is a usage error, even though /dev/null exists.
    const Result state = Zqvomc({"--sim", "history", "--state", "/dev/null"});
    EXPECT_EQ(state.exit, 64);
    EXPECT_NE(state.err.find("--state goes with --since-last"), std::string::npos) << state.err;

    // Three records, two of them in one second: three records.
    const std::string station = dir.Write("station.txt", "address 12\nbuffer 1 RP 0\n  columns A1:1\n"
                                                         "  record 24/05/01 12:00:00 1.5\n"
                                                         "  record 24/05/01 12:00:00 2.5\n"
                                                         "  record 24/05/01 12:15:00 3.5\n"
                                                         "buffer 2 RQ 1\n  columns A1:1\nbuffer 3 RR\n"
                                                         "  columns D1:1 D2:1\nbuffer 4 RS\n  columns D1:1 D2:1\n");
    // Two records share a second. The count must still be 3, so records are not merged by their
    // timestamp.
    const Result three = Zqvomc({"--sim=" + station, "history", "1"});
    EXPECT_EQ(three.exit, 0) << three.err;
    EXPECT_NE(three.err.find("ok, 3 records in 1 gate"), std::string::npos) << three.err;

    // Values whose gate the host lacks are counted once each.
    const std::string gates = dir.Write("gates.txt", "V012A2\n");
    // The gate file lists only V012A2, so the single A1 value of each of the three records has no
    // gate: 3 values in all.
    const Result missing = Zqvomc({"--sim=" + station, "history", "1", "--gates", gates});
    EXPECT_NE(missing.err.find(", 3 values without a gate"), std::string::npos) << missing.err;
}

// SIGINT or SIGTERM during a read: the values already read are shown.
TEST(Signals, AnInterruptedReadShowsWhatItRead) {
    // The signal is sent once stderr shows the A2 request. --pace at 300 baud slows the line, so
    // A1's answer is already in and A2's is not.
    for (const int signal : {SIGINT, SIGTERM}) {
        RunOptions options;
        options.signalWhen = "*ACVA A2";
        options.signal = signal;
        const Result r = Zqvomc({"--sim", "--pace", "--baud", "300", "--trace", "read", "V012A1", "V012A2", "V012A3",
                                 "V012A4"},
                                options);
        // A signal-caused exit reports 128 plus the signal's number: 130 for SIGINT and 143 for
        // SIGTERM.
        EXPECT_EQ(r.exit, 128 + signal) << r.err;
        const auto rows = Rows(r.out);
        ASSERT_TRUE(rows.count("V012A1")) << r.out << r.err;
        // Cells are split at blanks, so "V012A1 actual value 12.5 ok 3 ms" gives the value at
        // index 3.
        EXPECT_EQ(rows.at("V012A1")[3], "12.5") << r.out;
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    }
}

TEST(Bounds, TwentyThousandCopiesOfOneAddressAreAnsweredQuickly) {
    std::vector<std::string> args = {"--sim", "read"};
    // 20000 copies of one address stay below typical command-line limits yet test how the tool
    // handles many repeats. The 10-second bound requires the answer to come quickly.
    for (int i = 0; i < 20000; ++i) args.push_back("V012A1");
    const Result r = Zqvomc(args, "", 60);
    EXPECT_EQ(r.exit, 0) << r.err.substr(0, 400);
    EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5");
    EXPECT_LT(r.seconds, 10);
}

// The four files are one without an address line, one that does not exist, one with a
// 120-character name and one whose first line is a megabyte long. Every file gets a report, and a
// found problem makes the exit 1.
TEST(Lint, ReportsEveryFileAndWhatTheDriverCannotUse) {
    TempDir dir;
    const std::string noAddress = dir.Write("noaddr.txt", "name \"X\"\nbuffer 1 RP 0\n  columns A1:1\nbuffer 2 RQ 1\n"
                                                          "  columns A1:1\nbuffer 3 RR\n  columns D1:1 D2:1\n"
                                                          "buffer 4 RS\n  columns D1:1 D2:1\n");
    const std::string longName = dir.Write("long.txt", "name \"" + std::string(120, 'N') + "\"\naddress 12\n");
    // 1 << 20 is 1048576 characters. The 4000-byte output bound below means this line must not be
    // echoed back whole.
    const std::string longLine = dir.Write("line.txt", "name \"" + std::string(1 << 20, 'N') + "\"\naddress 12\n");
    const Result r = Zqvomc({"lint", noAddress, dir.path() + "/missing.txt", longName, longLine});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("noaddr.txt: no address line"), std::string::npos) << all;
    EXPECT_NE(all.find("missing.txt"), std::string::npos) << all;
    EXPECT_NE(all.find("long.txt:1: the station name"), std::string::npos) << all;
    EXPECT_NE(all.find("line.txt:1: "), std::string::npos) << all;
    EXPECT_LT(all.size(), 4000u);
}

// One glitch in the answer to the echo-off command costs a try of the
// login, not the request.
TEST(Login, AGlitchOnTheEchoOffAnswerIsRetried) {
    // Each fault spec hits the answer to the *INEC frame with a different damage: bad CRC, dropped
    // bytes, silence, an error reply or a cut frame. The read must still succeed with the normal
    // value.
    for (const char* fault : {"crc@*INEC", "drop:1@*INEC", "silent@*INEC", "error:1@*INEC", "cut:3@*INEC"}) {
        // A 0.5-second timeout keeps the silent and dropped cases from waiting long before the
        // login is tried again.
        const Result r = Zqvomc({"--sim", "--fault", fault, "--timeout", "0.5", "read", "V012A1"});
        EXPECT_EQ(r.exit, 0) << fault << "\n" << r.out << r.err;
        EXPECT_EQ(Rows(r.out).at("V012A1")[3], "12.5") << fault;
    }
}

// make demo installs what the demos need and nothing of the test suite's;
// make test the rest; the gateway demo's mosquitto_sub comes with it.
TEST(Setup, TheDemoInstallsNoTestPackages) {
    // setup.sh --list prints its packages one per line. The plain list must hold the gateway
    // demo's two packages and none of the four test-only ones, while --tests --list must add those
    // four.
    const std::string setup = std::string(ZQV_SOURCE_DIR) + "/scripts/setup.sh";
    const Result demo = RunProgram("/bin/bash", {setup, "--list"}, RunOptions{});
    ASSERT_EQ(demo.exit, 0) << demo.err;
    const std::vector<std::string> base = Lines(demo.out);
    const auto has = [](const std::vector<std::string>& list, const std::string& p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    EXPECT_TRUE(has(base, "mosquitto")) << demo.out;
    EXPECT_TRUE(has(base, "mosquitto-clients")) << demo.out;
    for (const char* testOnly : {"chromium", "chromium-driver", "python3-selenium", "python3-prometheus-client"})
        EXPECT_FALSE(has(base, testOnly)) << testOnly;
    const Result tests = RunProgram("/bin/bash", {setup, "--tests", "--list"}, RunOptions{});
    const std::vector<std::string> all = Lines(tests.out);
    for (const char* testOnly : {"chromium", "chromium-driver", "python3-selenium", "python3-prometheus-client"})
        EXPECT_TRUE(has(all, testOnly)) << testOnly;
    const std::string makefile = ReadText(std::string(ZQV_SOURCE_DIR) + "/Makefile");
    // The recipe text is matched exactly, including the tab that make requires before a recipe
    // line.
    EXPECT_NE(makefile.find("test: build\n\t@scripts/setup.sh --tests\n"), std::string::npos);
}

}  // namespace
