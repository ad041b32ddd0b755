// The real installer in a temporary application folder under a private X server: the main
// window, the question, Execute and Close, the silent mode, and what the window's progress bar
// says from the first moment to the end of the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/support/e2e.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Where Execute sits in the main window's toolbar (Database is invisible, so Execute is the
// first button).
constexpr int kExecuteX = 30, kExecuteY = 26;
constexpr int kCloseX = 175, kCloseY = 26;

class MainWindowTest : public DisplayTest {
 protected:
  // Starts the installer from another working directory, with a download server that
  // refuses connections, and only the system folders on PATH.
  Process Start(AppFolder& app, std::vector<std::string> arguments = {}) {
    return Process(app.Installer(), arguments, fs::temp_directory_path(),
                   {{"DISPLAY", display_.Name()},
                    {"ZEMBRANT_SERVER", "http://127.0.0.1:1"},
                    {"PATH", "/usr/bin:/bin"}});
  }

  // A stand-in application that records where and how it was started.
  static void AddStandInApplication(AppFolder& app) {
    app.Write("Zembrant", "#!/bin/sh\n{ pwd; echo \"$#\"; } > started\n", 0755);
  }

  // Answers the question with Yes; the server cannot be reached, so the run ends at once
  // with the warning that nothing could be checked, which is dismissed.
  void AnswerYesAndDismissTheWarning() {
    std::string question = display_.WaitForWindow("^Installing$");
    ASSERT_FALSE(question.empty()) << "no question appeared";
    display_.Key(question, "Return");
    std::string warning = display_.WaitForWindow("^Installing$", seconds(15), question);
    ASSERT_FALSE(warning.empty()) << "no warning";
    display_.Key(warning, "Return");
    ASSERT_TRUE(Eventually([&] { return display_.VisibleWindows("^Installing$").empty(); }));
  }
};

TEST_F(MainWindowTest, AsksAfterASecondAndNoOrEscapeLeavesExecuteDisabled) {
  for (const char* answer : {"Escape", "n"}) {
    AppFolder app;
    AddStandInApplication(app);
    Process installer = Start(app);
    std::string window = display_.WaitForWindow("^Zembrant_installer$");
    ASSERT_FALSE(window.empty());
    std::string question = display_.WaitForWindow("^Installing$");
    ASSERT_FALSE(question.empty()) << "no question appeared";
    display_.Screenshot(ScreenshotFile("main_window_question"));
    if (std::string(answer) == "n") {
      display_.Key(question, "Tab");  // from Yes to No
      display_.Key(question, "space");
    } else {
      display_.Key(question, answer);
    }
    ASSERT_TRUE(Eventually([&] { return display_.VisibleWindows("^Installing$").empty(); }));

    display_.Click(window, kExecuteX, kExecuteY);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(app.Exists("started")) << "Execute worked after answering " << answer;
    EXPECT_TRUE(installer.Running());
    EXPECT_FALSE(app.Exists("uupdate.ini"));
    // Close still works, and ends the installer.
    display_.Click(window, kCloseX, kCloseY);
    EXPECT_EQ(installer.WaitExit(seconds(10)), 0);
  }
}

TEST_F(MainWindowTest, YesRunsTheInstallationAndExecuteStartsTheApplication) {
  AppFolder app;
  AddStandInApplication(app);
  Process installer = Start(app);
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  AnswerYesAndDismissTheWarning();

  // The server cannot be reached, so the run ends at once and Execute becomes enabled.
  ASSERT_TRUE(Eventually(
      [&] {
        display_.Click(window, kExecuteX, kExecuteY);
        return app.Exists("started");
      },
      seconds(10)));
  EXPECT_EQ(installer.WaitExit(), 0);
  ASSERT_TRUE(Eventually([&] { return app.Read("started").find('\n') != std::string::npos; }));
  EXPECT_EQ(app.Read("started"), app.Path().string() + "\n0\n");
}

