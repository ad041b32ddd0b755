// The two halves of the installer's self-replacement, run in-process: the version check that
// starts a newer copy, and the overwrite of the installer proper by that copy.
#include "main/self_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/scoped_current_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

constexpr char kBase[] = "/download/linux/";
// This test program carries the build's FileVersion 20.10.31.0, that is version 201031.0.

// A "new installer" that answers --version and records the arguments of its real start,
// one per line.
const std::string kRecorder =
    "#!/bin/sh\n[ \"$1\" = --version ] && { echo 201031.1; exit 0; }\n"
    "printf '%s\\n' \"$#\" \"$@\" > arguments\n";

class SelfReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(app_.Path());
    server_.SetFile(std::string(kBase) + "Zembrant_installer", kRecorder);
  }
  void TearDown() override { cwd_.reset(); }

  InstallerCheck Check(const std::string& exit_option = "1") {
    return StartNewerInstaller(app_.Path() + "/", server_.Url() + kBase, exit_option,
                               Handover::kStartProcess,
                               HttpSettings{std::chrono::milliseconds(5000)});
  }
  bool Fetched(const std::string& name) const {
    for (const std::string& path : server_.RequestedPaths())
      if (path == kBase + name) return true;
    return false;
  }
  static std::string WaitForArguments() {
    for (int i = 0; i < 200 && ReadFile("arguments").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ReadFile("arguments");
  }

  test::TempDir app_;
  test::TestHttpServer server_;
  std::optional<test::ScopedCurrentDirectory> cwd_;
};

TEST_F(SelfReplacementTest, ANewerServerVersionStartsTheDownloadedCopyWithTheExitOption) {
  struct Case {
    std::string exit_option;
    std::string arguments;
  };
  // The value goes on as one argument, as it came: "1 x" is no silent run, and must not
  // become one.
  for (const Case& c : {Case{"1", "2\n-x\n1\n"}, Case{"", "1\n-x\n"}, Case{"a b", "2\n-x\na b\n"},
                        Case{"1 x", "2\n-x\n1 x\n"}, Case{"\"1\"", "2\n-x\n\"1\"\n"}}) {
    fs::remove("arguments");
    server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.1\r\nrest of the page\n");
    ASSERT_TRUE(Check(c.exit_option).started);
    EXPECT_EQ(WaitForArguments(), c.arguments) << "exit option " << c.exit_option;
    EXPECT_EQ(ReadFile("Zembrant_installer_upd"), kRecorder);
    struct stat st;
    stat("Zembrant_installer_upd", &st);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
  }
}

TEST_F(SelfReplacementTest, NoNewerVersionMeansNoDownloadAndNoStart) {
  const char* bodies[] = {"201031.0\n", "201031\n",     "200000.5",   "<html>201105.0</html>\n",
                          "",           "\n201105.0\n", "201105,0\n", "nan\n"};
  for (const char* body : bodies) {
    server_.SetFile(std::string(kBase) + "version_zmb.html", body);
    InstallerCheck check = Check();
    EXPECT_FALSE(check.started) << body;
    EXPECT_EQ(check.not_replaced, "") << body;
  }
  EXPECT_FALSE(Fetched("Zembrant_installer"));
  EXPECT_FALSE(fs::exists("arguments"));
}

TEST_F(SelfReplacementTest, TheBodyOfAnyCompleteResponseCounts) {
  server_.SetRaw(std::string(kBase) + "version_zmb.html",
                 "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\n999999.0\n");
  EXPECT_TRUE(Check().started);
  EXPECT_FALSE(WaitForArguments().empty());
}

TEST_F(SelfReplacementTest, AStaleCopyIsDeletedAndNeverStarted) {
  WriteFile("Zembrant_installer_upd", "#!/bin/sh\ntouch stale_started\n");
  fs::permissions("Zembrant_installer_upd", fs::perms(0755));
  server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  EXPECT_FALSE(Check().started);
  EXPECT_FALSE(fs::exists("Zembrant_installer_upd"));
}

TEST_F(SelfReplacementTest, AFailedDownloadStartsNothingEvenWithACopyOnPath) {
  // A program of the copy's name elsewhere on PATH is not this run's download.
  test::TempDir elsewhere;
  WriteFile(elsewhere.Path("Zembrant_installer_upd"),
            "#!/bin/sh\ntouch " + app_.Path("foreign_started") + "\n");
  fs::permissions(elsewhere.Path("Zembrant_installer_upd"), fs::perms(0755));
  std::string old_path = getenv("PATH");
  setenv("PATH", (elsewhere.Path() + ":" + old_path).c_str(), 1);
  server_.SetFile(std::string(kBase) + "version_zmb.html", "999999.0\n");
  // A 500 is tried again, as any busy server's answer.
  server_.SetRaw(std::string(kBase) + "Zembrant_installer", "HTTP/1.0 500 Oops\r\n\r\n");
  InstallerCheck check = Check();
  EXPECT_FALSE(check.started);
  EXPECT_EQ(check.not_replaced, "the server answered 500 after 4 tries");
  setenv("PATH", old_path.c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists("foreign_started"));
  EXPECT_FALSE(fs::exists("Zembrant_installer_upd"));
}

