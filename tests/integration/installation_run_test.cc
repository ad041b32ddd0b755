// The installation run in a temporary application folder against a loopback server: what
// lands on disk, what is asked of the server, and what the progress bar shows.
#include "update/installation_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/errors.h"
#include "tests/support/scoped_current_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "update/rules/update_files.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

constexpr char kBase[] = "/download/linux/";

class RecordedProgress : public InstallationProgress {
 public:
  void SetMax(int max) override { max_ = max; }
  void SetPosition(int position) override { positions_.push_back(position); }
  void ProcessMessages() override { ++messages_; }
  int max_ = 0;
  std::vector<int> positions_;
  int messages_ = 0;
};

class InstallationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(app_.Path());
    old_mask_ = umask(022);
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  }
  void TearDown() override {
    umask(old_mask_);
    cwd_.reset();
  }

  void Offer(const std::string& name, const std::string& content) {
    server_.SetFile(kBase + name, content);
  }
  void OfferManifest(const std::string& text) { Offer(kManifestFile, text); }

  RunReport Run(const HttpSettings& http = HttpSettings{std::chrono::milliseconds(5000)}) {
    TIniPropStorage installed(kInstalledVersionsFile, kVersionSection);
    TIniPropStorage manifest;
    report_ = {};
    RunInstallation(server_.Url() + kBase, installed, manifest, progress_, report_, http);
    return report_;
  }

  // The files fetched, in any order (transfers run side by side).
  std::vector<std::string> SortedFetched() const {
    std::vector<std::string> names = Fetched();
    std::sort(names.begin(), names.end());
    return names;
  }

  // The files the server was asked for, without the folder.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> names;
    for (const std::string& path : server_.RequestedPaths())
      names.push_back(path.substr(strlen(kBase)));
    return names;
  }

  static unsigned Mode(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static std::vector<std::string> FolderContent() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir app_;
  test::TestHttpServer server_;
  RecordedProgress progress_;
  RunReport report_;
  std::optional<test::ScopedCurrentDirectory> cwd_;
  mode_t old_mask_ = 0;
};

TEST_F(InstallationRunTest, AFreshFolderGetsEveryModuleTheLibraryAndTheirVersions) {
  OfferManifest("[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n");
  Offer("Zembrant", "application bytes");
  Offer("reports", "report bytes");
  Run();

  EXPECT_EQ(ReadFile("Zembrant"), "application bytes");
  EXPECT_EQ(ReadFile("reports"), "report bytes");
  EXPECT_EQ(Mode("Zembrant"), 0755u);
  EXPECT_EQ(Mode("reports"), 0755u);
  EXPECT_EQ(ReadFile("libmysqlclient.so"), "client library");
  EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
  EXPECT_EQ(FolderContent(),
            (std::vector<std::string>{"Zembrant", "libmysqlclient.so", "reports", "uupdate.ini"}));
  EXPECT_EQ(Fetched().front(), "version_zmb.ini");
  EXPECT_EQ(SortedFetched(), (std::vector<std::string>{"Zembrant", "libmysqlclient.so", "reports",
                                                       "version_zmb.ini"}));
  EXPECT_EQ(progress_.max_, 3);
  EXPECT_EQ(progress_.positions_, (std::vector<int>{1, 3, 2, 3}));
  EXPECT_EQ(progress_.messages_, 2);
}

TEST_F(InstallationRunTest, NothingIsFetchedWhenEverythingIsUpToDate) {
  OfferManifest("[VERSION]\nmoduls=a;b;c\na=2.0\nb=1.50\nc=3\n");
  for (const char* name : {"a", "b", "c", "libmysqlclient.so"}) WriteFile(name, "old");
  const std::string installed =
      "; written by the installer\n[VERSION]\na=2.0\nb=1.5\nc=3.0\n\n[OTHER]\nx=1\n";
  WriteFile("uupdate.ini", installed);
  Run();

  EXPECT_EQ(Fetched(), std::vector<std::string>{"version_zmb.ini"});
  EXPECT_EQ(ReadFile("uupdate.ini"), installed);
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("libmysqlclient.so"), "old");  // never replaced
  EXPECT_FALSE(fs::exists("version_zmb.ini"));
  EXPECT_EQ(progress_.positions_.back(), progress_.max_);
}

