// The real installer in a temporary application folder under a private X server: the main
// window, the question, Execute and Close, the silent mode, and what the window's progress bar
// says from the first moment to the end of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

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

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The main window against a loopback server, its progress bar read as a person reads it.
class ProgressTextTest : public DisplayTest {
 protected:
  Process Start(const std::string& server) {
    std::map<std::string, std::string> env = texts_.Env();
    env.insert({{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", server}});
    return Process(app_.Installer(), {}, fs::temp_directory_path(), env);
  }
  // Serves the installer's own version, so the check finds nothing newer, and the client
  // library; a run then fetches the manifest and the modules it lists.
  void OfferCurrentInstaller() {
    server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  }
  std::set<std::string> FilesInFolder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_.Path()))
      names.insert(entry.path().filename().string());
    return names;
  }
  // True once a text the bar showed matches pattern.
  bool Showed(const std::string& pattern) const {
    const std::vector<std::string> shown = texts_.Shown();
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& text) {
      return std::regex_match(text, std::regex(pattern));
    });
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

// A newer installer that stops arriving half-way: the bar names it with its bytes, and Close
// ends the program at once; the installer is as it was, and no copy takes its place (only
// the resumable part stays for the next run).
TEST_F(ProgressTextTest, CloseDuringTheNewInstallersDownloadLeavesNoCopy) {
  server_.SetFile(std::string(kBase) + "version_zmb.html", "999999.0\n");
  server_.SetSteps(
      std::string(kBase) + "Zembrant_installer",
      {{0, "HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(524288, 'i')},
       {600000, std::string(524288, 'i')}});
  Process installer = Start(server_.Url());
  const std::string window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(Eventually([&] { return texts_.Current() == "Zembrant_installer: 0.5 of 1.0 MiB"; }))
      << texts_.Current();

  display_.Click(window, kCloseX, kCloseY);
  EXPECT_EQ(installer.WaitExit(seconds(3)), 0);
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  EXPECT_EQ(ReadAll(app_.Installer()), ReadAll(BuiltInstaller()));
  for (const std::string& name : FilesInFolder()) {
    EXPECT_TRUE(name == "Zembrant_installer" || name == "Zembrant_installer.lock" ||
                name.starts_with("Zembrant_installer_upd.zb-part"))
        << name;
  }
}

// A server that refuses connections: the window says that it checks while the check and its
// tries go on, and the question comes only once the check has failed.
TEST_F(ProgressTextTest, WithARefusingServerTheQuestionComesAfterTheCheckFailed) {
  const RefusingLoopbackPort down;
  Process installer = Start("http://" + down.Address());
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

// A module that arrives slowly: the bar names it with the bytes so far, of the total, updated
// as they come, and the time left once the rate is known; at the end it says how it ended.
TEST_F(ProgressTextTest, TheBarNamesTheFileItsBytesAndTheTimeLeftThenHowTheRunEnded) {
  OfferCurrentInstaller();
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201105.0\n");
  constexpr size_t kPiece = 256 << 10;
  std::vector<TestHttpServer::Step> steps = {
      {0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(16 * kPiece) + "\r\n\r\n" +
              std::string(4 * kPiece, 'r')}};
  for (int i = 0; i < 12; ++i) steps.push_back({200, std::string(kPiece, 'r')});
  server_.SetSteps(std::string(kBase) + "reports", steps);
  Process installer = Start(server_.Url());
  const std::string window = display_.WaitForWindow("^Zembrant_installer$");
  display_.Key(display_.WaitForWindow("^Installing$"), "Return");

  const std::string with_time_left = R"(reports: \d+\.\d of 4\.0 MiB, \d+ s left)";
  ASSERT_TRUE(Eventually([&] { return Showed(with_time_left); }, seconds(20)))
      << ::testing::PrintToString(texts_.Shown());
  display_.Screenshot(ScreenshotFile("progress_slow_download"));
  ASSERT_TRUE(Eventually([&] { return texts_.Current() == "All files are current."; }))
      << texts_.Current();
  display_.Screenshot(ScreenshotFile("progress_end"));
  EXPECT_EQ(app_.Read("reports"), std::string(16 * kPiece, 'r'));

  // Before the rate is known only the bytes are told, and they grow as the module arrives.
  std::vector<double> received;
  const std::regex module(R"(reports: (\d+\.\d) of 4\.0 MiB(, \d+ s left)?)");
  for (const std::string& text : texts_.Shown()) {
    std::smatch match;
    if (std::regex_match(text, match, module)) received.push_back(std::stod(match[1]));
  }
  ASSERT_GE(received.size(), 3u) << ::testing::PrintToString(texts_.Shown());
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_LT(received.front(), received.back());
  EXPECT_TRUE(Showed(R"(reports: \d+\.\d of 4\.0 MiB)"));
  display_.Click(window, kCloseX, kCloseY);
  EXPECT_EQ(installer.WaitExit(seconds(5)), 0);
}

// The end of a run says how it ended, also when something could not be installed; the
// warning then lists what.
TEST_F(ProgressTextTest, TheEndOfARunSaysHowItEnded) {
  struct Case {
    std::string manifest;  // empty: none on the server
    std::string end;
  };
  const Case cases[] = {
      {"[VERSION]\nmoduls=reports\nreports=1\n", "All files are current."},
      {"[VERSION]\nmoduls=reports;missing\nreports=1\nmissing=1\n",
       "1 file could not be installed."},
      {"[VERSION]\nmoduls=gone;missing;reports\ngone=1\nmissing=1\nreports=1\n",
       "2 files could not be installed."},
      {"", "The list of modules could not be fetched."},
  };
  OfferCurrentInstaller();
  server_.SetFile(std::string(kBase) + "reports", "reports module");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    server_.SetFile(std::string(kBase) + "version_zmb.ini", c.manifest);
    if (c.manifest.empty())
      server_.AddFaults(std::string(kBase) + "version_zmb.ini",
                        {TestHttpServer::Fault::Status(404)});
    fs::remove(app_ / "uupdate.ini");
    WindowTexts texts;
    std::map<std::string, std::string> env = texts.Env();
    env.insert({{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", server_.Url()}});
    Process installer(app_.Installer(), {}, fs::temp_directory_path(), env);
    const std::string window = display_.WaitForWindow("^Zembrant_installer$");
    const std::string question = display_.WaitForWindow("^Installing$");
    ASSERT_FALSE(question.empty());
    display_.Key(question, "Return");
    ASSERT_TRUE(Eventually([&] { return texts.Current() == c.end; })) << texts.Current();
    if (c.end != "All files are current.") {
      const std::string warning = display_.WaitForWindow("^Installing$", seconds(15), question);
      ASSERT_FALSE(warning.empty()) << "no warning";
      display_.Key(warning, "Return");
    }
    display_.Click(window, kCloseX, kCloseY);
    EXPECT_EQ(installer.WaitExit(seconds(5)), 0);
  }
}

}  // namespace
}  // namespace zb::test
