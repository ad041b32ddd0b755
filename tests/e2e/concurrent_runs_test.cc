// Two runs in one application folder at once, as a timer's run meets a user's: real
// installers against a slow loopback server, started 0 to 500 ms apart. Whatever the
// overlap, both end well and the folder is exactly as one run leaves it; a killed run does
// not block the next one; an interactive run waits in its window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr char kWaiting[] = "waiting for another installer run in this folder\n";
constexpr int kModules = 12;
constexpr int kAnswerDelayMs = 40;  // before every answer of the slow server

std::string Module(int i) { return "m" + std::to_string(i); }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Publish(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{ZB_PUBLISH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramResult result = RunProgram(command);
  if (result.status != 0) throw std::runtime_error("zembrant-publish: " + result.errors);
}

// A download folder on a server that waits before every answer, signed or not, and
// application folders for it.
class ConcurrentRunsTest : public testing::Test {
 protected:
  ConcurrentRunsTest() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    std::ifstream pub(keys_.Path("key.pub"));
    std::getline(pub, public_key_);
    std::getline(pub, public_key_);
    fs::create_directory(Release());
  }

  std::string Release(const std::string& name = "") const {
    return site_.Path("linux") + (name.empty() ? "" : "/" + name);
  }

  // Release `version` of every module, and an installer stamped installer_stamp (whose
  // version is installer_version), served slowly, signed when asked.
  void Offer(int version, bool signed_, const std::string& installer_stamp = "20.10.31.0",
             const std::string& installer_version = "201031.0") {
    fs::copy_file(BuiltInstaller(), Release("Zembrant_installer"),
                  fs::copy_options::overwrite_existing);
    test::Publish({"stamp", Release("Zembrant_installer"), installer_stamp});
    std::string list, versions;
    for (int i = 1; i <= kModules; ++i) {
      list += (i > 1 ? ";" : "") + Module(i);
      versions += Module(i) + "=" + std::to_string(version) + "\n";
      WriteFile(Release(Module(i)),
                "#!/bin/sh\n# module " + Module(i) + " version " + std::to_string(version) + "\n");
    }
    WriteFile(Release("version_zmb.ini"), "[VERSION]\nmoduls=" + list + "\n" + versions);
    WriteFile(Release("libmysqlclient.so"), "client library");
    if (signed_) {
      test::Publish({"sign", "--key", keys_.Path("key.key"), Release()});
    } else {
      for (const char* name : {"version_zmb.ini.minisig", "Zembrant_installer.minisig"})
        fs::remove(Release(name));
      WriteFile(Release("version_zmb.html"), installer_version + "\n");
    }
    // Every file is answered after a pause, as by a slow server far away.
    server_ = std::make_unique<TestHttpServer>();
    for (const auto& entry : fs::directory_iterator(Release())) {
      const std::string name = entry.path().filename();
      const std::string body = ReadAll(entry.path());
      server_->SetSteps(kBase + name,
                        {{kAnswerDelayMs, "HTTP/1.0 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body}});
    }
  }

  // A silent run of app's installer (or of program in app) without a display.
  std::unique_ptr<Process> Start(const AppFolder& app, bool signed_,
                                 const std::string& program = "Zembrant_installer") {
    return std::make_unique<Process>(
        app / program, std::vector<std::string>{"-x", "1"}, fs::temp_directory_path(),
        std::map<std::string, std::string>{{"DISPLAY", ""},
                                           {"ZEMBRANT_SERVER", server_->Url()},
                                           {"ZEMBRANT_PUBLIC_KEY", signed_ ? public_key_ : ""}});
  }

  // What is wrong in app after runs of release `version`: empty when every module has the
  // served bytes and is executable, the records match, and nothing else is left behind but,
  // after an update from the release before, each module's kept copy of that release's bytes.
  std::vector<std::string> Problems(const AppFolder& app, int version, bool signed_,
                                    bool installer_replaced = false, bool updated = false) const {
    std::vector<std::string> problems;
    std::string records = "[VERSION]\n";
    std::set<std::string> expected = {"Zembrant_installer", "Zembrant_installer.lock",
                                      "libmysqlclient.so", "uupdate.ini"};
    if (signed_) expected.insert({"signed_manifest.ini", "installed_files.ini"});
    if (installer_replaced) expected.insert("Zembrant_installer_upd");
    for (int i = 1; i <= kModules; ++i) {
      const std::string name = Module(i);
      expected.insert(name);
      records += name + "=" + std::to_string(version) + "\n";
      if (updated) {
        expected.insert({name + ".zb-previous", "kept_modules.ini"});
        if (app.Read(name + ".zb-previous") !=
            "#!/bin/sh\n# module " + name + " version " + std::to_string(version - 1) + "\n")
          problems.push_back(name + ".zb-previous is not the release before");
      }
      if (!app.Exists(name) || app.Read(name) != ReadAll(Release(name))) {
        problems.push_back(name + " has other bytes");
      } else {
        struct stat st;
        if (stat((app / name).c_str(), &st) != 0 || !(st.st_mode & S_IXUSR))
          problems.push_back(name + " is not executable");
      }
    }
    if (!app.Exists("uupdate.ini") || app.Read("uupdate.ini") != records)
      problems.push_back("uupdate.ini does not match");
    if (installer_replaced &&
        app.Read("Zembrant_installer") != ReadAll(Release("Zembrant_installer")))
      problems.push_back("the installer was not replaced");
    for (const auto& entry : fs::directory_iterator(app.Path())) {
      const std::string name = entry.path().filename();
      if (!expected.count(name)) problems.push_back(name + " left behind");
    }
    return problems;
  }

  TempDir keys_, site_;
  std::string public_key_;
  std::unique_ptr<TestHttpServer> server_;
};

// The table: every trial starts two silent runs in one folder, the second offset_ms after
// the first. Each trial prints one line; the test fails on any trial that went wrong.
TEST_F(ConcurrentRunsTest, TwoSilentRunsInOneFolderBothEndWellWhateverTheirOverlap) {
  struct Row {
    bool signed_;
    bool update;     // over an installation of the previous release, else into a fresh folder
    bool installer;  // the server offers a newer installer too
  };
  const Row rows[] = {{false, false, false}, {false, true, false}, {true, false, false},
                      {true, true, false},   {false, false, true}, {true, true, true}};
  const int offsets_ms[] = {0, 50, 150, 300, 500};
  int failed = 0, trials = 0;
  for (const Row& row : rows) {
    for (int offset_ms : offsets_ms) {
      ++trials;
      AppFolder app;
      test::Publish({"stamp", app.Installer().string(), "20.10.31.0"});
      int version = 201105;
      if (row.update) {
        Offer(version, row.signed_);
        ASSERT_EQ(Start(app, row.signed_)->WaitExit(seconds(60)), 0);
        ++version;
      }
      if (row.installer) {
        Offer(version, row.signed_, "20.11.5.0", "201105.0");
      } else {
        Offer(version, row.signed_);
      }
      std::unique_ptr<Process> first = Start(app, row.signed_);
      std::this_thread::sleep_for(milliseconds(offset_ms));
      std::unique_ptr<Process> second = Start(app, row.signed_);
      const std::optional<int> first_status = first->WaitExit(seconds(90));
      const std::optional<int> second_status = second->WaitExit(seconds(90));

      std::vector<std::string> problems =
          Problems(app, version, row.signed_, row.installer, row.update);
      for (Process* run : {first.get(), second.get()}) {
        const std::string errors = run->Stderr();
        if (!errors.empty() && errors != kWaiting) problems.push_back("said: " + errors);
      }
      const bool good = first_status == 0 && second_status == 0 && problems.empty();
      failed += !good;
      std::string line =
          std::string(row.signed_ ? "signed" : "unsigned") + (row.update ? " update" : " fresh") +
          (row.installer ? " +installer" : "") + " offset " + std::to_string(offset_ms) +
          " ms: exit " + std::to_string(first_status.value_or(-2)) + "/" +
          std::to_string(second_status.value_or(-2));
      for (const std::string& problem : problems) line += "; " + problem;
      std::printf("trial %s%s\n", good ? "ok: " : "FAILED: ", line.c_str());
      EXPECT_TRUE(good) << line;
    }
  }
  std::printf("%d of %d trials went wrong\n", failed, trials);
}

// A run killed while it holds the folder's lock leaves it free: the next run neither waits
// nor finds anything of the killed one's in its way.
TEST_F(ConcurrentRunsTest, AKilledRunDoesNotBlockTheNextOne) {
  Offer(201105, false);
  // The killed run stalls in the middle of a module.
  const std::string body = ReadAll(Release(Module(5)));
  server_->SetSteps(kBase + Module(5),
                    {{0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() + 10) +
                             "\r\n\r\n" + body},
                     {60000, "0123456789"}});
  AppFolder app;
  std::unique_ptr<Process> killed = Start(app, false);
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<std::string> paths = server_->RequestedPaths();
        return std::count(paths.begin(), paths.end(), kBase + Module(5)) == 1;
      },
      seconds(30)));
  kill(killed->Pid(), SIGKILL);
  killed->WaitExit(seconds(5));
  server_->SetSteps(kBase + Module(5), {{0, "HTTP/1.0 200 OK\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body}});

  std::unique_ptr<Process> next = Start(app, false);
  EXPECT_EQ(next->WaitExit(seconds(30)), 0);
  EXPECT_EQ(next->Stderr(), "");
  EXPECT_EQ(Problems(app, 201105, false), std::vector<std::string>{});
}

// An interactive run started while a silent one runs (held up by a module the server sends only
// after 12 s, long enough for two windows to open on a busy machine) says in its window that it
// waits, asks nothing, and can be closed; one left open asks its question once the other run is
// over.
class InteractiveWaitTest : public ConcurrentRunsTest {
 protected:
  void TearDown() override {
    if (HasFailure()) display_.Screenshot(ScreenshotFile("interactive_wait"));
  }
  std::unique_ptr<Process> StartInteractive(const AppFolder& app) {
    return std::make_unique<Process>(
        app.Installer(), std::vector<std::string>{}, fs::temp_directory_path(),
        std::map<std::string, std::string>{{"DISPLAY", display_.Name()},
                                           {"ZEMBRANT_SERVER", server_->Url()},
                                           {"ZEMBRANT_PUBLIC_KEY", ""}});
  }
  VirtualDisplay display_;
};

TEST_F(InteractiveWaitTest, WaitsInItsWindowCanBeClosedAndAsksOnceTheOtherRunIsOver) {
  Offer(201105, false);
  const std::string body = ReadAll(Release(Module(3)));
  server_->SetSteps(kBase + Module(3),
                    {{12000, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body}});
  AppFolder app;
  std::unique_ptr<Process> silent = Start(app, false);
  ASSERT_TRUE(Eventually([&] { return server_->RequestedPaths().size() >= 3; }, seconds(20)));

  std::unique_ptr<Process> closed = StartInteractive(app);
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  display_.Screenshot(ScreenshotFile("interactive_run_waiting"));
  EXPECT_TRUE(display_.WaitForWindow("^Installing$", milliseconds(1000)).empty());
  display_.Click(window, 175, 26);  // Close
  EXPECT_EQ(closed->WaitExit(seconds(5)), 0);

  std::unique_ptr<Process> waiting = StartInteractive(app);
  window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(silent->Running());
  EXPECT_TRUE(display_.WaitForWindow("^Installing$", milliseconds(500)).empty());
  EXPECT_EQ(silent->WaitExit(seconds(30)), 0);
  const std::string question = display_.WaitForWindow("^Installing$", seconds(10));
  ASSERT_FALSE(question.empty()) << "no question once the other run was over";
  display_.Key(question, "Escape");
  display_.Click(window, 175, 26);
  EXPECT_EQ(waiting->WaitExit(seconds(5)), 0);
  EXPECT_EQ(Problems(app, 201105, false), std::vector<std::string>{});
}

}  // namespace
}  // namespace zb::test