TEST_F(InstallationRunTest, OnlyOutdatedModulesAreUpdatedAndTheirTextRecordedVerbatim) {
  OfferManifest(
      "[version]\nMODULS=old;current;unlisted;zero\nOLD=201105.1\ncurrent=5\nunlisted=1\n");
  Offer("old", "new bytes");
  Offer("unlisted", "new bytes");
  for (const char* name : {"old", "current", "unlisted", "zero", "libmysqlclient.so"})
    WriteFile(name, "old");
  WriteFile("uupdate.ini", "[VERSION]\nold=201020.0\ncurrent=5.0\n");
  Run();

  // "old" is behind; "current" is level; "unlisted" has no installed version (0) and a
  // positive one on offer; "zero" has none on offer (0), which is never newer.
  EXPECT_EQ(ReadFile("old"), "new bytes");
  EXPECT_EQ(ReadFile("unlisted"), "new bytes");
  EXPECT_EQ(ReadFile("current"), "old");
  EXPECT_EQ(ReadFile("zero"), "old");
  EXPECT_EQ(SortedFetched(), (std::vector<std::string>{"old", "unlisted", "version_zmb.ini"}));
  EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\nold=201105.1\ncurrent=5.0\nunlisted=1\n");
}

// A first run that finds every module current (none offered at a version above 0).
TEST_F(InstallationRunTest, WithoutInstalledVersionsTheManifestBecomesThem) {
  const std::string manifest = "[VERSION]\nmoduls=a\na=0\n; kept as it is\n";
  OfferManifest(manifest);
  WriteFile("a", "present");
  WriteFile("libmysqlclient.so", "present");
  Run();
  EXPECT_EQ(ReadFile("uupdate.ini"), manifest);
  EXPECT_EQ(ReadFile("a"), "present");
}

