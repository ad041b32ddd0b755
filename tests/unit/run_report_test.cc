// The report's parts that a run against a test server rarely reaches: every kind of outcome,
// a server address with a login, and reading back a report that anyone may have damaged.
#include "main/run_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zb {
namespace {

using Kind = FileOutcome::Kind;

// A module as one line: outcome, from, to, bytes, patch, reason, server.
std::string Told(const ReportedModule& module) {
  return module.outcome + " " + module.from.value_or("-") + " " + module.to.value_or("-") + " " +
         std::to_string(module.bytes) + (module.patch ? " patch" : "") +
         (module.reason.empty() ? "" : " [" + module.reason + "]") +
         (module.server.empty() ? "" : " " + module.server);
}

TEST(ReportedOutcomeTest, EveryKindIsOneOfTheReportsOutcomes) {
  const RecordedVersions recorded = {{"m", "201020.0"}};
  struct Row {
    FileOutcome file;
    const char* told;
  };
  const Row rows[] = {
      {{"m", Kind::kCurrent, "", ""}, "current 201020.0 201020.0 0"},
      {{"m", Kind::kMadeExecutable, "", ""}, "current 201020.0 201020.0 0"},
      {{"new", Kind::kInstalled, "201106.0", ""}, "installed - 201106.0 0"},
      {{"m", Kind::kUpdated, "201106.0", "", 321}, "updated 201020.0 201106.0 321 patch"},
      {{"m", Kind::kRepaired, "201020.0", ""}, "updated 201020.0 201020.0 0"},
      {{"m", Kind::kStaged, "201106.0", "in use by a running program"},
       "staged 201020.0 201106.0 0 [in use by a running program]"},
      {{"m", Kind::kHeld, "201106.0", ""}, "held 201020.0 201106.0 0"},
      {{"m", Kind::kWaiting, "201106.0", ""}, "waiting 201020.0 201106.0 0"},
      {{"m", Kind::kNotFetched, "201106.0", "the server answered 404"},
       "failed 201020.0 201106.0 0 [the server answered 404]"},
      {{"m", Kind::kNotVerified, "201106.0", "its bytes differ"},
       "failed 201020.0 201106.0 0 [its bytes differ]"},
      {{"m", Kind::kNotReplaced, "201106.0", "busy"}, "failed 201020.0 201106.0 0 [busy]"},
      {{"a/b", Kind::kUnsafeName, "", "no plain file"}, "failed - - 0 [no plain file]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.told);
    EXPECT_EQ(Told(ReportedOutcome(row.file, recorded)), row.told);
  }
  // Fetched whole, from a server whose address holds a login: never written.
  FileOutcome fetched{"m", Kind::kUpdated, "201106.0", ""};
  fetched.fetched_bytes = 4096;
  fetched.server = "https://user:secret@mirror.example:8443";
  EXPECT_EQ(Told(ReportedOutcome(fetched, recorded)),
            "updated 201020.0 201106.0 4096 https://mirror.example:8443");
}

TEST(ReportJsonTest, StringsAreEscapedByJsonsRules) {
  EXPECT_EQ(JsonString("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(JsonString("\n\r\t\x01\x1f\x7f"), R"("\n\r\t\u0001\u001f\u007f")");
  EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // UTF-8 as it is
  // JSON is UTF-8: a byte of another encoding (a Latin-1 folder name), a sequence cut short and
  // an encoded surrogate would make the whole report unreadable to a strict parser.
  EXPECT_EQ(JsonString("r\xe9p \xc3 \xed\xa0\x80 \xf0\x9f\x98\x80"),
            "\"r\\ufffdp \\ufffd \\ufffd\\ufffd\\ufffd \xf0\x9f\x98\x80\"");
}

class LastRunTest : public testing::Test {
 protected:
  std::optional<LastRun> Read(const std::string& text) {
    const std::string file = dir_.Path("report.json");
    test::WriteFile(file, text);
    return ReadLastRun(file);
  }
  test::TempDir dir_;
};

TEST_F(LastRunTest, AReportIsReadBackAsItWasWritten) {
  RunRecord record;
  record.installer = "201105.0";
  record.started = 1798931760;  // 2027-01-02T23:16:00Z
  record.status = 3;
  record.error = "version_zmb.ini: not fetched: \"x\"\\\n\x01\xc3\xa9";
  record.modules.push_back({.name = "m\"", .to = "1", .outcome = "failed", .reason = "r"});
  const std::optional<LastRun> last = Read(ReportJson(record));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->started, record.started);
  EXPECT_EQ(last->status, 3);
  EXPECT_EQ(last->error, record.error);
  EXPECT_EQ(UtcIsoTime(record.started), "2027-01-02T23:16:00Z");
  // Escapes a writer of another kind may use.
  const std::optional<LastRun> other =
      Read(R"( { "status" : 0 , "started":"2027-01-02T23:16:00Z", "error": "\u00e9\ud83d\ude00",
                 "modules": [ {"a": [1, 2.5e3, true, false, null]} ] } )");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error, "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST_F(LastRunTest, ADamagedReportTellsNoLastRun) {
  const std::string nested(1000, '[');
  for (const std::string& text : {
           std::string(""),
           std::string("not json"),
           std::string(R"({"started":"2027-01-02T23:16:00Z","status":0)"),  // cut short
           std::string(R"({"started":"2027-01-02T23:16:00Z","status":"0"})"),
           std::string(R"({"started":"yesterday","status":0})"),
           std::string(R"({"status":0})"),
           std::string(R"({"started":"2027-01-02T23:16:00Z","status":0} {})"),
           std::string(R"({"started":"2027-01-02T23:16:00Z","status":0,"error":"\ud83d"})"),
           std::string(R"({"started":"2027-01-02T23:16:00Z","status":0,"x":)") + nested,
       }) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(Read(text));
  }
  EXPECT_FALSE(ReadLastRun(dir_.Path("missing.json")));
}

TEST(MetricsTextTest, HeldAndWaitingModulesAreCountedApartAndADamagedFileKeepsNoSuccess) {
  RunRecord record;
  record.started = 1798931760;
  for (const char* outcome :
       {"current", "installed", "updated", "staged", "failed", "held", "waiting", "waiting"})
    record.modules.push_back({.name = "m", .outcome = outcome, .bytes = 10});
  const std::string text = MetricsText(record, std::nullopt);
  for (const char* sample :
       {"zembrant_installer_modules{state=\"current\"} 3\n",
        "zembrant_installer_modules{state=\"outdated\"} 2\n",
        "zembrant_installer_modules{state=\"held\"} 1\n",
        "zembrant_installer_modules{state=\"waiting\"} 2\n",
        "zembrant_installer_last_run_fetched_bytes 80\n",
        "# TYPE zembrant_installer_last_success_timestamp_seconds gauge\n# HELP "}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
  EXPECT_EQ(LastSuccessIn(MetricsText(record, 1798845360)), 1798845360);
  EXPECT_EQ(LastSuccessIn(text), std::nullopt);
  EXPECT_EQ(LastSuccessIn("zembrant_installer_last_success_timestamp_seconds soon\n"),
            std::nullopt);
}

}  // namespace
}  // namespace zb
