// What the real installer records of an application folder's modules, against a release
// made by the real zembrant-publish and served on loopback: a run that could not install
// everything records only what is in place; a module whose file changed since it was
// installed is compared with the signed release at the next run with the vendor's key and
// installed again when it differs, while a file that did not change is not even opened; and
// --verify tells the modules that are not the signed ones without changing anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::vector<std::string> kModules = {"Zembrant", "reports", "charts"};
const std::string kRecorded = "[VERSION]\nZembrant=2\nreports=2\ncharts=2\n";

std::string Signed(const std::string& module) { return module + " module, version 2\n"; }

// Sets the modification time of file to seconds_later after that of reference.
void SetModifiedAfter(const fs::path& file, const fs::path& reference, int seconds_later) {
  struct stat st;
  ASSERT_EQ(stat(reference.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds_later;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A signed release of three modules at version 2 (and the client library), and application
// folders to take it.
class FolderRecordsTest : public testing::Test {
 public:
  FolderRecordsTest() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    const std::string release = site_.Path("linux");
    fs::create_directory(release);
    fs::copy_file(BuiltInstaller(), release + "/Zembrant_installer");
    if (RunProgram({ZB_PUBLISH, "stamp", release + "/Zembrant_installer", "20.10.31.0"}).status)
      throw std::runtime_error("zembrant-publish stamp failed");
    WriteFile(release + "/libmysqlclient.so", "client library");
    WriteFile(release + "/version_zmb.ini",
              "[VERSION]\nmoduls=Zembrant;reports;charts\nZembrant=2\nreports=2\ncharts=2\n");
    for (const std::string& module : kModules) WriteFile(release + "/" + module, Signed(module));
    const ProgramResult signed_ =
        RunProgram({ZB_PUBLISH, "sign", "--key", keys_.Path("key.key"), release});
    if (signed_.status != 0) throw std::runtime_error("zembrant-publish sign: " + signed_.errors);
    server_.ServeFolder(kBase, release);
  }

  std::string PublicLine() const { return PublicKeyLine(keys_.Path("key.pub")); }

  // Runs app's installer with arguments, with the key or without, against server (the
  // working one when null); with trace, under strace recording the files it opens there.
  // Its exit status; stdout_ and stderr_ keep what it printed.
  std::optional<int> Run(const AppFolder& app, bool with_key,
                         std::vector<std::string> arguments = {"-x", "1"},
                         const TestHttpServer* server = nullptr, const std::string& trace = "") {
    fs::path program = app.Installer();
    if (!trace.empty()) {
      arguments.insert(arguments.begin(),
                       {"-f", "-e", "trace=open,openat", "-o", trace, program.string()});
      program = "/usr/bin/strace";
    }
    Process installer(program, arguments, fs::temp_directory_path(),
                      {{"DISPLAY", ""},
                       {"ZEMBRANT_SERVER", (server ? *server : server_).Url()},
                       {"ZEMBRANT_PUBLIC_KEY", with_key ? PublicLine() : ""}});
    std::optional<int> status = installer.WaitExit(seconds(60));
    stdout_ = installer.Stdout();
    stderr_ = installer.Stderr();
    return status;
  }

  TempDir keys_, site_, scratch_;
  TestHttpServer server_;
  std::string stdout_, stderr_;
};

// A first run in a folder whose modules were copied in by hand, while the server fails every
// module: nothing it could not install is recorded as installed (with the key, a module whose
// bytes are the signed ones is), so the next run against a working server installs the rest.
TEST_F(FolderRecordsTest, AFirstRunThatCannotInstallEverythingRecordsOnlyWhatIsInPlace) {
  const std::string busy =
      "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n";
  const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  struct Row {
    const char* name;
    bool key;
    std::string answer;  // to every request for a module
    std::string out, err;
    std::optional<std::string> recorded;  // uupdate.ini; nullopt: none
  };
  const std::string busy_reason = ": not installed: the server answered 503 after 4 tries\n";
  const std::string missing_reason = ": not installed: the server answered 404\n";
  const Row rows[] = {
      {"busy, no key", false, busy, "",
       "Zembrant" + busy_reason + "reports" + busy_reason + "charts" + busy_reason, std::nullopt},
      {"missing, no key", false, missing, "",
       "Zembrant" + missing_reason + "reports" + missing_reason + "charts" + missing_reason,
       std::nullopt},
      {"busy, key", true, busy, "Zembrant: updated to 2\n",
       "reports" + busy_reason + "charts" + busy_reason, "[VERSION]\nZembrant=2\n"},
      {"missing, key", true, missing, "Zembrant: updated to 2\n",
       "reports" + missing_reason + "charts" + missing_reason, "[VERSION]\nZembrant=2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer failing;
    failing.ServeFolder(kBase, site_.Path("linux"));
    for (const std::string& module : kModules)
      failing.SetSteps(kBase + ServedName(site_.Path("linux"), module), {{0, row.answer}});
    AppFolder app;
    app.Write("libmysqlclient.so", "client library");
    app.Write("Zembrant", Signed("Zembrant"), 0755);  // the release's bytes
    app.Write("reports", "reports module, version 1\n", 0755);
    app.Write("charts", "charts module, version 2, damaged\n", 0755);

    EXPECT_EQ(Run(app, row.key, {"-x", "1"}, &failing), 2);
    EXPECT_EQ(stdout_, row.out);
    EXPECT_EQ(stderr_, row.err);
    EXPECT_EQ(app.Exists("uupdate.ini") ? std::optional(app.Read("uupdate.ini")) : std::nullopt,
              row.recorded);

    EXPECT_EQ(Run(app, row.key), 0) << stderr_;
    for (const std::string& module : kModules) EXPECT_EQ(app.Read(module), Signed(module));
    EXPECT_EQ(app.Read("uupdate.ini"), kRecorded);
  }
}

// A module whose file was written since a run with the key installed it (its size, its
// modification time or its inode differ) is compared with the signed release at the next
// run and installed again; so is one that has no record of its file (left by an older
// installer), even when nothing else tells it changed.
TEST_F(FolderRecordsTest, AModuleChangedSinceItWasInstalledIsInstalledAgain) {
  const std::string same_size = "reports module, version 3\n";
  ASSERT_EQ(same_size.size(), Signed("reports").size());
  struct Row {
    const char* name;
    std::function<void(const AppFolder&)> damage;  // of reports
  };
  const Row rows[] = {
      {"longer", [](const AppFolder& app) { app.Write("reports", Signed("reports") + "x", 0755); }},
      {"same size, later modification time",
       [&](const AppFolder& app) {
         fs::copy_file(app / "reports", app / "before");
         app.Write("reports", same_size, 0755);
         SetModifiedAfter(app / "reports", app / "before", 1);
         fs::remove(app / "before");
       }},
      {"same size and modification time, another file",
       [&](const AppFolder& app) {
         app.Write("reports.new", same_size, 0755);
         SetModifiedAfter(app / "reports.new", app / "reports", 0);
         fs::rename(app / "reports.new", app / "reports");
       }},
      {"written in place with its time put back, no record of the file",
       [&](const AppFolder& app) {
         fs::copy_file(app / "reports", app / "before");
         {
           std::fstream out(app / "reports", std::ios::in | std::ios::out | std::ios::binary);
           out << same_size;
         }
         SetModifiedAfter(app / "reports", app / "before", 0);
         fs::remove(app / "before");
         fs::remove(app / "installed_files.ini");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppFolder app;
    ASSERT_EQ(Run(app, true), 0) << stderr_;
    row.damage(app);
    ASSERT_NE(app.Read("reports"), Signed("reports"));

    EXPECT_EQ(Run(app, true), 0) << stderr_;
    EXPECT_EQ(stdout_, "reports: repaired 2 (it differed from the signed release)\n");
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(app.Read("reports"), Signed("reports"));
    EXPECT_EQ(app.Read("uupdate.ini"), kRecorded);
  }
}

// A module whose file did not change since it was recorded is not opened by a run with the
// key; one without a record of its file is read once, and then no more.
TEST_F(FolderRecordsTest, AFileThatDidNotChangeIsNotRead) {
  AppFolder app;
  ASSERT_EQ(Run(app, true), 0) << stderr_;
  const std::regex module_opened(R"re(open(at)?\([^"]*"(.*/)?(Zembrant|reports|charts)")re");
  struct Row {
    const char* name;
    std::function<void()> before;
    bool read;
  };
  const Row rows[] = {
      {"installed by the run before", [] {}, false},
      {"no record of the files", [&] { fs::remove(app / "installed_files.ini"); }, true},
      {"recorded by the run before", [] {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const std::string trace = scratch_.Path("trace");
    EXPECT_EQ(Run(app, true, {"-x", "1"}, nullptr, trace), 0) << stderr_;
    EXPECT_EQ(stdout_, "");
    const std::string opened = ReadFile(trace);
    ASSERT_NE(opened.find("version_zmb.ini"), std::string::npos) << "no trace";
    EXPECT_EQ(std::regex_search(opened, module_opened), row.read) << opened;
  }
  for (const std::string& module : kModules) EXPECT_EQ(app.Read(module), Signed(module));
}

// --verify compares every module with the signed release and tells each that differs or is
// missing; it changes nothing in the folder (it makes no lock file and no record) and needs
// the key.
TEST_F(FolderRecordsTest, VerifyTellsTheModulesThatAreNotTheSignedOnesAndChangesNothing) {
  TestHttpServer empty, tampered;
  const std::string changed = site_.Path("changed");
  fs::copy(site_.Path("linux"), changed);
  WriteFile(changed + "/version_zmb.ini",
            ReadFile(changed + "/version_zmb.ini") + "; changed after signing\n");
  tampered.ServeFolder(kBase, changed);
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // copied in by hand
    int status;
    std::string out, err;
    std::vector<std::string> arguments = {"--verify"};
    bool key = true;
    const TestHttpServer* server = nullptr;
  };
  const std::map<std::string, std::string> all = {{"Zembrant", Signed("Zembrant")},
                                                  {"reports", Signed("reports")},
                                                  {"charts", Signed("charts")}};
  const Row rows[] = {
      {"all signed", all, 0, "", ""},
      {"one differs, one missing",
       {{"Zembrant", Signed("Zembrant")}, {"reports", "reports module, version 1\n"}},
       100,
       "reports: differs from the signed release\ncharts: missing\n",
       "",
       {"-x", "1", "--verify"}},
      {"no key",
       all,
       1,
       "",
       "Zembrant_installer: --verify needs ZEMBRANT_PUBLIC_KEY: without the vendor's key there "
       "are no signed bytes to compare the modules with\n",
       {"--verify"},
       false},
      {"no manifest",
       all,
       3,
       "",
       "version_zmb.ini: not fetched: the server answered 404\n",
       {"--verify"},
       true,
       &empty},
      {"refused manifest",
       all,
       1,
       "",
       "The file \"version_zmb.ini\" from the download server cannot be trusted: signature "
       "does not match the file.\n",
       {"--verify"},
       true,
       &tampered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppFolder app;
    for (const auto& [name, content] : row.files) app.Write(name, content, 0755);
    const auto before = Snapshot(app.Path());
    EXPECT_EQ(Run(app, row.key, row.arguments, row.server), row.status);
    EXPECT_EQ(stdout_, row.out);
    EXPECT_EQ(stderr_, row.err);
    EXPECT_TRUE(Snapshot(app.Path()) == before);
  }
}

}  // namespace
}  // namespace zb::test
