// The history command's pure pieces: the guess of the time a retrieval still
// needs and the progress line that shows it.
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
