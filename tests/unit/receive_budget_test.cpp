// The receiver's dump budget: 200 reads dumped whole per 60 s window, the
// rest of the window counted and reported once when it ends.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "StrToHex_test.h"

namespace {

// One step of a run: a read of `bytes` at `at_ms` (after closing any window
// that ended by then, as the receiver does), with the outcome expected.
struct Step {
    long long at_ms;
    size_t bytes;
    bool dumped;
    const char *report;     // the line printed before the read, or ""
    int wait_ms;            // the receiver's poll timeout after the read
};

struct BudgetCase {
    const char *name;
    int reads_before;       // reads of 10 bytes at time 0, all dumped
    std::vector<Step> steps;
};

class ReceiveBudgetRun : public testing::TestWithParam<BudgetCase> {};

TEST_P(ReceiveBudgetRun, DumpsWithinTheBudgetAndReportsTheRest)
{
    ReceiveBudget budget;
    memset(&budget, 0, sizeof budget);
    char report[RECEIVE_REPORT_SIZE];
    EXPECT_EQ(receive_budget_wait_ms(&budget, 0), -1) << "a fresh receiver waits without a timeout";
    for (int i = 0; i < GetParam().reads_before; i++) {
        ASSERT_FALSE(receive_budget_close(&budget, 0, report, sizeof report));
        ASSERT_TRUE(receive_budget_take(&budget, 10, 0)) << "read " << i + 1 << " of the window";
    }
    int index = 0;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + " at " + std::to_string(step.at_ms) + " ms");
        memset(report, 0, sizeof report);
        bool reported = receive_budget_close(&budget, step.at_ms, report, sizeof report);
        EXPECT_EQ(std::string(reported ? report : ""), step.report);
        EXPECT_EQ(receive_budget_take(&budget, step.bytes, step.at_ms), step.dumped);
        EXPECT_EQ(receive_budget_wait_ms(&budget, step.at_ms), step.wait_ms);
    }
}

const char *const FLOOD_30 = "recv flood, 30 bytes in 3 reads not shown (over 200 reads in 60 s)\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, ReceiveBudgetRun,
    testing::Values(
        BudgetCase{"QuietPanel", 0, {{0, 5, true, "", -1}, {59999, 5, true, "", -1}, {120000, 5, true, "", -1}}},
        BudgetCase{"LastReadOfTheBudget", 199, {{100, 100, true, "", -1}}},
        BudgetCase{"FloodCountedAndReportedWhenTheWindowEnds", 200,
                   {{1000, 10, false, "", 59000},
                    {2000, 10, false, "", 58000},
                    {59999, 10, false, "", 1},
                    // The window has ended: its count comes first, then the
                    // read opens the next window and is dumped.
                    {60000, 7, true, FLOOD_30, -1}}},
        BudgetCase{"AWindowWithoutALeftOutReadEndsSilently", 200,
                   {{60000, 10, true, "", -1}, {60001, 10, true, "", -1}}},
        BudgetCase{"AFullWindowAgain", 200,
                   {{10, 10, false, "", 59990}, {20, 10, false, "", 59980}, {30, 10, false, "", 59970},
                    {70000, 1, true, FLOOD_30, -1}}}),
    [](const testing::TestParamInfo<BudgetCase> &info) { return std::string(info.param.name); });

TEST(ReceiveBudget, AReadAfterAWaitPastAFullWindowOpensANewOne)
{
    // The receiver closes ended windows before its wait; a window that ends
    // during the wait, with nothing left out, must not count the read that
    // ends the wait.
    ReceiveBudget budget;
    memset(&budget, 0, sizeof budget);
    char report[RECEIVE_REPORT_SIZE];
    for (int i = 0; i < RECEIVE_DUMP_READS; i++)
        ASSERT_TRUE(receive_budget_take(&budget, 10, 0));
    ASSERT_FALSE(receive_budget_close(&budget, 1000, report, sizeof report));
    EXPECT_TRUE(receive_budget_take(&budget, 10, 300000));
    EXPECT_EQ(receive_budget_wait_ms(&budget, 300000), -1);
}

TEST(ReceiveBudget, ReportsAtOnceWhenClosedForGood)
{
    // The line has hung up: the receiver closes the window without waiting for its end.
    ReceiveBudget budget;
    memset(&budget, 0, sizeof budget);
    for (int i = 0; i < RECEIVE_DUMP_READS; i++)
        ASSERT_TRUE(receive_budget_take(&budget, 100, 0));
    EXPECT_FALSE(receive_budget_take(&budget, 100, 5));
    char report[RECEIVE_REPORT_SIZE];
    ASSERT_TRUE(receive_budget_close(&budget, LLONG_MAX, report, sizeof report));
    EXPECT_STREQ(report, "recv flood, 100 bytes in 1 reads not shown (over 200 reads in 60 s)\n");
    EXPECT_EQ(receive_budget_wait_ms(&budget, 10), -1);
    EXPECT_FALSE(receive_budget_close(&budget, LLONG_MAX, report, sizeof report)) << "reported twice";
}

TEST(ReceiveBudget, TheLongestReportFits)
{
    ReceiveBudget budget;
    memset(&budget, 0, sizeof budget);
    budget.window_open = true;
    budget.reads_left_out = ULONG_MAX;
    budget.bytes_left_out = ULLONG_MAX;
    char report[RECEIVE_REPORT_SIZE];
    ASSERT_TRUE(receive_budget_close(&budget, LLONG_MAX, report, sizeof report));
    EXPECT_EQ(report[strlen(report) - 1], '\n') << report;
}

}  // namespace