TEST_F(InstallationRunTest, AModuleThatCannotBeFetchedOrReplacedIsSkipped) {
  OfferManifest("[VERSION]\nmoduls=missing;runner;fine\nmissing=2\nrunner=2\nfine=2\n");
  Offer("runner", "new runner");
  Offer("fine", "fine bytes");
  // "runner" is a program that is running, so its file cannot be rewritten.
  fs::copy_file("/bin/sleep", "runner");
  WriteFile("uupdate.ini", "[VERSION]\nrunner=1\n");
  pid_t runner = fork();
  if (runner == 0) {
    execl("./runner", "runner", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(200000);
  Run();
  kill(runner, SIGKILL);
  waitpid(runner, nullptr, 0);

  EXPECT_FALSE(fs::exists("missing"));
  EXPECT_EQ(ReadFile("runner"), ReadFile("/bin/sleep"));
  EXPECT_EQ(ReadFile("fine"), "fine bytes");
  EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\nrunner=1\nfine=2\n");
  for (const char* name : {"missing_upd", "runner_upd", "fine_upd"})
    EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(InstallationRunTest, NoManifestMeansNothingIsTouched) {
  WriteFile("a", "old");
  Run();
  EXPECT_EQ(FolderContent(), std::vector<std::string>{"a"});
  EXPECT_TRUE(progress_.positions_.empty());
}

// A manifest has a cap of its own, far below the download cap: one that grows past it is not
// fetched, and nothing is touched.
TEST_F(InstallationRunTest, AManifestLargerThanItsCapIsNotFetched) {
  WriteFile("a", "old");
  OfferManifest("[VERSION]\nmoduls=a\na=2\n;" + std::string(kMostManifestBytes, 'x') + "\n");
  Run();
  EXPECT_FALSE(report_.manifest_fetched);
  EXPECT_EQ(report_.manifest_problem, "the file is larger than allowed");
  EXPECT_EQ(FolderContent(), std::vector<std::string>{"a"});
}

TEST_F(InstallationRunTest, AVersionThatIsNotANumberStopsTheRunAndLeavesTheManifest) {
  OfferManifest("[VERSION]\nmoduls=a;b\na=beta\nb=1\n");
  WriteFile("a", "old");
  WriteFile("uupdate.ini", "[VERSION]\na=1\n");
  try {
    Run();
    FAIL() << "no error";
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "\"beta\" is an invalid float");
  }
  EXPECT_TRUE(fs::exists("version_zmb.ini"));
  EXPECT_FALSE(fs::exists("b"));
}

// Modules handled before the one that stops the run are installed and recorded.
TEST_F(InstallationRunTest, WhatCameBeforeAnErrorIsInstalledAndRecorded) {
  OfferManifest("[VERSION]\nmoduls=a;b;c\na=1\nb=beta\nc=1\n");
  Offer("a", "a bytes");
  Offer("c", "c bytes");
  WriteFile("b", "old");
  EXPECT_THROW(Run(), ConvertError);
  EXPECT_EQ(ReadFile("a"), "a bytes");
  EXPECT_EQ(Mode("a"), 0755u);
  EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\na=1\n");
  EXPECT_EQ(FolderContent(), (std::vector<std::string>{"a", "b", "libmysqlclient.so", "uupdate.ini",
                                                       "version_zmb.ini"}));
}

// Hundreds of modules, installed in groups that share their flushes: each one ends as if it
// had been installed alone, and the versions keep the manifest's order.
TEST_F(InstallationRunTest, ManyModulesEndAsIfInstalledOneByOne) {
  std::string list, versions, recorded;
  for (int i = 1; i <= 300; ++i) {
    std::string name = "m" + std::to_string(i);
    list += (i > 1 ? ";" : "") + name;
    versions += name + "=" + std::to_string(i) + ".5\n";
    Offer(name, "bytes of " + name);
  }
  OfferManifest("[VERSION]\nmoduls=" + list + "\n" + versions);
  WriteFile("m7", "old m7");
  WriteFile("uupdate.ini", "[VERSION]\nm7=1\n");
  Run();
  for (int i = 1; i <= 300; ++i) {
    std::string name = "m" + std::to_string(i);
    ASSERT_EQ(ReadFile(name), "bytes of " + name);
    ASSERT_EQ(Mode(name), 0755u) << name;
  }
  // m7 was recorded already: its line stays first.
  std::string expected = "[VERSION]\nm7=7.5\n" + versions;
  expected.erase(expected.find("m7=7.5\n", 20), 7);
  EXPECT_EQ(ReadFile("uupdate.ini"), expected);
  // The modules, the library, uupdate.ini, and the kept copy of m7's old file with its record.
  EXPECT_EQ(FolderContent().size(), 304u);
  EXPECT_EQ(ReadFile("m7.zb-previous"), "old m7");
  EXPECT_EQ(progress_.positions_.size(), 302u);
  EXPECT_EQ(progress_.positions_.back(), 301);
}

// A name listed twice, and a module named like another one's temporary copy: each module is
// looked at only after everything before it took its place, as if handled one by one.
TEST_F(InstallationRunTest, RepeatedAndCollidingNamesGiveWhatOneByOneGives) {
  OfferManifest("[VERSION]\nmoduls=a;a;b_upd;b\na=1\nb_upd=1\nb=1\n");
  Offer("a", "a bytes");
  Offer("b_upd", "b_upd bytes");
  Offer("b", "b bytes");
  Run();
  // The second "a" finds the first installed; "b" is downloaded over the module "b_upd",
  // which then takes the name "b".
  EXPECT_EQ(Fetched(),
            (std::vector<std::string>{"version_zmb.ini", "libmysqlclient.so", "a", "b_upd", "b"}));
  EXPECT_EQ(ReadFile("a"), "a bytes");
  EXPECT_EQ(ReadFile("b"), "b bytes");
  EXPECT_EQ(FolderContent(),
            (std::vector<std::string>{"a", "b", "libmysqlclient.so", "uupdate.ini"}));
  EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\na=1\nb_upd=1\nb=1\n");
}

// A recorded version that cannot be read, or is no finite number, counts as 0: the module
// is installed again while the server offers a valid version, and the modules after it are
// still handled.
TEST_F(InstallationRunTest, ADamagedRecordIsRepairedInsteadOfStoppingTheRun) {
  for (const char* recorded : {"2,5", "", "beta", "1.2.3", "inf", "nan", "-inf",
                               "1\x7f"
                               "0"}) {
    SCOPED_TRACE(std::string("recorded: \"") + recorded + "\"");
    OfferManifest("[VERSION]\nmoduls=a;b\na=3\nb=2\n");
    Offer("a", "new a");
    Offer("b", "new b");
    WriteFile("a", "old a");
    WriteFile("b", "old b");
    WriteFile("uupdate.ini", std::string("[VERSION]\na=") + recorded + "\nb=1\n");
    Run();
    EXPECT_EQ(ReadFile("a"), "new a");
    EXPECT_EQ(ReadFile("b"), "new b");
    EXPECT_EQ(ReadFile("uupdate.ini"), "[VERSION]\na=3\nb=2\n");
  }
}

// The list has its own quoting: quotes around the whole value belong to the first and the
// last name, so only the listed names are installed.
TEST_F(InstallationRunTest, AModuleListQuotedAsAWholeInstallsOnlyTheListedNames) {
  OfferManifest("[VERSION]\nmoduls=\"a;x\";\"b;y\"\na;x=1\nb;y=1\n");
  for (const char* name : {"a", "x\"", "a;x", "b;y"}) Offer(name, std::string("bytes of ") + name);
  Run();
  EXPECT_EQ(FolderContent(),
            (std::vector<std::string>{"a;x", "b;y", "libmysqlclient.so", "uupdate.ini"}));
}

// What an interrupted run was writing is removed by the next one; "_upd" copies of listed
// modules are deleted as the run passes them.
TEST_F(InstallationRunTest, TemporariesOfAnInterruptedRunAreRemoved) {
  OfferManifest("[VERSION]\nmoduls=a\na=1\n");
  WriteFile("a", "old");
  WriteFile("uupdate.ini", "[VERSION]\na=1\n");
  WriteFile("libmysqlclient.so", "lib");
  for (const char* name : {"uupdate.ini.zb-tmp.Ab12Cd", "a.zb-tmp.xYz789", "a_upd"})
    WriteFile(name, "partial");
  WriteFile("notes.zb-tmp.kept", "not ours: the random part has six characters");
  Run();
  EXPECT_EQ(FolderContent(), (std::vector<std::string>{"a", "libmysqlclient.so",
                                                       "notes.zb-tmp.kept", "uupdate.ini"}));
}

// What earlier runs kept of broken transfers stays only while it can serve: the partial file
// of a module that is current, of one the manifest no longer lists and of another version
// than the one offered all go, and the new version is fetched whole.
TEST_F(InstallationRunTest, PartialFilesGoWhenTheyCanServeNoMore) {
  OfferManifest("[VERSION]\nmoduls=current;changed\ncurrent=1\nchanged=3\n");
  Offer("changed", "changed, version 3");
  WriteFile("current", "current bytes");
  WriteFile("libmysqlclient.so", "lib");
  WriteFile("uupdate.ini", "[VERSION]\ncurrent=1\n");
  for (const char* target : {"current_upd", "changed_upd", "gone_upd"}) {
    WriteFile(PartialFileOf(target), "changed, ver");
    WriteFile(PartialNoteOf(target), "version 2\n\"v1\"\n");
  }
  Run();
  EXPECT_EQ(ReadFile("changed"), "changed, version 3");
  const auto asked = server_.RequestsFor(std::string(kBase) + "changed");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].find("Range:"), std::string::npos) << asked[0];
  EXPECT_EQ(FolderContent(),
            (std::vector<std::string>{"changed", "current", "libmysqlclient.so", "uupdate.ini"}));
}

