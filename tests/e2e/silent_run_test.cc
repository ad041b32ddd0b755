// The real installer running the whole installation against a loopback server: silently with
// and without a display, and interactively up to Execute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/e2e.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::string kApplication = "#!/bin/sh\n{ pwd; echo \"$#\"; } > started\n";

class SilentRunTest : public DisplayTest {
 protected:
  SilentRunTest() {
    server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
    server_.SetFile(std::string(kBase) + "Zembrant", kApplication);
    server_.SetFile(std::string(kBase) + "reports", "reports module");
  }
  void OfferManifest(const std::string& text) {
    server_.SetFile(std::string(kBase) + "version_zmb.ini", text);
  }
  // Starts the installer from another working directory; an empty display means none.
  Process Start(const std::vector<std::string>& arguments, const std::string& display) {
    return Process(app_.Installer(), arguments, fs::temp_directory_path(),
                   {{"DISPLAY", display}, {"ZEMBRANT_SERVER", server_.Url()}});
  }
  void ExpectInstalled() {
    EXPECT_EQ(app_.Read("Zembrant"), kApplication);
    EXPECT_EQ(app_.Read("reports"), "reports module");
    EXPECT_EQ(app_.Read("libmysqlclient.so"), "client library");
    EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
    EXPECT_FALSE(app_.Exists("version_zmb.ini"));
    struct stat st;
    ASSERT_EQ(stat((app_ / "Zembrant").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
  }

  static constexpr char kManifest[] =
      "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n";
  TestHttpServer server_;
  AppFolder app_;
};

TEST_F(SilentRunTest, WithADisplayItInstallsEverythingWithoutShowingAnything) {
  OfferManifest(kManifest);
  Process installer = Start({"-x", "1"}, display_.Name());
  bool something_shown;
  EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 0);
  EXPECT_FALSE(something_shown);
  ExpectInstalled();
}

TEST_F(SilentRunTest, WithoutADisplayItInstallsEverythingAndSaysNothing) {
  OfferManifest(kManifest);
  Process installer = Start({"--exit=1"}, "");
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0);
  EXPECT_EQ(installer.Stderr(), "");
  ExpectInstalled();
}

TEST_F(SilentRunTest, WithoutADisplayAnErrorGoesToStandardErrorWithStatusOne) {
  OfferManifest("[VERSION]\nmoduls=reports\nreports=beta\n");
  app_.Write("reports", "old");
  app_.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
  Process installer = Start({"-x", "1"}, "");
  EXPECT_EQ(installer.WaitExit(seconds(30)), 1);
  EXPECT_EQ(installer.Stderr(),
            "\"beta\" is an invalid float.\n\nPress OK to ignore and risk data corruption.\n"
            "Press Abort to kill the program.\n");
  EXPECT_TRUE(app_.Exists("version_zmb.ini"));
}

TEST_F(SilentRunTest, WithoutADisplayTheInteractiveRunRefusesWithOneLine) {
  OfferManifest(kManifest);
  Process installer = Start({}, "");
  EXPECT_EQ(installer.WaitExit(seconds(10)), 1);
  std::string message = installer.Stderr();
  EXPECT_NE(message.find("display"), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_FALSE(app_.Exists("uupdate.ini"));
}

TEST_F(SilentRunTest, WithADisplayAnErrorIsShownAndTheRunEndsWhenItIsDismissed) {
  OfferManifest("[VERSION]\nmoduls=reports\nreports=beta\n");
  app_.Write("reports", "old");
  app_.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
  Process installer = Start({"-x", "1"}, display_.Name());
  std::string dialog = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(dialog.empty()) << "no error dialog";
  EXPECT_EQ(display_.VisibleWindows(".").size(), 1u);  // the main window stays hidden
  EXPECT_TRUE(installer.Running());
  display_.Key(dialog, "Return");
  EXPECT_EQ(installer.WaitExit(seconds(10)), 0);
}

TEST_F(SilentRunTest, TheInteractiveRunEnablesExecuteWhichStartsTheInstalledApplication) {
  OfferManifest(kManifest);
  Process installer = Start({}, display_.Name());
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display_.Key(question, "Return");
  ASSERT_TRUE(Eventually([&] { return app_.Exists("uupdate.ini"); }, seconds(20)));
  display_.Screenshot(ScreenshotFile("main_window_installed"));
  ExpectInstalled();
  ASSERT_TRUE(Eventually([&] {
    display_.Click(window, 30, 26);
    return app_.Exists("started");
  }, seconds(10)));
  EXPECT_EQ(installer.WaitExit(), 0);
}

}  // namespace
}  // namespace zb::test
