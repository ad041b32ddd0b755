// The installer killed at chosen moments of a silent run, and then run once more to the end:
// that run must leave every file complete, however the first one ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/e2e.h"
#include "tests/support/interrupted_run.h"
#include "tests/support/temp_dir.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// No module, the library and no uupdate.ini: everything is fetched.
Scenario FreshFolder() {
  Scenario scenario;
  scenario.modules = {{"Zembrant", "201105.2", RandomBytes(96 * 1024, 1), {}},
                      {"reports", "201020.0", "reports module", {}},
                      {"extra", {}, "extra module", {}}};
  return scenario;
}

// The same from an installer older than the server's, which replaces itself first.
Scenario FreshFolderWithOlderInstaller() {
  Scenario scenario = FreshFolder();
  scenario.newer_installer = true;
  return scenario;
}

// Every module there and none newer on the server, but no uupdate.ini: the run saves the
// manifest as uupdate.ini.
Scenario CurrentFolderWithoutVersions() {
  Scenario scenario;
  scenario.modules = {{"reports", "0", "reports module", "reports module"},
                      {"extra", {}, "extra module", "extra module"}};
  scenario.library_before = true;
  return scenario;
}

// A bit of everything: self-update, a new module, an update, a module without version.
Scenario MixedFolder() {
  Scenario scenario;
  scenario.modules = {{"Zembrant", "201105.2", RandomBytes(96 * 1024, 2), {}},
                      {"reports", "201105.1", "reports module", "old reports module"},
                      {"extra", {}, "extra module", {}}};
  scenario.newer_installer = true;
  scenario.versions_before = "[VERSION]\nreports=201020.0\n";
  return scenario;
}

// With the key, a folder whose reports runs as a program while a run wants to update it:
// that run stages reports, and the run after it, with reports free, installs it from there.
Scenario FolderWithAModuleInUse() {
  Scenario scenario;
  scenario.modules = {{"Zembrant", "201105.2", RandomBytes(96 * 1024, 5), {}},
                      {"reports", "201105.1", RandomBytes(64 * 1024, 6), "old reports module"}};
  scenario.library_before = true;
  scenario.with_key = true;
  scenario.in_use = "reports";
  return scenario;
}

class KillTest : public ::testing::Test {
 protected:
  // Kills a run in a fresh folder on entering calls[index] (a call of a whole run of the same
  // scenario), checks that it died right there, runs the installer once more and expects the
  // folder complete.
  void KillAtAndRunAgain(const InstallerRig& rig, const std::vector<Call>& calls, size_t index,
                         const Moment& moment = {}) {
    SCOPED_TRACE("killed on entering " + calls[index].Invocation());
    AppFolder app;
    rig.Prepare(app.Path());
    fs::path log = logs_.Path("killed.log");
    Process killed = rig.Start(app.Path(), InterruptOptions(calls, index, "SIGKILL", log));
    ASSERT_EQ(killed.WaitExit(seconds(30)), -1) << "not killed\n" << killed.Stderr();
    Trace trace = ReadTrace(log);
    ASSERT_TRUE(trace.killed) << "ended otherwise than by SIGKILL";
    ASSERT_EQ(trace.calls.size(), index + 1)
        << "killed at another call: "
        << (trace.calls.empty() ? "" : trace.calls.back().Invocation());
    EXPECT_EQ(trace.calls.back().name, calls[index].name);
    if (moment) {
      EXPECT_EQ(moment(trace.calls), index) << "killed outside the moment";
    }

    Process again = rig.Start(app.Path());
    EXPECT_EQ(again.WaitExit(seconds(30)), 0) << "the run after the kill\n" << again.Stderr();
    rig.ExpectComplete(app.Path());
  }

  TempDir logs_;
};

struct KillRow {
  const char* name;
  Scenario (*scenario)();
  Moment moment;
};

void PrintTo(const KillRow& row, std::ostream* out) { *out << row.name; }

