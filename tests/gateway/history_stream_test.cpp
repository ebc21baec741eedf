// Telling records read again from new ones in a read from a buffer's start,
// by the tail the store kept: a table of buffers as they stand when read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/history_stream.h"

namespace {

using zqvomc::serve::DecodeTail;
using zqvomc::serve::EncodeTail;
using zqvomc::serve::NewRecordsFrom;
using zqvomc::serve::NextTail;
using zqvomc::serve::StreamRecord;

// "a" is V012A1 at time 100 with value 1, "b" at 200 value 2 ...; "B" the
// same time as "b" with another value (a clock set back).
std::vector<StreamRecord> Stream(const std::string& letters) {
    std::vector<StreamRecord> out;
    for (const char c : letters) {
        const bool upper = c >= 'A' && c <= 'Z';
        const int n = (upper ? c - 'A' : c - 'a') + 1;
        out.push_back({"V012A1", 100 * n, static_cast<double>(upper ? -n : n)});
    }
    return out;
}

// A read from the start delivers the buffer as it stands; a read that
// continues from the driver's position starts where the buffer ended when
// the last read asked for its range, so what was logged while that read ran
// comes again.
TEST(HistoryStream, NewRecordsBeginAfterWhatTheStoreHas) {
    struct Case {
        const char* name;
        bool fromStart;
        const char* tail;
        const char* read;
        std::size_t newFrom;
    };
    for (const Case& c : {Case{"nothing new", true, "abc", "abc", 3}, Case{"two new", true, "abc", "abcde", 3},
                          Case{"wrapped into the tail", true, "abc", "bcde", 2},
                          Case{"only the tail's end left", true, "abc", "cde", 1},
                          Case{"wrapped past the tail", true, "abc", "de", 0}, Case{"buffer emptied", true, "abc", "", 0},
                          Case{"clock set back: b again", true, "abc", "abcB", 3},
                          Case{"the tail again later, after a set-back", true, "abc", "abcxabc", 7},
                          Case{"a new record in the tail's last second", true, "abc", "abcC", 3},
                          Case{"the oldest of a second fell off", true, "abcC", "Cd", 1},
                          Case{"nothing logged during the last read", false, "abc", "de", 0},
                          Case{"one record logged during it", false, "abc", "cde", 1},
                          Case{"all of it logged during it", false, "abc", "abcd", 3},
                          Case{"the same time again, another value", false, "abc", "Cd", 0},
                          Case{"the tail further on is new", false, "abc", "dabc", 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NewRecordsFrom(Stream(c.read), Stream(c.tail), c.fromStart), c.newFrom);
    }
}

TEST(HistoryStream, TailKeepsTheLastRecordsAndReadsBackExactly) {
    std::vector<StreamRecord> many;
    for (int i = 0; i < 300; ++i) many.push_back({"H012A1MIN", -1 + i, 0.1 * i});
    const auto tail = NextTail(Stream("ab"), many);
    ASSERT_EQ(tail.size(), zqvomc::serve::kTailRecords);
    EXPECT_EQ(tail.back(), many.back());
    EXPECT_EQ(NextTail(Stream("ab"), Stream("c")), Stream("abc"));
    EXPECT_EQ(DecodeTail(EncodeTail(tail)), tail);
    for (const std::string& damaged : {std::string("V012A1 100\n"), std::string("V012A1 x 3ff0000000000000\n"),
                                       std::string(" 100 3ff0000000000000\n"), std::string(100000, 'x')}) {
        EXPECT_FALSE(DecodeTail(damaged).has_value()) << damaged.substr(0, 40);
    }
}

}  // namespace
