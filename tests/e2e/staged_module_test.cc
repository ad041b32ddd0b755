// A module that a running program holds, against a release made by the real zembrant-publish
// and served on loopback: with the vendor's key the real installer keeps its verified
// download beside it and the next run that finds the module free installs it without
// fetching it again, unless the signed manifest no longer names those bytes; without the key
// the download is thrown away as it always was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/run_program.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::string kInUse =
    "Zembrant: staged: the file is in use by a running program; it is "
    "installed by the next run\n";

// Larger than the manifest, so that a cap between the two stops the module alone.
std::string Module(const std::string& name, const std::string& version) {
  return name + " module, version " + version + "\n" + std::string(8192, '.');
}

// The files of the application folder whose names end so.
std::vector<std::string> FilesEndingIn(const AppFolder& app, const std::string& end) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app.Path())) {
    const std::string name = entry.path().filename();
    if (name.ends_with(end)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A signed release of Zembrant and reports on a loopback server, and an application folder
// whose Zembrant (version 1) is a running program.
class StagedRelease {
 public:
  StagedRelease() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    fs::create_directory(Release());
    fs::copy_file(BuiltInstaller(), Release() + "/Zembrant_installer");
    if (RunProgram({ZB_PUBLISH, "stamp", Release() + "/Zembrant_installer", "20.10.31.0"}).status)
      throw std::runtime_error("zembrant-publish stamp failed");
    WriteFile(Release() + "/libmysqlclient.so", "client library");
    Publish("2", {"Zembrant", "reports"});
    server_.ServeFolder(kBase, Release());
    app_.Write("libmysqlclient.so", "client library");
    app_.Write("uupdate.ini", "[VERSION]\nZembrant=1\n");
    zembrant_.emplace(app_ / "Zembrant");
    if (!zembrant_->Running()) throw std::runtime_error("Zembrant does not run");
    old_zembrant_ = app_.Read("Zembrant");
  }

  std::string Release() const { return site_.Path("linux"); }

  // Signs a release of modules at version.
  void Publish(const std::string& version, const std::vector<std::string>& modules) {
    std::string names, versions;
    for (const std::string& module : modules) {
      names += (names.empty() ? "" : ";") + module;
      versions += module + "=" + version + "\n";
      WriteFile(Release() + "/" + module, Module(module, version));
    }
    WriteFile(Release() + "/version_zmb.ini", "[VERSION]\nmoduls=" + names + "\n" + versions);
    const ProgramResult signed_ =
        RunProgram({ZB_PUBLISH, "sign", "--key", keys_.Path("key.key"), Release()});
    if (signed_.status != 0) throw std::runtime_error("zembrant-publish sign: " + signed_.errors);
  }

  std::string PublicLine() const { return PublicKeyLine(keys_.Path("key.pub")); }

  // Runs the installer with arguments, with the key unless env says otherwise; its exit
  // status, with stdout_ and stderr_ keeping what it printed.
  std::optional<int> Run(std::vector<std::string> arguments = {"-x", "1"},
                         std::map<std::string, std::string> env = {}) {
    env.insert({{"DISPLAY", ""},
                {"ZEMBRANT_SERVER", server_.Url()},
                {"ZEMBRANT_PUBLIC_KEY", PublicLine()}});
    Process installer(app_.Installer(), arguments, fs::temp_directory_path(), env);
    std::optional<int> status = installer.WaitExit(seconds(60));
    stdout_ = installer.Stdout();
    stderr_ = installer.Stderr();
    return status;
  }

  // Requests for the file the installer fetches for name.
  int Fetched(const std::string& name) const {
    const std::vector<std::string> paths = server_.RequestedPaths();
    return static_cast<int>(
        std::count(paths.begin(), paths.end(), kBase + ServedName(Release(), name)));
  }

  // A run while Zembrant runs stages its version 2; then Zembrant ends.
  void StageAndEndZembrant() {
    ASSERT_EQ(Run(), 2);
    ASSERT_EQ(stderr_, kInUse);
    ASSERT_TRUE(app_.Exists("Zembrant.zb-staged"));
    zembrant_.reset();
  }

  TempDir keys_, site_;
  TestHttpServer server_;
  AppFolder app_;
  std::optional<RunningProgram> zembrant_;
  std::string old_zembrant_;
  std::string stdout_, stderr_;
};

// Staged while Zembrant runs, told as such by every run and by --check, and installed by the
// first run that finds it free, which fetches nothing of it.
TEST(StagedModuleTest, AModuleInUseIsStagedAndTheNextRunInstallsItWithoutFetchingIt) {
  StagedRelease t;
  EXPECT_EQ(t.Run(), 2);
  EXPECT_EQ(t.stdout_, "reports: installed 2\n");
  EXPECT_EQ(t.stderr_, kInUse);
  EXPECT_EQ(t.app_.Read("Zembrant"), t.old_zembrant_);
  EXPECT_EQ(t.app_.Read("uupdate.ini"), "[VERSION]\nZembrant=1\nreports=2\n");
  EXPECT_EQ(FilesEndingIn(t.app_, "_upd"), std::vector<std::string>{});
  EXPECT_EQ(t.Fetched("Zembrant"), 1);

  EXPECT_EQ(t.Run({"--check"}), 100);
  EXPECT_EQ(t.stdout_, "Zembrant: staged 2\n");
  EXPECT_EQ(t.stderr_, "");
  // Still in use: staged again, not fetched again.
  EXPECT_EQ(t.Run(), 2);
  EXPECT_EQ(t.stdout_, "");
  EXPECT_EQ(t.stderr_, kInUse);
  EXPECT_EQ(t.Fetched("Zembrant"), 1);

  t.zembrant_.reset();
  EXPECT_EQ(t.Run(), 0) << t.stderr_;
  EXPECT_EQ(t.stdout_, "Zembrant: updated to 2\n");
  EXPECT_EQ(t.stderr_, "");
  EXPECT_EQ(t.Fetched("Zembrant"), 1);
  EXPECT_EQ(t.app_.Read("Zembrant"), Module("Zembrant", "2"));
  EXPECT_TRUE(fs::status(t.app_ / "Zembrant").permissions() == fs::perms(0755));
  EXPECT_EQ(t.app_.Read("uupdate.ini"), "[VERSION]\nZembrant=2\nreports=2\n");
  EXPECT_EQ(FilesEndingIn(t.app_, "staged"), std::vector<std::string>{});
  EXPECT_EQ(FilesEndingIn(t.app_, "staged-of"), std::vector<std::string>{});
  EXPECT_EQ(t.Run({"--check"}), 0);
  EXPECT_EQ(t.Run({"--verify"}), 0) << t.stdout_;
}

// A staged file whose bytes the current signed manifest does not name, or that is larger than
// a download may be, is deleted; the module is then fetched as if nothing had been staged.
TEST(StagedModuleTest, AStagedFileTheSignedManifestNoLongerNamesIsDeleted) {
  struct Row {
    const char* name;
    std::function<void(StagedRelease&)> meanwhile;
    std::map<std::string, std::string> env;  // of the run after
    int status;
    std::string zembrant;  // its bytes after that run
    int fetches;           // of Zembrant by that run
    std::string err;
  };
  const std::string cap = std::to_string(Module("Zembrant", "2").size() - 1);
  const Row rows[] = {
      {"a new release",
       [](StagedRelease& t) {
         t.Publish("3", {"Zembrant", "reports"});
       },
       {},
       0,
       Module("Zembrant", "3"),
       1,
       ""},
      {"no longer listed",
       [](StagedRelease& t) { t.Publish("3", {"reports"}); },
       {},
       0,
       "(old)",
       0,
       ""},
      {"its bytes changed",
       [](StagedRelease& t) {
         std::string bytes = t.app_.Read("Zembrant.zb-staged");
         bytes[0] ^= 1;
         t.app_.Write("Zembrant.zb-staged", bytes, 0755);
       },
       {},
       0,
       Module("Zembrant", "2"),
       1,
       ""},
      {"larger than the download cap",
       [](StagedRelease&) {},
       {{"ZEMBRANT_MAX_DOWNLOAD", cap}},
       2,
       "(old)",
       1,
       "Zembrant: not installed: the file is larger than allowed\n"},
      {"a run without the key",
       [](StagedRelease&) {},
       {{"ZEMBRANT_PUBLIC_KEY", ""}},
       0,
       Module("Zembrant", "2"),
       1,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StagedRelease t;
    t.StageAndEndZembrant();
    ASSERT_TRUE(t.app_.Exists("Zembrant.zb-staged"));
    row.meanwhile(t);
    const int before = t.Fetched("Zembrant");
    EXPECT_EQ(t.Run({"-x", "1"}, row.env), row.status) << t.stderr_;
    EXPECT_EQ(t.stderr_, row.err);
    EXPECT_EQ(t.app_.Read("Zembrant"), row.zembrant == "(old)" ? t.old_zembrant_ : row.zembrant);
    EXPECT_EQ(t.Fetched("Zembrant") - before, row.fetches);
    EXPECT_EQ(FilesEndingIn(t.app_, "staged"), std::vector<std::string>{});
    EXPECT_EQ(FilesEndingIn(t.app_, "staged-of"), std::vector<std::string>{});
  }
}

// Without the key nothing vouches for a download kept for later: it is deleted, and every run
// fetches the module again, as installers always did.
TEST(StagedModuleTest, WithoutTheKeyAModuleInUseIsDeletedAsBefore) {
  StagedRelease t;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(t.Run({"-x", "1"}, {{"ZEMBRANT_PUBLIC_KEY", ""}}), 2);
    EXPECT_EQ(t.stderr_, "Zembrant: not installed: the file is in use by a running program\n");
    EXPECT_EQ(t.Fetched("Zembrant"), run);
    EXPECT_EQ(t.app_.Read("Zembrant"), t.old_zembrant_);
    EXPECT_EQ(FilesEndingIn(t.app_, "_upd"), std::vector<std::string>{});
    EXPECT_EQ(FilesEndingIn(t.app_, "staged"), std::vector<std::string>{});
  }
}

// An interactive run tells the user what to do for a module it staged.
class StagedModuleWindowTest : public DisplayTest {
 protected:
  StagedRelease t_;
};

TEST_F(StagedModuleWindowTest, TheWarningSaysToCloseZembrantAndRunTheInstallerAgain) {
  Process installer(t_.app_.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()},
                     {"ZEMBRANT_SERVER", t_.server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", t_.PublicLine()}});
  const std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display_.Key(question, "Return");
  const std::string warning = display_.WaitForWindow("^Installing$", seconds(20), question);
  ASSERT_FALSE(warning.empty()) << "no warning";
  display_.Screenshot(ScreenshotFile("staged_module_warning"));
  EXPECT_EQ(display_.MessageText(warning),
            "These files could not be installed:\n"
            "Zembrant: the file is in use by a running program; close Zembrant, then run the "
            "installer again\n\n"
            "The application may be older than the one on the server. Start the installer "
            "again later to complete the update.");
  EXPECT_TRUE(t_.app_.Exists("Zembrant.zb-staged"));
  display_.Key(warning, "Return");
}

}  // namespace
}  // namespace zb::test
