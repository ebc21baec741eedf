// The history command's pieces without a station: the guess of the time a
// retrieval still needs and its progress line, the records behind the
// values, and the spool that keeps the values in bounded memory.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands.h"
#include "history.h"

namespace {

using zqvomc::HistoryProgressText;
using zqvomc::RemainingMs;

TEST(HistoryProgress, TheTimeLeftFollowsThePaceSoFar) {
    struct Case {
        std::size_t done;
        std::size_t total;
        int64_t elapsedMs;
        std::optional<int64_t> left;
    };
    const Case cases[] = {
        {0, 96, 5000, std::nullopt},      // no record yet: no pace
        {10, 0, 5000, std::nullopt},      // the total unknown
        {10, 96, 999, std::nullopt},      // under a second: too early to say
        {48, 96, 2000, 2000},             // half in 2 s: 2 s to go
        {1, 4, 1000, 3000},
        {95, 96, 9500, 100},
        {96, 96, 9000, 0},                // all there: finishing
        {120, 96, 9000, 0},               // more than announced (the station logged on): never negative
        {1, 1000000, 86400000, 8640000000},  // capped at 100 days, no overflow
        {1, 4000000000u, 4000000000, 8640000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemainingMs(c.done, c.total, c.elapsedMs), c.left)
            << c.done << " of " << c.total << " after " << c.elapsedMs << " ms";
    }
}

TEST(HistoryProgress, TheLineSaysHowFarAndHowLong) {
    struct Case {
        std::size_t records;
        std::size_t total;
        std::size_t values;
        int64_t elapsedMs;
        const char* text;
    };
    const Case cases[] = {
        {0, 96, 0, 300, "history !H012B1: 0 of 96 records, 0 values, 0.3 s"},
        {40, 96, 120, 2000, "history !H012B1: 40 of 96 records, 120 values, 2.0 s, about 3 s left"},
        {1, 1, 1, 1500, "history !H012B1: 1 of 1 record, 1 value, 1.5 s"},  // all there
        {10, 1000, 30, 10000, "history !H012B1: 10 of 1000 records, 30 values, 10.0 s, about 17 min left"},
        {7, 0, 21, 4200, "history !H012B1: 7 records, 21 values, 4.2 s"},  // the total unknown: no guess
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryProgressText("!H012B1", c.records, c.total, c.values, c.elapsedMs), c.text);
}

}  // namespace

namespace {

zqvomc::Gate GateOfKind(const char* address, int32_t kind) {
    zqvomc::Gate gate;
    gate.address = address;
    gate.tag.varKind = kind;
    return gate;
}

// Records, not distinct times: two records in one second are two; a
// channel that logs two quantities into one gate is still one record; every
// event is a record.
TEST(HistoryRecords, CountsTheBuffersRows) {
    const std::vector<zqvomc::Gate> gates = {GateOfKind("V012A1", VK_ACTUAL_VALUE),
                                             GateOfKind("V012A3", VK_ACTUAL_VALUE),
                                             GateOfKind("E012D1", VK_HISTORY_RS)};
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, int32_t>> values;  // gate, time, in CSV order
        std::size_t records;
        std::size_t filled;
    };
    const Case cases[] = {
        {"none", {}, 0, 0},
        {"two in one second", {{0, 10}, {0, 10}, {0, 20}}, 3, 1},
        {"two quantities in one gate", {{0, 10}, {1, 10}, {1, 10}, {0, 20}, {1, 20}, {1, 20}}, 2, 2},
        {"two records, two quantities", {{0, 10}, {0, 10}, {1, 10}, {1, 10}, {1, 10}, {1, 10}}, 2, 2},
        {"events", {{2, 10}, {2, 10}, {2, 11}}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zqvomc::RecordTally tally(gates);
        for (const auto& [gate, time] : c.values) tally.Add(gate, time);
        EXPECT_EQ(tally.Records(), c.records);
        EXPECT_EQ(tally.GatesFilled(), c.filled);
    }
}

}  // namespace

namespace {

// The spool gives its values back in CSV order (time, then gate, then as
// they came), whether they stayed in memory or went to disk in sorted runs,
// and also when the station's clock went back.
TEST(HistorySpool, GivesEveryValueBackInCsvOrderFromMemoryAndRuns) {
    const std::vector<int32_t> ids = {101, 102, 103};
    struct In {
        int32_t id;
        int32_t time;
        double value;
    };
    const std::vector<In> values = {{101, 20, 1}, {102, 20, 2}, {101, 20, 3}, {103, 10, 4}, {101, 10, 5},
                                    {999, 10, 6},  // not a gate of the retrieval
                                    {102, 30, 7}, {101, -1, 8},  // beyond the host's time: counted only
                                    {101, 5, 9},   {102, 20, 10}};
    const std::vector<std::pair<int32_t, double>> expected = {{5, 9},  {10, 5}, {10, 4}, {20, 1},
                                                              {20, 3}, {20, 2}, {20, 10}, {30, 7}};
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE(chunk);
        zqvomc::HistorySpool spool(ids, chunk);
        for (const In& in : values) spool.Add(in.id, in.value, in.time);
        EXPECT_EQ(spool.Values(), 8u);
        EXPECT_EQ(spool.BeyondHostTime(), 1u);
        EXPECT_EQ(spool.NewestTime(), 30);
        std::vector<std::pair<int32_t, double>> got;
        spool.ForEach([&](const zqvomc::SpoolEntry& e) { got.emplace_back(e.time, e.value); });
        EXPECT_EQ(got, expected);
        // Only what is older than a time, as an interrupted run writes it.
        const int32_t before = 20;
        got.clear();
        spool.ForEach([&](const zqvomc::SpoolEntry& e) { got.emplace_back(e.time, e.value); }, &before);
        EXPECT_EQ(got, (std::vector<std::pair<int32_t, double>>(expected.begin(), expected.begin() + 3)));
    }
}

}  // namespace