// A copy that does not come up when started with --version is neither started for the run
// nor kept.
TEST_F(SelfReplacementTest, ACopyThatDoesNotStartHereIsNotTaken) {
  struct Case {
    std::string copy;
    std::string why;  // after "it does not start on this system "
  };
  const std::string loader =
      "error while loading shared libraries: libzb-missing.so.1: cannot open shared object "
      "file: No such file or directory";
  const Case cases[] = {
      {"<html>Down for maintenance</html>\n", "(Exec format error)"},
      {"#!/bin/sh\necho \"$0: " + loader + "\" >&2\nexit 127\n", "(" + loader + ")"},
      {"#!/bin/sh\necho 'not quite' >&2\necho 201105.0\nexit 1\n", "(not quite)"},
      {"#!/bin/sh\nexit 3\n", "(status 3)"},
      {"#!/bin/sh\nkill -SEGV $$\n", "(ended by signal 11, Segmentation fault)"},
      {"#!/bin/sh\necho\n", "(--version printed no version)"},
  };
  server_.SetFile(std::string(kBase) + "version_zmb.html", "999999.0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    fs::remove("arguments");
    server_.SetFile(std::string(kBase) + "Zembrant_installer", c.copy);
    InstallerCheck check = Check();
    EXPECT_FALSE(check.started);
    EXPECT_EQ(check.not_replaced, "it does not start on this system " + c.why);
    EXPECT_FALSE(fs::exists("Zembrant_installer_upd"));
  }
}

// A version file that gets no answer offers no installer, and says why.
TEST_F(SelfReplacementTest, AVersionCheckWithoutAnAnswerOffersNothingAndSaysWhy) {
  struct Case {
    std::string raw;  // the server's answer; empty: no server at all
    int stall_ms;
    std::string why;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n999999.0\n", 3000, "the server stopped sending"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n999999.0\n", 0, "the connection was cut off"},
      {"", 0, "the download server could not be reached"},
  };
  HttpSettings http{std::chrono::milliseconds(300)};
  http.retry_pauses = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server_.SetRaw(std::string(kBase) + "version_zmb.html", c.raw, c.stall_ms);
    const std::string base =
        c.raw.empty() ? "http://127.0.0.1:1/download/linux/" : server_.Url() + kBase;
    InstallerCheck check =
        StartNewerInstaller(app_.Path() + "/", base, "1", Handover::kStartProcess, http);
    EXPECT_FALSE(check.started);
    EXPECT_EQ(check.not_replaced, "");
    EXPECT_EQ(check.version_not_fetched, c.why);
  }
  EXPECT_FALSE(Fetched("Zembrant_installer"));
}

TEST(OverwriteInstaller, RewritesInPlaceKeepingThePermissionBits) {
  test::TempDir dir;
  WriteFile(dir.Path("copy"), "new installer");
  WriteFile(dir.Path("installer"), "old installer, longer");
  fs::permissions(dir.Path("installer"), fs::perms(0750));
  EXPECT_TRUE(OverwriteInstaller(dir.Path("copy"), dir.Path("installer"), std::chrono::seconds(1)));
  EXPECT_EQ(ReadFile(dir.Path("installer")), "new installer");
  struct stat st;
  stat(dir.Path("installer").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(OverwriteInstaller, KeepsTryingUntilTheTargetCanBeWrittenThenGivesUpAtTheBound) {
  test::TempDir dir;
  WriteFile(dir.Path("copy"), "new installer");
  // A folder in the way cannot be written, like a running program; it goes away later.
  fs::create_directory(dir.Path("installer"));
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove(dir.Path("installer"));
  });
  EXPECT_TRUE(
      OverwriteInstaller(dir.Path("copy"), dir.Path("installer"), std::chrono::seconds(10)));
  unblock.join();
  EXPECT_EQ(ReadFile(dir.Path("installer")), "new installer");

  fs::remove(dir.Path("installer"));
  fs::create_directory(dir.Path("installer"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      OverwriteInstaller(dir.Path("copy"), dir.Path("installer"), std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace zb