class KillTableTest : public KillTest, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KillTableTest, OneMoreRunLeavesEveryFileComplete) {
  const KillRow& row = GetParam();
  InstallerRig rig(row.scenario());
  AppFolder traced;
  std::vector<Call> calls = rig.TraceWholeRun(traced.Path());
  std::optional<size_t> index = row.moment(calls);
  ASSERT_TRUE(index) << "a whole run has no such moment";
  KillAtAndRunAgain(rig, calls, *index, row.moment);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KillTableTest,
    ::testing::Values(
        // The replacement copy overwriting the installer proper.
        KillRow{"WhileTheInstallerIsReplaced", FreshFolderWithOlderInstaller,
                NthChangeOf("Zembrant_installer")},
        // The library is fetched only when it is missing.
        KillRow{"WhileTheLibraryIsWritten", FreshFolder, NthChangeOf("libmysqlclient.so")},
        // A module without a version is fetched only when it is missing.
        KillRow{"WhileAModuleWithoutVersionIsWritten", FreshFolder, NthChangeOf("extra")},
        KillRow{"WhileTheManifestIsSavedAsVersions", CurrentFolderWithoutVersions,
                NthChangeOf("uupdate.ini")},
        // uupdate.ini is written to a temporary file that then takes its name.
        KillRow{"WhileAVersionIsRecorded", FreshFolder, NthChangeOf("uupdate.ini")},
        // Zembrant's version is recorded; whatever follows has not happened.
        KillRow{"RightAfterAVersionIsRecorded", FreshFolder,
                RightAfter(NthChangeOf("uupdate.ini"))},
        // The replaced reports is linked aside, then the new file takes its name, then both
        // are recorded, then the link takes the kept copy's name.
        KillRow{"WhileTheReplacedFileIsLinkedAside", MixedFolder,
                NthChangeOf("reports.zb-previous-new")},
        KillRow{"RightAfterTheNewFileTookTheModulesName", MixedFolder,
                RightAfter(NthChangeOf("reports"))},
        KillRow{"WhileTheKeptCopyTakesItsName", MixedFolder, NthChangeOf("reports.zb-previous")}),
    [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

// Kills of the run that stages a module in use (which is held during it) and of the run
// after it that installs the staged file (the module free by then), at chosen moments.
struct StagedKillRow {
  const char* name;
  bool while_staging;  // else while the staged file is installed
  Moment moment;
};

void PrintTo(const StagedKillRow& row, std::ostream* out) { *out << row.name; }

class StagedKillTest : public KillTest, public ::testing::WithParamInterface<StagedKillRow> {};

TEST_P(StagedKillTest, OneMoreRunLeavesEveryFileComplete) {
  const StagedKillRow& row = GetParam();
  InstallerRig rig(FolderWithAModuleInUse());
  auto prepare = [&](const fs::path& folder) {
    rig.Prepare(folder);
    if (!row.while_staging) rig.Stage(folder);
  };
  AppFolder traced;
  prepare(traced.Path());
  std::vector<Call> calls;
  {
    std::unique_ptr<RunningProgram> held = row.while_staging ? rig.Hold(traced.Path()) : nullptr;
    calls = rig.TraceRun(traced.Path(), row.while_staging ? 2 : 0);
  }
  std::optional<size_t> index = row.moment(calls);
  ASSERT_TRUE(index) << "a whole run has no such moment";
  SCOPED_TRACE("killed on entering " + calls[*index].Invocation());

  AppFolder app;
  prepare(app.Path());
  {
    std::unique_ptr<RunningProgram> held = row.while_staging ? rig.Hold(app.Path()) : nullptr;
    fs::path log = logs_.Path("killed.log");
    Process killed = rig.Start(app.Path(), InterruptOptions(calls, *index, "SIGKILL", log));
    ASSERT_EQ(killed.WaitExit(seconds(30)), -1) << "not killed\n" << killed.Stderr();
    Trace trace = ReadTrace(log);
    ASSERT_TRUE(trace.killed) << "ended otherwise than by SIGKILL";
    ASSERT_EQ(trace.calls.size(), *index + 1) << "killed at another call";
  }
  Process again = rig.Start(app.Path());
  EXPECT_EQ(again.WaitExit(seconds(30)), 0) << "the run after the kill\n" << again.Stderr();
  rig.ExpectComplete(app.Path());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StagedKillTest,
    ::testing::Values(
        // The note of the staged file is written to a temporary file that takes its name.
        StagedKillRow{"WhileTheStagedNoteIsWritten", true, NthChangeOf("reports.zb-staged-of")},
        StagedKillRow{"WhileTheDownloadTakesTheStagedName", true, NthChangeOf("reports.zb-staged")},
        StagedKillRow{"RightAfterTheDownloadIsStaged", true,
                      RightAfter(NthChangeOf("reports.zb-staged"))},
        StagedKillRow{"WhileTheStagedFileTakesTheModulesName", false, NthChangeOf("reports")},
        StagedKillRow{"RightAfterTheStagedFileTookTheModulesName", false,
                      RightAfter(NthChangeOf("reports"))},
        StagedKillRow{"WhileTheStagedModulesVersionIsRecorded", false, NthChangeOf("uupdate.ini")}),
    [](const ::testing::TestParamInfo<StagedKillRow>& info) {
      return std::string(info.param.name);
    });

// A revert killed at each call of it that changes the application folder: a silent run after
// it leaves reports whole (its bytes those of the version recorded), and one more revert leaves
// it reverted and held.
TEST_F(KillTest, ARevertKilledAtAnyStepIsFinishedOrUndoneByTheNextRunAndRevert) {
  Scenario scenario;
  scenario.modules = {{"reports", "201105.1", "reports module", "old reports module"}};
  scenario.versions_before = "[VERSION]\nreports=201020.0\n";
  scenario.library_before = true;
  InstallerRig rig(scenario);
  const std::vector<std::string> revert = {"--revert", "reports"};
  const auto updated = [&](const fs::path& folder) {
    rig.Prepare(folder);
    Process run = rig.Start(folder);
    ASSERT_EQ(run.WaitExit(seconds(30)), 0) << run.Stderr();
    ASSERT_EQ(ReadFile((folder / "reports.zb-previous").string()), "old reports module");
  };
  AppFolder traced;
  updated(traced.Path());
  const fs::path whole_log = logs_.Path("revert.log");
  Process whole = rig.Start(traced.Path(), TraceOptions(whole_log), revert);
  ASSERT_EQ(whole.WaitExit(seconds(30)), 0) << whole.Stderr();
  const std::vector<Call> calls = ReadTrace(whole_log).calls;
  const std::regex change(R"(^(rename|renameat2?|link|linkat|unlink|unlinkat)\(.*)");
  std::vector<size_t> moments;
  for (size_t i = 0; i < calls.size(); ++i)
    if (std::regex_match(calls[i].text, change)) moments.push_back(i);
  ASSERT_GE(moments.size(), 4u);

  for (size_t index : moments) {
    SCOPED_TRACE("killed on entering " + calls[index].Invocation());
    AppFolder app;
    updated(app.Path());
    Process killed = rig.Start(
        app.Path(), InterruptOptions(calls, index, "SIGKILL", logs_.Path("killed.log")), revert);
    ASSERT_EQ(killed.WaitExit(seconds(30)), -1) << "not killed\n" << killed.Stderr();

    Process run = rig.Start(app.Path());
    EXPECT_EQ(run.WaitExit(seconds(30)), 0) << run.Stderr();
    const std::string bytes = app.Read("reports");
    const std::string versions = app.Read("uupdate.ini");
    if (bytes == "old reports module") {
      EXPECT_NE(versions.find("reports=201020.0\n"), std::string::npos) << versions;
    } else {
      EXPECT_EQ(bytes, "reports module");
      EXPECT_NE(versions.find("reports=201105.1\n"), std::string::npos) << versions;
    }
    Process again = rig.Start(app.Path(), {}, revert);
    EXPECT_EQ(again.WaitExit(seconds(30)), bytes == "old reports module" ? 1 : 0) << again.Stderr();
    EXPECT_EQ(app.Read("reports"), "old reports module");
    EXPECT_NE(app.Read("uupdate.ini").find("reports=201020.0\n"), std::string::npos);
    EXPECT_EQ(app.Read("policy.ini"), "[POLICY]\nhold=reports\n");
  }
}

// Kills at calls drawn at random (a fixed seed) from the calls of a whole run that touch the
// application folder, other than plain reads; each shard takes its own few of the same draw.
constexpr int kShards = 5;
constexpr int kKillsPerShard = 3;

class RandomKillTest : public KillTest, public ::testing::WithParamInterface<int> {};

TEST_P(RandomKillTest, OneMoreRunLeavesEveryFileComplete) {
  InstallerRig rig(MixedFolder());
  AppFolder traced;
  std::vector<Call> calls = rig.TraceWholeRun(traced.Path());
  std::regex relative_path(R"(^\w+\((AT_FDCWD<[^>]*>, )?"[^/].*)");
  // Programs the run starts (the start check of a newer installer) are not the run: a kill of
  // theirs is told by the run, which goes on.
  std::set<pid_t> started;
  for (const Call& call : calls)
    if (call.name == "execve" && call.pid != calls.front().pid) started.insert(call.pid);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (started.count(calls[i].pid)) continue;
    // strace counts a call for the injection in each process on its own, so a kill at the
    // run's own execve (the hand-over to the new installer) would first hit the execve of the
    // start check that runs before it, which the run survives by design; it is left out.
    if (calls[i].name == "execve" && !started.empty()) continue;
    const std::string& text = calls[i].text;
    bool in_folder = text.find(traced.Path().string()) != std::string::npos ||
                     std::regex_match(text, relative_path);
    bool plain_read = text.find("O_RDONLY") != std::string::npos;
    if (in_folder && !plain_read) candidates.push_back(i);
  }
  ASSERT_GE(candidates.size(), size_t{kShards * kKillsPerShard});
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(20241215));
  for (int k = GetParam() * kKillsPerShard; k < (GetParam() + 1) * kKillsPerShard; ++k)
    KillAtAndRunAgain(rig, calls, candidates[k]);
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomKillTest, ::testing::Range(0, kShards));

