// The texts of the main window's progress bar: a file's bytes in a unit that fits its size,
// the time left from the rate of this transfer, and how a run ended.
#include "main/progress_text.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TransferText, TellsTheBytesInTheTotalsUnitAndTheTimeLeft) {
  struct Case {
    uint64_t received;
    std::optional<uint64_t> total;
    std::optional<seconds> left;
    const char* text;
  };
  const Case cases[] = {
      {47395635, 209715200, seconds(12), "reports: 45.2 of 200.0 MiB, 12 s left"},
      {0, 209715200, std::nullopt, "reports: 0.0 of 200.0 MiB"},
      {14, 14, std::nullopt, "reports: 14 of 14 bytes"},
      {512, 2048, seconds(0), "reports: 0.5 of 2.0 KiB, 0 s left"},
      {uint64_t{3} << 30, uint64_t{6} << 30, seconds(99), "reports: 3.0 of 6.0 GiB, 99 s left"},
      {uint64_t{3} << 30, uint64_t{6} << 30, seconds(100), "reports: 3.0 of 6.0 GiB, 2 min left"},
      {uint64_t{3} << 30, uint64_t{6} << 30, seconds(181), "reports: 3.0 of 6.0 GiB, 4 min left"},
      // Without a total, the bytes so far alone, in their own unit.
      {5 << 20, std::nullopt, std::nullopt, "reports: 5.0 MiB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TransferText("reports", c.received, c.total, c.left), c.text);
}

TEST(TimeLeft, IsKnownAfterASecondFromThisTransfersRate) {
  const TimeLeft::Clock::time_point start{};
  TimeLeft left;
  // A resumed transfer: the 50 bytes an earlier one left do not count toward the rate.
  EXPECT_EQ(left.Update("reports", 50, 1050, start), std::nullopt);
  EXPECT_EQ(left.Update("reports", 150, 1050, start + milliseconds(900)), std::nullopt);
  // 200 bytes in 2 s: 800 to go take 8 s.
  EXPECT_EQ(left.Update("reports", 250, 1050, start + seconds(2)), seconds(8));
  EXPECT_EQ(left.Update("reports", 1050, 1050, start + seconds(4)), seconds(0));
  // Without a total, or for the next file before its first second, nothing is known.
  EXPECT_EQ(left.Update("reports", 1100, std::nullopt, start + seconds(5)), std::nullopt);
  EXPECT_EQ(left.Update("Zembrant", 400, 800, start + seconds(5)), std::nullopt);
  EXPECT_EQ(left.Update("Zembrant", 500, 800, start + seconds(6)), seconds(3));
  // No byte since the start: no rate to go by.
  TimeLeft stalled;
  stalled.Update("reports", 0, 100, start);
  EXPECT_EQ(stalled.Update("reports", 0, 100, start + seconds(3)), std::nullopt);
}

TEST(RunEndText, SaysHowTheRunEnded) {
  RunReport report;
  EXPECT_EQ(RunEndText(report, ""), "The list of modules could not be fetched.");
  report.manifest_fetched = true;
  report.files = {{"reports", FileOutcome::Kind::kUpdated, "", ""},
                  {"Zembrant", FileOutcome::Kind::kCurrent, "", ""}};
  EXPECT_EQ(RunEndText(report, ""), "All files are current.");
  // The installer counts as a file that could not be installed.
  EXPECT_EQ(RunEndText(report, "its signature does not verify"), "1 file could not be installed.");
  report.files.push_back({"missing", FileOutcome::Kind::kNotFetched, "", ""});
  report.files.push_back({"busy", FileOutcome::Kind::kNotReplaced, "", ""});
  EXPECT_EQ(RunEndText(report, ""), "2 files could not be installed.");
  // A manifest that cannot be trusted installs nothing, so nothing is current either.
  RunReport refused;
  refused.manifest_fetched = true;
  refused.manifest_refused = "The file \"version_zmb.ini\" cannot be trusted";
  EXPECT_EQ(RunEndText(refused, ""), "Nothing was installed or updated.");
}

}  // namespace
}  // namespace zb