TEST_F(InstallationRunTest, ADownloadTargetThatCannotBeWrittenStopsTheRun) {
  OfferManifest("[VERSION]\nmoduls=a;b\na=1\nb=1\n");
  Offer("a", "a bytes");
  Offer("b", "b bytes");
  fs::create_directory("a_upd");  // in the way of the download target
  EXPECT_THROW(Run(), FileError);
  EXPECT_TRUE(fs::exists("version_zmb.ini"));
  EXPECT_FALSE(fs::exists("a"));
  EXPECT_FALSE(fs::exists("b"));
  EXPECT_FALSE(fs::exists("uupdate.ini"));
}

TEST_F(InstallationRunTest, NamesThatAreNotPlainFileNamesAreNeverUsed) {
  fs::create_directory("sub");
  OfferManifest(
      "[VERSION]\nmoduls=../escape;sub/inner;;.;..;tab\there;\"semi;colon\";ok;a#b\n"
      "../escape=1\nsub/inner=1\nok=1\nsemi;colon=1\n");
  Offer("../escape", "x");
  Offer("sub/inner", "x");
  Offer("semi;colon", "quoted name");
  Offer("ok", "ok bytes");
  Offer("a", "not a#b");
  server_.SetFile(std::string(kBase) + "a%23b", "a#b bytes");
  Run();

  EXPECT_EQ(ReadFile("ok"), "ok bytes");
  EXPECT_EQ(ReadFile("semi;colon"), "quoted name");
  EXPECT_EQ(ReadFile("a#b"), "a#b bytes");  // its own file, not "a"
  EXPECT_FALSE(fs::exists(app_.Path() + "/../escape"));
  EXPECT_TRUE(fs::is_empty("sub"));
  EXPECT_EQ(SortedFetched(), (std::vector<std::string>{"a%23b", "libmysqlclient.so", "ok",
                                                       "semi;colon", "version_zmb.ini"}));
  // Every listed item still moves the progress bar: 9 items, maximum 10.
  EXPECT_EQ(progress_.max_, 10);
  EXPECT_EQ(progress_.positions_.back(), 10);
}

