// The real installer running the whole installation against a loopback server: silently with
// and without a display, and interactively up to Execute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"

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

TEST_F(SilentRunTest, AnErrorGoesToStandardErrorWithStatusOneWithOrWithoutADisplay) {
  OfferManifest("[VERSION]\nmoduls=reports\nreports=beta\n");
  for (const std::string& display : {std::string(), display_.Name()}) {
    SCOPED_TRACE("DISPLAY=" + display);
    app_.Write("reports", "old", 0755);
    app_.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
    Process installer = Start({"-x", "1"}, display);
    bool something_shown;
    EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 1);
    EXPECT_FALSE(something_shown);
    // The message alone: no window has buttons to speak of.
    EXPECT_EQ(installer.Stderr(), "\"beta\" is an invalid float.\n");
    EXPECT_TRUE(app_.Exists("version_zmb.ini"));
  }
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

// Lists a name that is no plain file name and the run lock's name beside a plain module: a
// run refuses the first two, and --check does not count them.
constexpr char kRefusedNamesManifest[] =
    "[VERSION]\nmoduls=../up;Zembrant_installer.lock;reports\n../up=1\n"
    "Zembrant_installer.lock=1\nreports=201020.0\n";

// What a silent run tells without a display: one line per file installed or updated on
// standard output, one per file that could not be on standard error, and the exit status.
TEST(SilentRunOutcomes, AreToldByLinesAndTheExitStatus) {
  const std::string manifest =
      "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n";
  struct Row {
    const char* name;
    std::string manifest;                      // empty: none on the server
    std::map<std::string, std::string> files;  // executable, as installed
    int status;
    std::string out, err;
    std::string server = {};          // another server than the loopback one
    std::string not_executable = {};  // a file present without execute permission
  };
  const Row rows[] = {
      {"all current",
       manifest,
       {{"Zembrant", "x"},
        {"reports", "x"},
        {"libmysqlclient.so", "x"},
        {"uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201020.0\n"}},
       0,
       "",
       ""},
      {"some installed",
       manifest,
       {{"Zembrant", "x"},
        {"reports", "old"},
        {"uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201010.0\n"}},
       0,
       "libmysqlclient.so: installed\nreports: updated to 201020.0\n",
       ""},
      {"one failed",
       "[VERSION]\nmoduls=reports;missing\nreports=201020.0\nmissing=1\n",
       {},
       2,
       "libmysqlclient.so: installed\nreports: installed 201020.0\n",
       "missing: not installed: the server answered 404\n"},
      {"bad version text",
       "[VERSION]\nmoduls=reports\nreports=2,5\n",
       {{"reports", "old"}},
       1,
       "libmysqlclient.so: installed\n",
       "\"2,5\" is an invalid float.\n"},
      // The files installed before the error are told too, before it.
      {"error after some installed",
       "[VERSION]\nmoduls=Zembrant;reports\nZembrant=2\nreports=2,5\n",
       {{"reports", "old"}},
       1,
       "libmysqlclient.so: installed\nZembrant: installed 2\n",
       "\"2,5\" is an invalid float.\n"},
      // Recorded as current, but without its execute permission (lost, or left so by an
      // older installer): given it again.
      {"current, not executable",
       manifest,
       {{"Zembrant", "x"},
        {"libmysqlclient.so", "x"},
        {"uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201020.0\n"}},
       0,
       "reports: made executable\n",
       "",
       "",
       "reports"},
      {"manifest 404", "", {}, 3, "", "version_zmb.ini: not fetched: the server answered 404\n"},
      {"names a run refuses",
       kRefusedNamesManifest,
       {},
       2,
       "libmysqlclient.so: installed\nreports: installed 201020.0\n",
       "../up: not installed: its name is not a plain file name\n"
       "Zembrant_installer.lock: not installed: its name is the installer's lock file\n"},
      {"server unreachable",
       manifest,
       {},
       3,
       "",
       "version_zmb.html: not fetched: the download server could not be reached after 4 tries; "
       "the installer was not checked for a newer version\n"
       "version_zmb.ini: not fetched: the download server could not be reached after 4 tries\n",
       "http://127.0.0.1:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer server;
    server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
    server.SetFile(std::string(kBase) + "Zembrant", kApplication);
    server.SetFile(std::string(kBase) + "reports", "reports module");
    if (!row.manifest.empty()) server.SetFile(std::string(kBase) + "version_zmb.ini", row.manifest);
    AppFolder app;
    for (const auto& [name, content] : row.files) app.Write(name, content, 0755);
    if (!row.not_executable.empty()) app.Write(row.not_executable, "x", 0644);
    Process installer(
        app.Installer(), {"-x", "1"}, app.Path(),
        {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", row.server.empty() ? server.Url() : row.server}});
    EXPECT_EQ(installer.WaitExit(seconds(30)), row.status);
    EXPECT_EQ(installer.Stdout(), row.out);
    EXPECT_EQ(installer.Stderr(), row.err);
    if (!row.not_executable.empty()) {
      EXPECT_EQ(fs::status(app / row.not_executable).permissions() & fs::perms::owner_exec,
                fs::perms::owner_exec);
    }
  }
}

// A run that finds every module current does only that work: the fetched manifest, which
// the run deletes, is never flushed, and only what earlier runs left of a download is
// deleted (a current module with nothing left costs no deletion), so the leftovers still go.
TEST_F(SilentRunTest, ARunThatFindsEverythingCurrentDeletesOnlyLeftoversAndFlushesNoManifest) {
  OfferManifest(kManifest);
  app_.Write("Zembrant", kApplication, 0755);
  app_.Write("reports", "reports module", 0755);
  app_.Write("libmysqlclient.so", "client library", 0755);
  app_.Write("uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
  const std::vector<std::string> leftovers = {"Zembrant_upd", "Zembrant_upd.zb-part",
                                              "Zembrant_upd.zb-part-of"};
  for (const std::string& name : leftovers) app_.Write(name, "left by a killed run");
  TempDir scratch;
  const std::string trace = scratch.Path("trace");
  Process installer("/usr/bin/strace",
                    {"-f", "-y", "-e", "trace=unlink,unlinkat,fsync,fdatasync", "-o", trace,
                     app_.Installer().string(), "-x", "1"},
                    app_.Path(), {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server_.Url()}});
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0);
  EXPECT_EQ(installer.Stdout(), "");
  EXPECT_EQ(installer.Stderr(), "");
  for (const std::string& name : leftovers) EXPECT_FALSE(app_.Exists(name)) << name;
  EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
  std::istringstream calls(ReadFile(trace));
  int deletions = 0;
  for (std::string call; std::getline(calls, call);) {
    if (call.find("unlink") != std::string::npos) ++deletions;
    EXPECT_EQ(call.find("reports_upd"), std::string::npos) << call;
    if (call.find("sync(") != std::string::npos) {
      EXPECT_EQ(call.find("version_zmb.ini"), std::string::npos) << call;
    }
  }
  EXPECT_GE(deletions, 3) << "no trace";
}

// ZEMBRANT_SERVER must be an address files can be fetched from, or several separated by
// blanks: anything else stops the run at start with a line naming the setting (and the entry
// that cannot be used), and a password in it is never shown; one over plain http is refused,
// as it would be sent in the clear.
TEST(SilentRunOutcomes, AServerAddressThatCannotBeUsedStopsTheRunAtStart) {
  TestHttpServer server;
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  server.SetFile(std::string(kBase) + "version_zmb.ini", "[VERSION]\nmoduls=\n");
  const std::string port = std::to_string(server.Port());
  const struct {
    std::string server;
    std::string problem;  // empty: accepted
  } rows[] = {
      {"http://127.0.0.1:" + port, ""},
      {"HTTP://localhost:" + port + "/", ""},
      {"download.example.com",
       "\"download.example.com\" cannot be used: it names no scheme: write http:// or "
       "https:// before the host."},
      {"ftp://x", "\"ftp://x\" cannot be used: the scheme must be http or https, not \"ftp\"."},
      {"http://", "\"http://\" cannot be used: it names no host."},
      {"http://:80", "\"http://:80\" cannot be used: it names no host."},
      {"http://h:0",
       "\"http://h:0\" cannot be used: the port must be a number from 1 to 65535, not \"0\"."},
      {"http://h:99999",
       "\"http://h:99999\" cannot be used: the port must be a number from 1 to 65535, not "
       "\"99999\"."},
      {"http://h:",
       "\"http://h:\" cannot be used: the port must be a number from 1 to 65535, not \"\"."},
      {"http://h/path",
       "\"http://h/path\" cannot be used: it holds a path, query or fragment, but only the "
       "scheme, host and port belong there (files are fetched from it + \"/download/linux/\")."},
      {"http://h?x=1",
       "\"http://h?x=1\" cannot be used: it holds a path, query or fragment, but only the "
       "scheme, host and port belong there (files are fetched from it + \"/download/linux/\")."},
      // Blanks separate servers (mirrors): each is checked, and the first bad one named.
      {"http://do main",
       "\"main\" cannot be used: it names no scheme: write http:// or https:// before the host."},
      {"  http://127.0.0.1:" + port + "/   http://mirror.example  ", ""},
      {"http://127.0.0.1:" + port + " ftp://u:secret@h",
       "\"ftp://u:***@h\" cannot be used: the scheme must be http or https, not \"ftp\"."},
      {"   ", "names no server."},
      {"http://h\tx",
       "\"http://h\\x09x\" cannot be used: it holds a blank or a control character."},
      {"http://h!x", "\"http://h!x\" cannot be used: the host \"h!x\" is no host name or address."},
      {"http://[::1", "\"http://[::1\" cannot be used: the host \"[::1\" is no IPv6 address."},
      {"http://u:secret@h",
       "\"http://u:***@h\" cannot be used: a user name and password are only sent over https, "
       "never in the clear."},
      {"ftp://u:secret@h",
       "\"ftp://u:***@h\" cannot be used: the scheme must be http or https, not \"ftp\"."},
      {"https://u:sec/ret@h",
       "\"https://u:***@h\" cannot be used: it holds a path, query or fragment, but only the "
       "scheme, host and port belong there (files are fetched from it + \"/download/linux/\")."},
      {"u:secret@h",
       "\"u:***@h\" cannot be used: it names no scheme: write http:// or https:// before the "
       "host."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    AppFolder app;
    Process installer(app.Installer(), {"-x", "1"}, app.Path(),
                      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", row.server}});
    const std::optional<int> status = installer.WaitExit(seconds(30));
    const std::string errors = installer.Stderr();
    if (row.problem.empty()) {
      EXPECT_EQ(status, 0) << errors;
      EXPECT_EQ(app.Read("libmysqlclient.so"), "client library");
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "ZEMBRANT_SERVER " + row.problem + "\n");
    EXPECT_EQ(errors.find("sec"), std::string::npos) << "the password is shown";
    EXPECT_EQ(installer.Stdout(), "");
    EXPECT_FALSE(app.Exists("uupdate.ini"));
  }
  // Over https a user name and password are taken, and sent to the server.
  TestPki pki;
  TestHttpServer tls(pki.Localhost());
  tls.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  tls.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  tls.SetFile(std::string(kBase) + "version_zmb.ini", "[VERSION]\nmoduls=\n");
  AppFolder app;
  const std::string address = "https://u:secret@localhost:" + std::to_string(tls.Port());
  Process installer(
      app.Installer(), {"-x", "1"}, app.Path(),
      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", address}, {"ZEMBRANT_CA_FILE", pki.CaFile()}});
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0) << installer.Stderr();
  EXPECT_EQ(app.Read("libmysqlclient.so"), "client library");
  ASSERT_FALSE(tls.Requests().empty());
  EXPECT_NE(tls.Requests()[0].find("\r\nAuthorization: Basic dTpzZWNyZXQ=\r\n"), std::string::npos)
      << tls.Requests()[0];
}

// A body that the server compressed though nobody asked for it is not the file: a module
// sent so is not installed, a manifest sent so is not fetched, and nothing is recorded.
TEST(SilentRunOutcomes, ACompressedBodyNobodyAskedForIsNeverInstalled) {
  const std::string reason =
      "the server sent a compressed body (Content-Encoding: gzip) that was not asked for";
  const std::string installed = "[VERSION]\nZembrant=201105.2\nreports=201010.0\n";
  struct Row {
    const char* compressed;  // the file the server sends compressed
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"reports", 2, "reports: not installed: " + reason + "\n"},
      {"version_zmb.ini", 3, "version_zmb.ini: not fetched: " + reason + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.compressed);
    TestHttpServer server;
    server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
    server.SetFile(std::string(kBase) + "reports", "reports module");
    server.SetFile(std::string(kBase) + "version_zmb.ini",
                   "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n");
    const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03packed", 16);
    server.SetRaw(std::string(kBase) + row.compressed,
                  "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(gzip.size()) + "\r\n\r\n" + gzip);
    AppFolder app;
    app.Write("Zembrant", "x", 0755);
    app.Write("reports", "old", 0755);
    app.Write("uupdate.ini", installed);
    Process installer(app.Installer(), {"-x", "1"}, app.Path(),
                      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server.Url()}});
    EXPECT_EQ(installer.WaitExit(seconds(30)), row.status);
    EXPECT_EQ(installer.Stderr(), row.err);
    EXPECT_EQ(app.Read("reports"), "old");
    EXPECT_EQ(app.Read("uupdate.ini"), installed);
  }
}

// ZEMBRANT_PARALLEL: a value that cannot be used stops the run before it asks anything; 1
// fetches one file after the other, in the manifest's order.
TEST(SilentRunOutcomes, TransfersAtOnceAreASettingAndOneKeepsTheOrder) {
  TestHttpServer server;
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  std::string list;
  for (int i = 1; i <= 12; ++i) {
    list += (i > 1 ? ";m" : "m") + std::to_string(i);
    server.SetFile(std::string(kBase) + "m" + std::to_string(i), "module " + std::to_string(i));
  }
  server.SetFile(std::string(kBase) + "version_zmb.ini", "[VERSION]\nmoduls=" + list + "\n");
  for (const char* value : {"0", "many", "65", "-1"}) {
    SCOPED_TRACE(value);
    AppFolder app;
    Process installer(
        app.Installer(), {"-x", "1"}, app.Path(),
        {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server.Url()}, {"ZEMBRANT_PARALLEL", value}});
    EXPECT_EQ(installer.WaitExit(seconds(30)), 1);
    EXPECT_TRUE(installer.Stderr().starts_with(
        std::string("ZEMBRANT_PARALLEL must be a number of transfers from 1 to 64, not \"") +
        value + "\".\n"))
        << installer.Stderr();
  }
  EXPECT_TRUE(server.RequestedPaths().empty());

  AppFolder app;
  Process installer(
      app.Installer(), {"-x", "1"}, app.Path(),
      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server.Url()}, {"ZEMBRANT_PARALLEL", "1"}});
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0) << installer.Stderr();
  std::vector<std::string> expected = {"version_zmb.html", "version_zmb.ini", "libmysqlclient.so"};
  for (int i = 1; i <= 12; ++i) expected.push_back("m" + std::to_string(i));
  for (std::string& name : expected) name = kBase + name;
  EXPECT_EQ(server.RequestedPaths(), expected);
}

