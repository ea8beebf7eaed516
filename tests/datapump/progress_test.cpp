// The progress display's lines: percent and time left only from a known row count, and
// never 100% before a transfer has ended.
#include "datapump/progress.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::pump;

TEST(ProgressLines, ShowPercentAndTimeLeftOnlyWithAnEstimate) {
  orv::pump::PumpLive live;
  live.total = 3;
  live.done = 1;
  live.rows = 1234567;
  live.seconds = 10;
  live.running = {{"items -> items", 250000, 1000000, 5, 0, "", 0, 0},
                  {"select 1 -> q", 1000, -1, 2, 0, "", 0, 0},
                  {"t -> t", 5000, 4000, 1, 0, "", 0, 0}};
  auto lines = progressLines(live);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  items -> items: 250,000 rows, 50,000 rows/s, 25%, 0:15 left");
  EXPECT_EQ(lines[1], "  select 1 -> q: 1,000 rows, 500 rows/s");
  EXPECT_EQ(lines[2].substr(0, 40), "  t -> t: 5,000 rows, 5,000 rows/s, 99%,");
  EXPECT_EQ(lines[3], "Total: 1 of 3 transfers done, 1,234,567 rows, 123,456 rows/s, 0:10 elapsed");
}

// The step after the transfers (MariaDB rebuilds a table for its foreign keys) shows too.
TEST(ProgressLines, ShowTheStepAfterTheTransfers) {
  orv::pump::PumpLive live;
  live.total = live.done = 2;
  live.rows = 10;
  live.seconds = 70;
  live.phase = "Adding foreign keys";
  live.phaseSeconds = 8;
  auto lines = progressLines(live);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Adding foreign keys (0:08)...");
  live.errors = 1;
  EXPECT_EQ(summaryLine(live), "Summary: 2 of 2 transfers done, 10 rows, 1 error, 1:10 elapsed");
  live.errors = 12345;
  EXPECT_EQ(summaryLine(live),
            "Summary: 2 of 2 transfers done, 10 rows, 12,345 errors, 1:10 elapsed");
}

// Refused rows show while the rows move, and once they are read a transfer names its step
// instead of a percent that would stand still.
TEST(ProgressLines, ShowErrorsAndTheStepAfterTheRows) {
  orv::pump::PumpLive live;
  live.total = 2;
  live.rows = 300000;
  live.errors = 60001;
  live.seconds = 20;
  live.running = {{"items -> items", 200000, 400000, 10, 60000, "", 0, 40000},
                  {"t -> t", 50000, 60000, 20, 1, "building indexes", 64, 0}};
  auto lines = progressLines(live);
  ASSERT_EQ(lines.size(), 3u);
  // Refused and skipped rows are done with too: 300,000 of 400,000.
  EXPECT_EQ(lines[0],
            "  items -> items: 200,000 rows, 60,000 errors, 20,000 rows/s, 75%, 0:03 left");
  EXPECT_EQ(lines[1], "  t -> t: 50,000 rows, 1 error, building indexes (1:04)...");
  EXPECT_EQ(lines[2],
            "Total: 0 of 2 transfers done, 300,000 rows, 60,001 errors, 15,000 rows/s, 0:20 "
            "elapsed");
}

// Under ON_CONFLICT skip or update the total and the summary count the rows whose key was
// there already; without the option they read as before.
TEST(ProgressLines, CountSkippedAndUpdatedRowsOnlyWithTheOption) {
  orv::pump::PumpLive live;
  live.total = live.done = 1;
  live.rows = 900;
  live.seconds = 3;
  live.skipped = 100;
  live.updated = 1500;
  EXPECT_EQ(summaryLine(live), "Summary: 1 of 1 transfers done, 900 rows, 0 errors, 0:03 elapsed");
  live.conflicts = true;
  EXPECT_EQ(summaryLine(live),
            "Summary: 1 of 1 transfers done, 900 rows, 0 errors, 100 skipped, 1,500 updated, "
            "0:03 elapsed");
  EXPECT_EQ(progressLines(live).back(),
            "Total: 1 of 1 transfers done, 900 rows, 100 skipped, 1,500 updated, 300 rows/s, 0:03 "
            "elapsed");
}

}  // namespace