// Transfers run side by side and some fail on the way (a busy server, a broken connection,
// a missing file), yet the files are installed, recorded and reported in the manifest's
// order, and connections the server keeps open carry the next requests.
TEST_F(InstallationRunTest, ParallelTransfersEndInTheManifestsOrder) {
  constexpr int kModules = 40;
  std::string list, versions;
  for (int i = 1; i <= kModules; ++i) {
    const std::string name = "m" + std::to_string(i);
    list += (i > 1 ? ";" : "") + name;
    versions += name + "=" + std::to_string(i) + "\n";
    if (i != 9) Offer(name, std::string(64 * 1024, static_cast<char>('a' + i % 26)) + name);
  }
  OfferManifest("[VERSION]\nmoduls=" + list + "\n" + versions);
  using Fault = test::TestHttpServer::Fault;
  server_.AddFaults(std::string(kBase) + "m3", {Fault::Status(503)});
  server_.AddFaults(std::string(kBase) + "m5", {Fault::CutAfter(32 * 1024)});
  HttpSettings http{std::chrono::milliseconds(5000)};
  http.parallel = 8;
  http.retry_pauses = {std::chrono::milliseconds(20)};
  RunReport report = Run(http);

  std::vector<std::string> told;
  for (const FileOutcome& file : report.files) told.push_back(file.name);
  std::vector<std::string> expected_told = {"libmysqlclient.so"};
  std::string recorded = "[VERSION]\n";
  for (int i = 1; i <= kModules; ++i) {
    const std::string name = "m" + std::to_string(i);
    expected_told.push_back(name);
    if (i == 9) continue;
    recorded += name + "=" + std::to_string(i) + "\n";
    EXPECT_EQ(ReadFile(name), std::string(64 * 1024, static_cast<char>('a' + i % 26)) + name);
  }
  EXPECT_EQ(told, expected_told);
  EXPECT_EQ(report.files[9].reason, "the server answered 404");
  EXPECT_EQ(ReadFile("uupdate.ini"), recorded);
  EXPECT_EQ(FolderContent().size(), kModules - 1 + 2u);  // no temporary, no partial file
  // m5 came in two parts: the rest was asked for.
  std::vector<std::string> m5 = server_.RequestsFor(std::string(kBase) + "m5");
  ASSERT_EQ(m5.size(), 2u);
  EXPECT_NE(m5[1].find("\r\nRange: bytes=32768-\r\n"), std::string::npos) << m5[1];
  // 42 files and 3 answers that close their connection: far fewer connections than files.
  EXPECT_LE(server_.Connections(), 8u + 1 + 3 + 2);
}

}  // namespace
}  // namespace zb
