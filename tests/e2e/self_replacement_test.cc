// The installer replacing itself with a newer one from the server, across real processes:
// the old installer starts the downloaded copy and ends; the copy overwrites the old
// executable, finishes the run, and the next start of the installer proper tidies up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/e2e.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";

// A copy of the built installer with the given FileVersion.
std::string Restamped(const fs::path& folder, const std::string& file_version) {
  fs::path target = folder / ("installer-" + file_version);
  std::string command = std::string(ZB_RESTAMP) + " '" + BuiltInstaller().string() + "' '" +
                        target.string() + "' " + file_version;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("restamp failed");
  std::ifstream in(target, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the loader says of a program that names libzb-missing.so.1 among its libraries.
constexpr char kMissingLibrary[] =
    "error while loading shared libraries: libzb-missing.so.1: cannot open shared object file: "
    "No such file or directory";

// installer, needing a library that no system has: a build made for other systems.
std::string NeedingAMissingLibrary(const fs::path& folder, const std::string& installer) {
  const fs::path file = folder / "needs-missing-library";
  std::ofstream(file, std::ios::binary) << installer;
  const std::string command = "patchelf --add-needed libzb-missing.so.1 '" + file.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("patchelf failed");
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SelfReplacementE2eTest : public DisplayTest {
 protected:
  SelfReplacementE2eTest() {
    old_installer_ = Restamped(work_.Path(), "20.10.31.0");
    new_installer_ = Restamped(work_.Path(), "20.11.5.0");
    server_.SetFile(std::string(kBase) + "Zembrant_installer", new_installer_);
    server_.SetFile(std::string(kBase) + "version_zmb.ini",
                    "[VERSION]\nmoduls=reports\nreports=2\n");
    server_.SetFile(std::string(kBase) + "reports", "reports module");
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "library");
    app_.Write("Zembrant_installer", old_installer_, 0750);
  }
  void OfferVersion(const std::string& text) {
    server_.SetFile(std::string(kBase) + "version_zmb.html", text);
  }
  // Starts an installer of the folder from another working directory; "" for no display.
  Process Start(const std::string& name, std::vector<std::string> arguments = {"-x", "1"},
                std::string display = "-") {
    if (display == "-") display = display_.Name();
    return Process(app_ / name, arguments, fs::temp_directory_path(),
                   {{"DISPLAY", display}, {"ZEMBRANT_SERVER", server_.Url()}});
  }
  int Requests(const std::string& name) const {
    auto paths = server_.RequestedPaths();
    return std::count(paths.begin(), paths.end(), kBase + name);
  }
  static unsigned Mode(const fs::path& file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  AppFolder work_;  // holds the restamped installers
  AppFolder app_;
  TestHttpServer server_;
  std::string old_installer_, new_installer_;
};

TEST_F(SelfReplacementE2eTest, ANewerInstallerReplacesTheOldOneAndFinishesTheRun) {
  OfferVersion("201105.0\n");
  Process old_process = Start("Zembrant_installer");
  // A silent run becomes the copy in place: when the process ends, the copy has overwritten
  // the installer proper and installed the module.
  EXPECT_EQ(old_process.WaitExit(seconds(60)), 0);
  EXPECT_TRUE(app_.Exists("uupdate.ini"));
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
  EXPECT_TRUE(ProcessesRunningFrom(app_.Path()).empty());
  EXPECT_TRUE(app_.Read("Zembrant_installer") == new_installer_);
  EXPECT_EQ(Mode(app_ / "Zembrant_installer"), 0750u);
  EXPECT_TRUE(app_.Read("Zembrant_installer_upd") == new_installer_);
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_EQ(Requests("Zembrant_installer"), 1);
  EXPECT_EQ(Requests("version_zmb.html"), 1);  // the copy does not check again

  // The next start of the installer proper removes the copy and finds itself current.
  Process next = Start("Zembrant_installer");
  EXPECT_EQ(next.WaitExit(seconds(30)), 0);
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  EXPECT_EQ(Requests("version_zmb.html"), 2);
  EXPECT_EQ(Requests("Zembrant_installer"), 1);
}

// A root run (CI runs the tests as root) gives the installer it replaces, a module it updates
// and the record it rewrites the owner and group each had, as it keeps their permission bits.
TEST_F(SelfReplacementE2eTest, ReplacedFilesKeepTheirOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs the tests to run as root";
  constexpr uid_t kUser = 12345;
  constexpr gid_t kGroup = 12346, kInstallerGroup = 12347;
  struct Owned {
    const char* name;
    uid_t user;  // a root run refuses an installer of another user
    gid_t group;
    unsigned mode;
  };
  const Owned files[] = {{"Zembrant_installer", 0, kInstallerGroup, 0750},
                         {"reports", kUser, kGroup, 0755},
                         {"uupdate.ini", kUser, kGroup, 0640}};
  app_.Write("reports", "old reports module", 0755);
  app_.Write("uupdate.ini", "[VERSION]\nreports=1\n", 0640);
  for (const Owned& file : files)
    ASSERT_EQ(chown((app_ / file.name).c_str(), file.user, file.group), 0) << file.name;
  OfferVersion("201105.0\n");
  Process installer = Start("Zembrant_installer", {"-x", "1"}, "");
  EXPECT_EQ(installer.WaitExit(seconds(60)), 0) << installer.Stderr();
  EXPECT_TRUE(app_.Read("Zembrant_installer") == new_installer_);
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nreports=2\n");
  for (const Owned& file : files) {
    SCOPED_TRACE(file.name);
    struct stat st;
    ASSERT_EQ(stat((app_ / file.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, file.user);
    EXPECT_EQ(st.st_gid, file.group);
    EXPECT_EQ(st.st_mode & 07777, file.mode);
  }
}

TEST_F(SelfReplacementE2eTest, InteractivelyTheOldInstallerEndsAndTheCopyCarriesOn) {
  OfferVersion("201105.0\n");
  Process old_process = Start("Zembrant_installer", {});
  EXPECT_EQ(old_process.WaitExit(seconds(30)), 0);
  // The copy shows its own window and asks; the old installer is overwritten meanwhile.
  std::string window = display_.WaitForWindow("^Zembrant_installer_upd$", seconds(30));
  ASSERT_FALSE(window.empty());
  EXPECT_FALSE(display_.WaitForWindow("^Installing$").empty());
  EXPECT_TRUE(Eventually([&] { return app_.Read("Zembrant_installer") == new_installer_; }));
  EXPECT_EQ(Mode(app_ / "Zembrant_installer"), 0750u);
}

TEST_F(SelfReplacementE2eTest, AScriptGetsTheExitStatusOfTheWholeRunWithoutADisplay) {
  OfferVersion("201105.0\n");
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=beta\n");
  app_.Write("reports", "old");
  app_.Write("uupdate.ini", "[VERSION]\nreports=1\n");
  Process installer = Start("Zembrant_installer", {"-x", "1"}, "");
  EXPECT_EQ(installer.WaitExit(seconds(60)), 1);
  EXPECT_NE(installer.Stderr().find("\"beta\" is an invalid float."), std::string::npos)
      << installer.Stderr();
  EXPECT_TRUE(app_.Read("Zembrant_installer") == new_installer_);
}

// A newer installer that cannot start here is not handed the run: the old one stays, says
// why, installs the modules and ends with 2; the next run tries the offer again.
TEST_F(SelfReplacementE2eTest, ANewerInstallerThatDoesNotStartHereLeavesTheOldOneRunning) {
  OfferVersion("201105.0\n");
  server_.SetFile(std::string(kBase) + "Zembrant_installer",
                  NeedingAMissingLibrary(work_.Path(), new_installer_));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Process installer = Start("Zembrant_installer", {"-x", "1"}, "");
    EXPECT_EQ(installer.WaitExit(seconds(60)), 2);
    EXPECT_EQ(installer.Stderr(),
              std::string("Zembrant_installer: not replaced: it does not start on this system (") +
                  kMissingLibrary + ")\n");
    EXPECT_EQ(installer.Stdout(),
              run == 1 ? "libmysqlclient.so: installed\nreports: installed 2\n" : "");
    EXPECT_EQ(app_.Read("reports"), "reports module");
    EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer_);
    EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
    EXPECT_EQ(Requests("Zembrant_installer"), run);
  }
  Process version = Start("Zembrant_installer", {"--version"}, "");
  EXPECT_EQ(version.WaitExit(seconds(10)), 0);
  EXPECT_EQ(version.Stdout(), "201031.0\n");
}

// Interactively the old installer keeps its window, runs the modules and lists the installer
// in the warning after the run.
TEST_F(SelfReplacementE2eTest, InteractivelyANewerInstallerThatDoesNotStartIsListedInTheWarning) {
  OfferVersion("201105.0\n");
  server_.SetFile(std::string(kBase) + "Zembrant_installer",
                  NeedingAMissingLibrary(work_.Path(), new_installer_));
  Process installer = Start("Zembrant_installer", {});
  const std::string question = display_.WaitForWindow("^Installing$", seconds(30));
  ASSERT_FALSE(question.empty());
  EXPECT_TRUE(installer.Running());
  EXPECT_EQ(display_.VisibleWindows("^Zembrant_installer$").size(), 1u);
  display_.Key(question, "Return");
  const std::string warning = display_.WaitForWindow("^Installing$", seconds(30), question);
  ASSERT_FALSE(warning.empty()) << "no warning";
  EXPECT_EQ(display_.MessageText(warning),
            std::string("These files could not be installed:\n"
                        "Zembrant_installer: not replaced: it does not start on this system (") +
                kMissingLibrary +
                ")\n\nThe application may be older than the one on the server. Start the "
                "installer again later to complete the update.");
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer_);
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  display_.Key(warning, "Return");
}

// A version check that gets no answer is told on standard error and changes no status: a
// version file cut off mid-answer leaves a run that installs everything at 0, a server that
// refuses every connection at 3 (for the manifest).
TEST_F(SelfReplacementE2eTest, AVersionCheckWithoutAnAnswerIsToldAndOffersNothing) {
  const std::string version_line =
      "version_zmb.html: not fetched: the connection was cut off after 4 tries; the installer "
      "was not checked for a newer version\n";
  server_.SetRaw(std::string(kBase) + "version_zmb.html",
                 "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n201105.0\n");
  Process cut = Start("Zembrant_installer", {"-x", "1"}, "");
  EXPECT_EQ(cut.WaitExit(seconds(60)), 0);
  EXPECT_EQ(cut.Stderr(), version_line);
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_EQ(Requests("Zembrant_installer"), 0);

  Process refused(app_ / "Zembrant_installer", {"-x", "1"}, fs::temp_directory_path(),
                  {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", "http://127.0.0.1:1"}});
  EXPECT_EQ(refused.WaitExit(seconds(60)), 3);
  EXPECT_TRUE(refused.Stderr().starts_with(
      "version_zmb.html: not fetched: the download server could not be reached after 4 tries; "
      "the installer was not checked for a newer version\n"))
      << refused.Stderr();
  EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer_);
}

TEST_F(SelfReplacementE2eTest, NoNewerInstallerMeansNoDownloadAndNoRestart) {
  for (const char* remote : {"201031.0\n", "201020.5\n", "<html><body>201105.0</body></html>\n"}) {
    OfferVersion(remote);
    app_.Write("Zembrant_installer_upd", "stale", 0755);
    Process installer = Start("Zembrant_installer");
    EXPECT_EQ(installer.WaitExit(seconds(30)), 0) << remote;
    EXPECT_FALSE(app_.Exists("Zembrant_installer_upd")) << remote;
    EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer_);
    EXPECT_EQ(app_.Read("reports"), "reports module");
    fs::remove(app_ / "reports");
    fs::remove(app_ / "uupdate.ini");
  }
  EXPECT_EQ(Requests("Zembrant_installer"), 0);
}

TEST_F(SelfReplacementE2eTest, UnderAnotherNameNoVersionCheckTakesPlace) {
  OfferVersion("201105.0\n");
  app_.Write("other_installer", old_installer_, 0755);
  Process installer = Start("other_installer");
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0);
  EXPECT_EQ(Requests("version_zmb.html"), 0);
  EXPECT_EQ(app_.Read("reports"), "reports module");
}

}  // namespace
}  // namespace zb::test
