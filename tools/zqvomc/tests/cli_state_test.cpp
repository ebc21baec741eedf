// history --since-last and its state file: one position per line, station
// and buffer; one run at a time; a clock change of the local zone never
// costs a value.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_run.h"

namespace {

using namespace clitest;

// A station file: address 12, buffer 1 with channel A1 and these records
// ("YY/MM/DD HH:MM:SS VALUE").
std::string StationText(const std::vector<std::string>& records) {
    std::string text = "address 12\nbuffer 1 RP 0\n  columns A1:1\n";
    for (const std::string& r : records) text += "  record " + r + "\n";
    return text + "buffer 2 RQ 1\n  columns A1:1\nbuffer 3 RR\n  columns D1:1 D2:1\nbuffer 4 RS\n  columns D1:1 D2:1\n";
}

// The values of a CSV's rows.
std::multiset<std::string> Values(const std::string& csv) {
    std::multiset<std::string> values;
    for (const std::string& line : Lines(csv)) {
        if (line.rfind("V012", 0) == 0) values.insert(line.substr(line.rfind(',') + 1));
    }
    return values;
}

TEST(State, TwoStationsOfOneNumberOnTwoLinesKeepTheirOwnPositions) {
    TempDir dir;
    const std::string north = dir.Write("north.txt", StationText({"24/05/01 12:00:00 1", "24/05/01 12:15:00 2"}));
    const std::string south = dir.Write("south.txt", StationText({"24/05/01 12:00:00 7", "24/05/01 12:10:00 8"}));
    const Result first = Zqvomc({"--sim=" + north, "history", "--since-last"}, dir.path());
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(Values(first.out), (std::multiset<std::string>{"1", "2"}));
    const Result second = Zqvomc({"--sim=" + south, "history", "--since-last"}, dir.path());
    ASSERT_EQ(second.exit, 0) << second.err;
    EXPECT_EQ(Values(second.out), (std::multiset<std::string>{"7", "8"})) << second.err;

    // A state file of an earlier version (no line) resumes whichever line asks.
    dir.Write("old.state", "012 1 1714565700\n");  // 2024-05-01T12:15:00Z
    const Result old = Zqvomc({"--sim=" + south, "history", "--since-last", "--state", "old.state"}, dir.path());
    ASSERT_EQ(old.exit, 0) << old.err;
    EXPECT_TRUE(Values(old.out).empty()) << old.out;
}

TEST(State, OneRunAtATimeOnAStateFile) {
    TempDir dir;
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) records.push_back("24/05/01 12:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00 " + std::to_string(i));
    dir.Write("station.txt", StationText(records));
    RunOptions options;
    options.limitSeconds = 90;
    options.env = {{"ZQVOMC", ZQVOMC_PATH}};
    options.cwd = dir.path();
    // The first at the line's pace (a few seconds); the second meanwhile.
    const Result r = RunProgram("/bin/bash",
                                {"-c", "\"$ZQVOMC\" --sim=station.txt --pace --baud 1200 -q history --since-last > a.csv & "
                                       "sleep 1.5; \"$ZQVOMC\" --sim=station.txt history --since-last > b.csv; "
                                       "echo \"second $?\"; wait $!; echo \"first $?\""},
                                options);
    EXPECT_NE(r.out.find("first 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("second 1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("another run of history --since-last holds"), std::string::npos) << r.err;
    EXPECT_EQ(Values(ReadText(dir.path() + "/a.csv")).size(), 40u);
    // The state holds the first run's position: nothing new after it.
    const Result again = Zqvomc({"--sim=station.txt", "history", "--since-last"}, dir.path());
    EXPECT_TRUE(Values(again.out).empty()) << again.out;
}

// The station keeps winter time all year; the local zone moves to summer
// time at 02:00 on 2024-03-31. Without --station-tz the times after the
// change may come out earlier than the last run's: no value is skipped.
TEST(State, AClockChangeOfTheLocalZoneNeverSkipsAValue) {
    TempDir dir;
    std::vector<std::string> before = {"24/03/31 01:15:00 1", "24/03/31 01:30:00 2", "24/03/31 01:45:00 3",
                                       "24/03/31 02:00:00 4", "24/03/31 02:15:00 5", "24/03/31 02:30:00 6",
                                       "24/03/31 02:45:00 7"};
    std::vector<std::string> all = before;
    for (const char* r : {"24/03/31 03:00:00 8", "24/03/31 03:15:00 9", "24/03/31 03:30:00 10"}) all.push_back(r);
    // One station whose buffer grows between the runs.
    const std::string station = dir.Write("station.txt", StationText(before));
    RunOptions berlin;
    berlin.cwd = dir.path();
    berlin.env = {{"TZ", "Europe/Berlin"}};
    const Result one = Zqvomc({"--sim=" + station, "history", "--since-last"}, berlin);
    ASSERT_EQ(one.exit, 0) << one.err;
    dir.Write("station.txt", StationText(all));
    const Result two = Zqvomc({"--sim=" + station, "history", "--since-last"}, berlin);
    ASSERT_EQ(two.exit, 0) << two.err;
    std::set<std::string> seen;
    for (const std::string& v : Values(one.out)) seen.insert(v);
    for (const std::string& v : Values(two.out)) seen.insert(v);
    EXPECT_EQ(seen.size(), 10u) << one.out << two.out << two.err;
    EXPECT_NE(two.err.find("the state file is not advanced"), std::string::npos) << two.err;
}

}  // namespace