TEST_F(MainWindowTest, ExecuteWithoutTheApplicationShowsTheErrorAndStaysOpen) {
  AppFolder app;
  Process installer = Start(app);
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  AnswerYesAndDismissTheWarning();
  std::string error;
  ASSERT_TRUE(Eventually(
      [&] {
        display_.Click(window, kExecuteX, kExecuteY);
        error = display_.WaitForWindow("^Zembrant_installer$", milliseconds(300));
        return error != window && !error.empty();
      },
      seconds(10)))
      << "no error dialog";
  display_.Screenshot(ScreenshotFile("main_window_error"));
  display_.Key(error, "Return");
  ASSERT_TRUE(
      Eventually([&] { return display_.VisibleWindows("^Zembrant_installer$").size() == 1; }));
  EXPECT_TRUE(installer.Running());
}

TEST_F(MainWindowTest, SilentModeShowsNothingAndEnds) {
  AppFolder app;
  Process installer = Start(app, {"-x", "1"});
  bool something_shown;
  // The server cannot be reached: nothing could be checked, which the status tells.
  EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 3);
  EXPECT_FALSE(something_shown);
}

TEST_F(MainWindowTest, TheCaptionIsTheExecutablesName) {
  AppFolder app("my_installer");
  Process installer = Start(app);
  EXPECT_FALSE(display_.WaitForWindow("^my_installer$").empty());
}

constexpr char kBase[] = "/download/linux/";
constexpr char kChecking[] = "Checking for a newer installer...";

// The main window against a loopback server, its progress bar read as a person reads it.
class ProgressTextTest : public DisplayTest {
 protected:
  Process Start(const std::string& server) {
    std::map<std::string, std::string> env = texts_.Env();
    env.insert({{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", server}});
    return Process(app_.Installer(), {}, fs::temp_directory_path(), env);
  }
  std::set<std::string> FilesInFolder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_.Path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TestHttpServer server_;
  AppFolder app_;
  WindowTexts texts_;
};

// A server that takes the version request and never answers: the window is up and says that
// it checks while the server holds the request, no question comes, and Close ends the program
// at once with nothing written in the folder.
TEST_F(ProgressTextTest, TheWindowChecksWhileTheServerHoldsTheRequestAndCloseEndsIt) {
  const std::string version = std::string(kBase) + "version_zmb.html";
  server_.SetSteps(version, {{600000, ""}});
  Process installer = Start(server_.Url());
  const std::string window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(Eventually([&] { return texts_.Current() == kChecking; }));
  ASSERT_TRUE(Eventually([&] { return server_.RequestsFor(version).size() == 1; }));
  display_.Screenshot(ScreenshotFile("first_window_checking"));
  EXPECT_TRUE(display_.VisibleWindows("^Installing$").empty());

  display_.Click(window, kCloseX, kCloseY);
  EXPECT_EQ(installer.WaitExit(seconds(3)), 0);
  EXPECT_EQ(FilesInFolder(),
            (std::set<std::string>{"Zembrant_installer", "Zembrant_installer.lock"}));
  EXPECT_EQ(server_.RequestedPaths(), std::vector<std::string>{version});
}

// A server that refuses connections: the window says that it checks while the check and its
// tries go on, and the question comes only once the check has failed.
TEST_F(ProgressTextTest, WithARefusingServerTheQuestionComesAfterTheCheckFailed) {
  Process installer = Start("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()));
  const std::string window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(Eventually([&] { return texts_.Current() == kChecking; }));
  EXPECT_TRUE(display_.VisibleWindows("^Installing$").empty());

  const std::string question = display_.WaitForWindow("^Installing$", seconds(30));
  ASSERT_FALSE(question.empty()) << "no question after the check";
  // By the time the question is there, the check has ended and said so on the bar.
  EXPECT_EQ(texts_.Shown(), (std::vector<std::string>{kChecking, ""}));
  display_.Key(question, "Escape");
  display_.Click(window, kCloseX, kCloseY);
  EXPECT_EQ(installer.WaitExit(seconds(5)), 0);
}

}  // namespace
}  // namespace zb::test