// A server slow to take its connections never has a crowd of them waiting: new connections
// are set up one after the other, so a short listen queue (Python's http.server queues 5)
// drops no attempt, which the system would try again only a second later.
TEST(SilentRunOutcomes, ConnectionsToAServerSlowToTakeThemAreSetUpOneAfterTheOther) {
  TestHttpServer server;
  server.AcceptSlowly(milliseconds(1));
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  std::string list;
  for (int i = 1; i <= 16; ++i) {
    list += (i > 1 ? ";m" : "m") + std::to_string(i);
    server.SetFile(std::string(kBase) + "m" + std::to_string(i), "module " + std::to_string(i));
  }
  server.SetFile(std::string(kBase) + "version_zmb.ini", "[VERSION]\nmoduls=" + list + "\n");
  AppFolder app;
  Process installer(app.Installer(), {"-x", "1"}, app.Path(),
                    {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server.Url()}});
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0) << installer.Stderr();
  for (int i = 1; i <= 16; ++i)
    EXPECT_EQ(app.Read("m" + std::to_string(i)), "module " + std::to_string(i));
  EXPECT_GT(server.Connections(), 2u);
  EXPECT_LE(server.MostWaitingConnections(), 2u);
}

// On a terminal a silent run shows which file it fetches on one line of standard error and
// clears that line at the end; the outcome lines stay.
TEST(SilentRunOutcomes, OnATerminalProgressIsOneLineClearedAtTheEnd) {
  TestHttpServer server;
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "version_zmb.ini", "[VERSION]\nmoduls=reports\nreports=2\n");
  server.SetFile(std::string(kBase) + "reports", std::string(1 << 20, 'r'));
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  AppFolder app;
  // script(1) gives the installer a terminal and copies what it writes there.
  const std::string command =
      "DISPLAY= ZEMBRANT_SERVER=" + server.Url() + " " + app.Installer().string() + " -x 1";
  Process terminal("/usr/bin/script", {"-qec", command, (app / "typescript").string()}, app.Path());
  ASSERT_EQ(terminal.WaitExit(seconds(30)), 0);
  const std::string shown = app.Read("typescript");
  EXPECT_NE(shown.find("\r\033[Kreports (1 of 1)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\033[Klibmysqlclient.so: installed\r\nreports: installed 2\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(app.Read("reports"), std::string(1 << 20, 'r'));
}

// --version prints the number the installer compares with the server's, --help the usage;
// neither needs a display or the server, and both end with status 0.
TEST(SilentRunOutcomes, VersionAndHelpAnswerWithoutWindowOrServer) {
  AppFolder app;
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    Process installer(app.Installer(), {"-x", "1", option}, app.Path(),
                      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", "http://127.0.0.1:1"}});
    EXPECT_EQ(installer.WaitExit(seconds(10)), 0);
    EXPECT_EQ(installer.Stderr(), "");
    if (std::string(option) == "--version") {
      EXPECT_EQ(installer.Stdout(), "201031.0\n");
    } else {
      EXPECT_TRUE(installer.Stdout().starts_with("Usage: Zembrant_installer"))
          << installer.Stdout();
      EXPECT_NE(installer.Stdout().find("ZEMBRANT_PUBLIC_KEY"), std::string::npos);
    }
  }
  EXPECT_FALSE(app.Exists("uupdate.ini"));
}

// A module that stalls half-way: the window goes on answering (the bar names the module and
// Close is handled at once), and Close leaves the module and its record as they were.
TEST_F(SilentRunTest, DuringAStalledDownloadTheWindowAnswersAndCloseEndsTheRun) {
  OfferManifest("[VERSION]\nmoduls=reports\nreports=201105.0\n");
  server_.SetSteps(
      std::string(kBase) + "reports",
      {{0, "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(500000, 'r')},
       {30000, std::string(1500000, 'r')}});
  app_.Write("reports", "old");
  app_.Write("libmysqlclient.so", "lib");
  app_.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
  Process installer = Start({}, display_.Name());
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  display_.Key(display_.WaitForWindow("^Installing$"), "Return");
  ASSERT_TRUE(Eventually([&] { return server_.RequestedPaths().size() >= 3; }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(500));  // well inside the stall
  display_.Screenshot(ScreenshotFile("main_window_stalled_download"));
  display_.Click(window, 175, 26);  // Close
  EXPECT_EQ(installer.WaitExit(seconds(3)), 0);
  EXPECT_EQ(app_.Read("reports"), "old");
  EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nreports=201020.0\n");
  EXPECT_FALSE(app_.Exists("reports_upd"));
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
}

// A module the server does not have: after the run one warning names it, and Execute still
// starts the modules that are there.
TEST_F(SilentRunTest, TheInteractiveRunWarnsOfWhatCouldNotBeInstalled) {
  OfferManifest("[VERSION]\nmoduls=Zembrant;missing\nZembrant=201105.2\nmissing=1\n");
  Process installer = Start({}, display_.Name());
  std::string window = display_.WaitForWindow("^Zembrant_installer$");
  std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display_.Key(question, "Return");
  std::string warning = display_.WaitForWindow("^Installing$", seconds(20), question);
  ASSERT_FALSE(warning.empty()) << "no warning";
  display_.Screenshot(ScreenshotFile("main_window_warning"));
  EXPECT_EQ(app_.Read("Zembrant"), kApplication);
  EXPECT_FALSE(app_.Exists("missing"));
  display_.Key(warning, "Return");
  ASSERT_TRUE(Eventually(
      [&] {
        display_.Click(window, 30, 26);
        return app_.Exists("started");
      },
      seconds(10)));
  EXPECT_EQ(installer.WaitExit(), 0);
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
  ASSERT_TRUE(Eventually(
      [&] {
        display_.Click(window, 30, 26);
        return app_.Exists("started");
      },
      seconds(10)));
  EXPECT_EQ(installer.WaitExit(), 0);
}

}  // namespace
}  // namespace zb::test

namespace zb::test {
namespace {

// The contents, permissions and times of every file in folder.
std::map<std::string, std::string> FolderState(const fs::path& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st;
    stat(entry.path().c_str(), &st);
    std::ifstream in(entry.path(), std::ios::binary);
    state[entry.path().filename()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + " " +
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return state;
}

class CheckModeTest : public DisplayTest {};

// --check tells what a run would install or update, in the run's order, and changes nothing
// in the folder; it never shows a window, with a display or without.
TEST_F(CheckModeTest, TellsWhatARunWouldDoAndChangesNothing) {
  const std::string manifest =
      "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n";
  const std::string current = "[VERSION]\nZembrant=201105.2\nreports=201020.0\n";
  struct Row {
    const char* name;
    std::string version_file;
    std::string manifest;                      // empty: none on the server
    std::map<std::string, std::string> files;  // executable, as installed
    int status;
    std::string out, err;
    std::vector<std::string> arguments = {"--check"};
    std::string not_executable = {};
    std::string key = {};
  };
  const Row rows[] = {
      {"fresh folder",
       "201105.0\n",
       manifest,
       {},
       100,
       "Zembrant_installer: 201031.0 -> 201105.0\nlibmysqlclient.so: none -> present\n"
       "Zembrant: none -> 201105.2\nreports: none -> 201020.0\n",
       ""},
      {"one outdated",
       "201031.0\n",
       manifest,
       {{"Zembrant", "x"},
        {"reports", "x"},
        {"libmysqlclient.so", "x"},
        {"uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201010.0\n"}},
       100,
       "reports: 201010.0 -> 201020.0\n",
       "",
       {"-x", "1", "--check"}},
      {"all current",
       "201031.0\n",
       manifest,
       {{"Zembrant", "x"}, {"reports", "x"}, {"libmysqlclient.so", "x"}, {"uupdate.ini", current}},
       0,
       "",
       ""},
      {"not executable",
       "201031.0\n",
       manifest,
       {{"Zembrant", "x"}, {"libmysqlclient.so", "x"}, {"uupdate.ini", current}},
       100,
       "reports: not executable -> executable\n",
       "",
       {"--check"},
       "reports"},
      {"manifest 404",
       "201031.0\n",
       "",
       {},
       3,
       "",
       "version_zmb.ini: not fetched: the server answered 404\n"},
      {"names a run refuses",
       "201031.0\n",
       kRefusedNamesManifest,
       {},
       100,
       "libmysqlclient.so: none -> present\nreports: none -> 201020.0\n",
       ""},
      {"version text that is no number",
       "201031.0\n",
       "[VERSION]\nmoduls=reports\nreports=2,5\n",
       {{"reports", "x"}},
       1,
       "",
       "\"2,5\" is an invalid float.\n"},
      {"unsigned manifest with a key",
       "201031.0\n",
       manifest,
       {},
       1,
       "",
       "The file \"version_zmb.ini\" from the download server cannot be trusted: its signature "
       "\"version_zmb.ini.minisig\" could not be fetched.\n",
       {"--check"},
       "",
       "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer server;
    server.SetFile(std::string(kBase) + "version_zmb.html", row.version_file);
    if (!row.manifest.empty()) server.SetFile(std::string(kBase) + "version_zmb.ini", row.manifest);
    AppFolder app;
    for (const auto& [name, content] : row.files) app.Write(name, content, 0755);
    if (!row.not_executable.empty()) app.Write(row.not_executable, "x", 0644);
    const auto before = FolderState(app.Path());
    Process check(app.Installer(), row.arguments, fs::temp_directory_path(),
                  {{"DISPLAY", display_.Name()},
                   {"ZEMBRANT_SERVER", server.Url()},
                   {"ZEMBRANT_PUBLIC_KEY", row.key}});
    bool something_shown;
    EXPECT_EQ(WaitExitWatching(check, display_, something_shown), row.status);
    EXPECT_FALSE(something_shown);
    EXPECT_EQ(check.Stdout(), row.out);
    EXPECT_EQ(check.Stderr(), row.err);
    EXPECT_TRUE(FolderState(app.Path()) == before);
    // Nothing but the two small files was asked for (and the signature, with a key).
    for (const std::string& path : server.RequestedPaths())
      EXPECT_TRUE(path.ends_with("version_zmb.html") || path.ends_with("version_zmb.ini") ||
                  path.ends_with(".minisig"))
          << path;
  }
}

}  // namespace
}  // namespace zb::test
