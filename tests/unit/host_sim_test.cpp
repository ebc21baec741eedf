// The simulated host's switches for callers that run the driver many times
// over: log lines formatted but not kept, gate values reset with the gates
// kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_log.h"
#include "qelsim.h"
#include "zqvomc/host_services.h"
#include "zqvomc/zqvomc.h"

namespace {

class HostSim : public ::testing::Test {
protected:
    void SetUp() override { QelSim_Reset(); }
    void TearDown() override {
        // Restored before the reset because QelSim_Reset keeps the current choice, so a test that
        // turned keeping off would otherwise leave later tests with no kept lines.
        QelSim_KeepLogLines(1);
        QelSim_SetLogHook(nullptr, nullptr);
        QelSim_Reset();
    }
};

// Log hook: user must point to a std::vector<std::string>, and each line's formatted text is
// appended to it.
void Collect(int32_t, const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); }

TEST_F(HostSim, LinesNotKeptAreStillFormattedForTheHook) {
    std::vector<std::string> seen;
    QelSim_SetLogHook(Collect, &seen);
    QelSim_KeepLogLines(0);
    // With keeping off, the hook still receives "station 12: no answer" while the kept count stays
    // 0.
    err(2, "station %d: %s", 12, "no answer");
    QelSim_Reset();  // leaves the choice as it is
    err(2, "again %d", 3);
    EXPECT_EQ(QelSim_LogLineCount(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"station 12: no answer", "again 3"}));

    QelSim_KeepLogLines(1);
    err(2, "kept %d", 4);
    // Only the line logged after keeping is switched back on is kept.
    EXPECT_EQ(zqvtest::LogTexts(), std::vector<std::string>{"kept 4"});
}

TEST_F(HostSim, ResetValuesKeepsTheGatesAsDefined) {
    const int32_t real = QelSim_DefineGate(1, "V012A1", ZQV_TYPE_REAL);
    const int32_t text = QelSim_DefineGate(1, "T012", ZQV_TYPE_TEXT);
    ASSERT_EQ(QelSim_SetValue(real, 12.5), 1);
    ASSERT_EQ(QelSim_SetText(text, "a text longer than any short-string buffer"), 1);
    err(2, "a line");

    // Values, times, put counts, texts and kept log lines are cleared, while both gates keep their
    // ids and names.
    QelSim_ResetValues();

    EXPECT_EQ(QelSim_GateCount(), 2);
    int32_t id = 0;
    ASSERT_EQ(QelSim_FindGate(1, "T012", &id), 1);
    EXPECT_EQ(id, text);
    double value = -1.0;
    int32_t time = -1;
    int32_t puts = -1;
    ASSERT_EQ(QelSim_GetValue(real, &value, &time, &puts), 1);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(puts, 0);
    // Preset to "x" so the empty result proves GetText wrote it.
    char got[QELSIM_TEXT_SIZE] = "x";
    ASSERT_EQ(QelSim_GetText(text, got, sizeof got), 1);
    EXPECT_STREQ(got, "");
    EXPECT_EQ(QelSim_LogLineCount(), 0);
}

}  // namespace