// Many modules fetched side by side, the run killed at moments drawn at random (a fixed
// seed) from the time a whole run takes: every module a killed run recorded holds the
// server's bytes, and one more run completes the folder.
TEST(ParallelKillTest, RecordsMatchBytesWhereverARunIsKilled) {
  Scenario scenario;
  scenario.parallel = 8;
  for (unsigned i = 1; i <= 32; ++i)
    scenario.modules.push_back({"m" + std::to_string(i), "2", RandomBytes(1 << 20, i), {}});
  InstallerRig rig(scenario);
  AppFolder whole;
  rig.Prepare(whole.Path());
  const auto start = std::chrono::steady_clock::now();
  Process run = rig.Start(whole.Path());
  ASSERT_EQ(run.WaitExit(seconds(30)), 0) << run.Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  rig.ExpectComplete(whole.Path());

  // The run waits a second before it fetches anything; the kills fall after that.
  constexpr auto kDelay = std::chrono::milliseconds(1000);
  const auto work = std::chrono::duration_cast<std::chrono::microseconds>(took - kDelay);
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int64_t> moment(0, std::max<int64_t>(work.count(), 1));
  for (int kill_number = 0; kill_number < 6; ++kill_number) {
    const auto after = kDelay + std::chrono::microseconds(moment(random));
    SCOPED_TRACE("killed " + std::to_string(after.count()) + " us after its start");
    AppFolder app;
    rig.Prepare(app.Path());
    Process killed = rig.Start(app.Path());
    std::this_thread::sleep_for(after);
    kill(killed.Pid(), SIGKILL);
    killed.WaitExit(seconds(10));
    rig.ExpectRecordedModulesComplete(app.Path());
    Process again = rig.Start(app.Path());
    EXPECT_EQ(again.WaitExit(seconds(30)), 0) << again.Stderr();
    rig.ExpectComplete(app.Path());
  }
}

// A run of thousands of modules reads the records once and rewrites them a few times, in
// batches that grow with them, rather than once per fixed number of modules; with and
// without the key (whose record of the files' looks grows alike). TraceWholeRun also checks
// that every module is in place and recorded.
TEST(ManyModulesTest, TheRecordsAreReadOnceAndRewrittenAFewTimes) {
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with the key" : "without a key");
    Scenario scenario;
    scenario.parallel = 8;
    scenario.with_key = with_key;
    for (unsigned i = 1; i <= 1000; ++i)
      scenario.modules.push_back({"m" + std::to_string(i), "2", RandomBytes(64, i), {}});
    InstallerRig rig(scenario);
    AppFolder app;
    const std::vector<Call> calls = rig.TraceWholeRun(app.Path());
    const auto count = [&](const std::string& pattern) {
      const std::regex call(pattern);
      return std::count_if(calls.begin(), calls.end(),
                           [&](const Call& c) { return std::regex_match(c.text, call); });
    };
    const std::string file = R"("(\./|/[^"]*/)?)";
    std::vector<std::string> records = {"uupdate\\.ini"};
    if (with_key) records.push_back("installed_files\\.ini");
    for (const std::string& record : records) {
      SCOPED_TRACE(record);
      const auto rewrites =
          count(R"(^rename(at2?)?\(.*, )" + file + record + R"("(, \w+)?\) +=.*)");
      // Batches of 128, 128, 256 and the rest; one per 128 modules would be 8.
      EXPECT_GE(rewrites, 1);
      EXPECT_LE(rewrites, 4);
    }
    EXPECT_LE(count(R"(^openat\(.*, )" + file + R"(uupdate\.ini", O_RDONLY.*)"), 1);
  }
}

}  // namespace
}  // namespace zb::test
