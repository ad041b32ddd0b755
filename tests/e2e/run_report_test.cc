// What the real installer leaves for monitoring, read back as a monitoring system reads it:
// the JSON report by Python's json module, the Prometheus textfile by the Prometheus client's
// own parser. And a desk user who cannot write the folder, told who updates it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr char kPython[] = "/usr/bin/python3";

// The report's top-level keys, its scalar fields and one line per module, each value as
// Python's repr gives it; "started" and "seconds" are checked for their form only.
constexpr char kReadReport[] = R"(
import json, re, sys
r = json.load(open(sys.argv[1]))
print(' '.join(sorted(r)))
print('started', bool(re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ', r['started'])))
print('seconds', type(r['seconds']) in (int, float) and 0 <= r['seconds'] < 60)
for key in ('installer', 'status', 'manifest_signed', 'error'):
    print(key, repr(r[key]))
print('server', repr(r.get('server')))
for m in r['modules']:
    print(' '.join('%s=%r' % (k, m[k]) for k in sorted(m)))
)";

// Every sample of the textfile: its family's type and help, name, labels and value.
constexpr char kReadMetrics[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    assert family.documentation, family.name
    for s in family.samples:
        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))
        print(family.type, s.name + ('{' + labels + '}' if labels else ''), repr(s.value))
)";

// What script prints for file, or the Python error.
std::string Python(const char* script, const fs::path& file) {
  Process python(kPython, {"-c", script, file.string()}, fs::temp_directory_path());
  const std::optional<int> status = python.WaitExit(seconds(20));
  EXPECT_EQ(status, 0) << python.Stderr();
  return python.Stdout();
}

std::string BuiltVersion() {
  Process version(BuiltInstaller(), {"--version"}, fs::temp_directory_path());
  EXPECT_EQ(version.WaitExit(), 0);
  std::string text = version.Stdout();
  if (!text.empty()) text.pop_back();
  return text;
}

class RunReportTest : public DisplayTest {
 protected:
  RunReportTest() {
    server_.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
    server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  }
  void Serve(const std::string& name, const std::string& body) {
    server_.SetFile(kBase + name, body);
  }
  // A silent run (or other arguments) of app's installer with the report and the textfile.
  Process Start(const AppFolder& app, const std::vector<std::string>& arguments = {"-x", "1"},
                std::map<std::string, std::string> env = {}) {
    env.emplace("DISPLAY", "");
    env.emplace("ZEMBRANT_SERVER", server_.Url());
    env.emplace("ZEMBRANT_PUBLIC_KEY", "");
    env.emplace("ZEMBRANT_REPORT", Report().string());
    env.emplace("ZEMBRANT_METRICS_DIR", records_.Path());
    return Process(app.Installer(), arguments, fs::temp_directory_path(), env);
  }
  int Run(const AppFolder& app, const std::vector<std::string>& arguments = {"-x", "1"}) {
    Process run = Start(app, arguments);
    const std::optional<int> status = run.WaitExit(seconds(60));
    stderr_ = run.Stderr();
    stdout_ = run.Stdout();
    return status.value_or(-1);
  }
  fs::path Report() const { return records_.Path("report.json"); }
  fs::path Metrics() const { return records_.Path("zembrant_installer.prom"); }
  std::string ReadReport() { return Python(kReadReport, Report()); }

  // The report's lines before the modules: its keys and fields; served: the manifest came,
  // from the test's server.
  std::string Head(const std::string& status, const std::string& error,
                   const std::string& signed_at = "None", bool served = true) const {
    return std::string("error installer manifest_signed modules seconds ") +
           (served ? "server " : "") + "started status\nstarted True\nseconds True\ninstaller '" +
           version_ + "'\nstatus " + status + "\nmanifest_signed " + signed_at + "\nerror " +
           error + "\nserver " + (served ? "'" + server_.Url() + "'" : "None") + "\n";
  }
  // A fetched module's server, as its line tells it.
  std::string Served() const { return "server='" + server_.Url() + "' "; }

  const std::string version_ = BuiltVersion();
  TestHttpServer server_;
  TempDir records_;
  std::string stderr_, stdout_;
};

TEST_F(RunReportTest, ASilentRunReportsEachFileWithItsVersionsBytesAndOutcome) {
  AppFolder app;
  app.Write("Zembrant", "application", 0755);
  app.Write("reports", "old reports", 0755);
  app.Write("uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=Zembrant;reports;extra;gone\nZembrant=201105.2\n"
                  "reports=201106.0\nextra=201001.0\ngone=201001.0\n");
  Serve("reports", "new reports module");
  Serve("extra", "extra module, 25 bytes..");
  ASSERT_EQ(Run(app), 2) << stderr_;
  const std::string gone = "gone: not installed: ";
  ASSERT_EQ(stderr_.rfind(gone, 0), 0u) << stderr_;
  const std::string reason = stderr_.substr(gone.size(), stderr_.size() - gone.size() - 1);
  EXPECT_EQ(ReadReport(),
            Head("2", "None") +
                "bytes=14 from=None name='libmysqlclient.so' outcome='installed' patch=False " +
                Served() +
                "to=None\n"
                "bytes=0 from='201105.2' name='Zembrant' outcome='current' patch=False "
                "to='201105.2'\n"
                "bytes=18 from='201020.0' name='reports' outcome='updated' patch=False " +
                Served() +
                "to='201106.0'\n"
                "bytes=24 from=None name='extra' outcome='installed' patch=False " +
                Served() +
                "to='201001.0'\n"
                "bytes=0 from=None name='gone' outcome='failed' patch=False reason='" +
                reason + "' to='201001.0'\n");
  // The next run finds everything but the missing one in place, and fetches nothing else.
  ASSERT_EQ(Run(app), 2) << stderr_;
  EXPECT_EQ(ReadReport(),
            Head("2", "None") +
                "bytes=0 from='201105.2' name='Zembrant' outcome='current' patch=False "
                "to='201105.2'\n"
                "bytes=0 from='201106.0' name='reports' outcome='current' patch=False "
                "to='201106.0'\n"
                "bytes=0 from='201001.0' name='extra' outcome='current' patch=False "
                "to='201001.0'\n"
                "bytes=0 from=None name='gone' outcome='failed' patch=False reason='" +
                reason + "' to='201001.0'\n");
}

// A rolled-out version whose group's turn has not come: the run says nothing of it and ends
// with 0, the report tells it as waiting; --check reports it so too, and the module a run
// would update.
TEST_F(RunReportTest, AModuleWaitingForItsRolloutGroupIsReportedByRunsAndChecks) {
  AppFolder app;
  app.Write("Zembrant", "application", 0755);
  app.Write("reports", "reports 201020.0", 0755);
  app.Write("libmysqlclient.so", "client library");
  app.Write("uupdate.ini", "[VERSION]\nZembrant=201105.2\nreports=201020.0\n");
  const std::string rollout = "[ROLLOUT]\nstart=" + std::to_string(std::time(nullptr)) +
                              "\ninterval=86400\ngroups=7\n[ROLLOUT_VERSION]\nreports=201106.0\n"
                              "[ROLLOUT_CONTENT]\nreports=reports.b1cccccccccccccc\n"
                              "[SIZE]\nreports.b1cccccccccccccc=16\n[SHA256]\n"
                              "reports.b1cccccccccccccc=" +
                              "b1" + std::string(62, 'c') + "\n";
  server_.SetFile(
      std::string(kBase) + "version_zmb.ini",
      "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n" + rollout);
  Process run = Start(app, {"-x", "1"}, {{"ZEMBRANT_ROLLOUT", "late"}});
  ASSERT_EQ(run.WaitExit(seconds(60)), 0) << run.Stderr();
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_EQ(ReadReport(),
            Head("0", "None") +
                "bytes=0 from='201105.2' name='Zembrant' outcome='current' patch=False "
                "to='201105.2'\n"
                "bytes=0 from='201020.0' name='reports' outcome='waiting' patch=False "
                "to='201106.0'\n");

  server_.SetFile(
      std::string(kBase) + "version_zmb.ini",
      "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201106.0\nreports=201020.0\n" + rollout);
  fs::remove(Metrics());
  Process check = Start(app, {"--check"}, {{"ZEMBRANT_ROLLOUT", "late"}});
  ASSERT_EQ(check.WaitExit(seconds(60)), 100) << check.Stderr();
  EXPECT_EQ(ReadReport(),
            Head("100", "None") +
                "bytes=0 from='201105.2' name='Zembrant' outcome='waiting' patch=False "
                "to='201106.0'\n"
                "bytes=0 from='201020.0' name='reports' outcome='waiting' patch=False "
                "to='201106.0'\n");
  // A check is no run: the textfile tells runs only.
  EXPECT_FALSE(fs::exists(Metrics()));
}

// A run that stops with an error still reports, with the line it told and its status; so
// does a check.
TEST_F(RunReportTest, ARunOrCheckThatStopsWithAnErrorReportsItsLineAndStatus) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string manifest;  // empty: none on the server
    int status;
  };
  const Row rows[] = {
      {"no manifest", {"-x", "1"}, "", 3},
      {"a version that is no number", {"-x", "1"}, "[VERSION]\nmoduls=reports\nreports=new\n", 1},
      {"a check without a manifest", {"--check"}, "", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppFolder app;
    app.Write("reports", "reports", 0755);
    app.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
    if (row.manifest.empty()) {
      server_.AddFaults(std::string(kBase) + "version_zmb.ini",
                        {TestHttpServer::Fault::Status(404)});
    } else {
      server_.SetFile(std::string(kBase) + "version_zmb.ini", row.manifest);
    }
    ASSERT_EQ(Run(app, row.arguments), row.status) << stderr_;
    ASSERT_FALSE(stderr_.empty());
    // The error is the last line told, as Python writes a string.
    const std::string line = stderr_.substr(stderr_.rfind('\n', stderr_.size() - 2) + 1);
    Process quoted(kPython,
                   {"-c", "import sys; print(repr(sys.argv[1]))", line.substr(0, line.size() - 1)},
                   fs::temp_directory_path());
    ASSERT_EQ(quoted.WaitExit(), 0);
    const std::string error = quoted.Stdout().substr(0, quoted.Stdout().size() - 1);
    // The manifest of a run that stopped at a module came from the test's server.
    const std::string head =
        Head(std::to_string(row.status), error, "None", /*served=*/!row.manifest.empty());
    const std::string report = ReadReport();
    EXPECT_EQ(report.substr(0, head.size()), head) << report;
  }
}

// Names come from the server: a quote, a backslash and control characters are escaped, so
// the report stays one JSON object that gives them back as they were.
TEST_F(RunReportTest, NamesWithQuotesBackslashesAndControlCharactersAreEscaped) {
  AppFolder app;
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=say\"hi\\;bell\x07\x1f"
                  "tab\nsay\"hi\\=201001.0\nbell\x07\x1f"
                  "tab=201001.0\n");
  ASSERT_EQ(Run(app), 2) << stderr_;
  const std::string report = ReadReport();
  EXPECT_NE(report.find(" name='say\"hi\\\\' "), std::string::npos) << report;
  EXPECT_NE(report.find(" name='bell\\x07\\x1ftab' outcome='failed' "), std::string::npos)
      << report;
  EXPECT_EQ(ReadFile(Report()).find('\x07'), std::string::npos);
}

// A report or textfile that cannot be written is one line on standard error; the run and its
// status stay as they are.
TEST_F(RunReportTest, AnUnwritableReportOrTextfileIsOneLineAndLeavesTheStatus) {
  const fs::path missing = records_.Path("no such folder");
  const std::map<std::string, std::string> rows[] = {
      {{"ZEMBRANT_REPORT", (missing / "report.json").string()}},
      {{"ZEMBRANT_METRICS_DIR", missing.string()}},
  };
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201001.0\n");
  Serve("reports", "reports");
  for (const auto& env : rows) {
    const std::string& setting = env.begin()->first;
    SCOPED_TRACE(setting);
    AppFolder app;
    Process run = Start(app, {"-x", "1"}, env);
    EXPECT_EQ(run.WaitExit(seconds(60)), 0);
    EXPECT_EQ(run.Stdout(), "libmysqlclient.so: installed\nreports: installed 201001.0\n");
    const std::string told = run.Stderr();
    EXPECT_EQ(told.rfind(setting + ": ", 0), 0u) << told;
    EXPECT_NE(told.find(missing.string()), std::string::npos) << told;
    EXPECT_EQ(told.find('\n'), told.size() - 1) << told;
  }
}

// A report and a textfile named relative to where the installer is started (as a shell user
// names a file) are written there, by a run that went on and by one a setting stopped at start
// alike, and never into the application folder, where a run works.
TEST_F(RunReportTest, ARelativeReportAndTextfileAreWrittenWhereTheInstallerWasStarted) {
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201001.0\n");
  Serve("reports", "reports");
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
  };
  for (const Row& row :
       {Row{"a run", {}, 0},
        Row{"a start stopped by a setting", {{"ZEMBRANT_CHANNEL", "nightly"}}, 1}}) {
    SCOPED_TRACE(row.name);
    AppFolder app;
    TempDir started_in;
    std::map<std::string, std::string> env = row.env;
    env.insert({{"DISPLAY", ""},
                {"ZEMBRANT_SERVER", server_.Url()},
                {"ZEMBRANT_PUBLIC_KEY", ""},
                {"ZEMBRANT_REPORT", "report.json"},
                {"ZEMBRANT_METRICS_DIR", "."}});
    Process run(app.Installer(), {"-x", "1"}, started_in.Path(), env);
    EXPECT_EQ(run.WaitExit(seconds(60)), row.status) << run.Stderr();
    EXPECT_TRUE(fs::exists(started_in.Path("report.json")));
    EXPECT_TRUE(fs::exists(started_in.Path("zembrant_installer.prom")));
    EXPECT_FALSE(app.Exists("report.json"));
    EXPECT_FALSE(app.Exists("zembrant_installer.prom"));
  }
}

// The textfile, read by the Prometheus client's parser: after a run that failed it keeps the
// time of the last success from before.
TEST_F(RunReportTest, TheTextfileTellsTheLastRunAndKeepsTheLastSuccessAcrossAFailure) {
  AppFolder app;
  app.Write("Zembrant", "application", 0755);
  app.Write("uupdate.ini", "[VERSION]\nZembrant=201105.2\n");
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=Zembrant;reports;gone\nZembrant=201105.2\n"
                  "reports=201106.0\ngone=201001.0\n");
  Serve("reports", "new reports module");
  Serve("gone", "gone");
  ASSERT_EQ(Run(app), 0) << stderr_;
  const std::string started = Python(
      "import json, sys, calendar, time\n"
      "print(calendar.timegm(time.strptime(json.load(open(sys.argv[1]))['started'], "
      "'%Y-%m-%dT%H:%M:%SZ')))",
      Report());
  const std::string first = started.substr(0, started.size() - 1) + ".0";
  const auto metrics = [&](const std::string& last_run, const std::string& status,
                           const std::string& current, const std::string& outdated,
                           const std::string& bytes) {
    return "gauge zembrant_installer_last_run_timestamp_seconds " + last_run +
           "\ngauge zembrant_installer_last_success_timestamp_seconds " + first +
           "\ngauge zembrant_installer_last_run_status " + status +
           "\ngauge zembrant_installer_modules{state=current} " + current +
           "\ngauge zembrant_installer_modules{state=held} 0.0"
           "\ngauge zembrant_installer_modules{state=outdated} " +
           outdated +
           "\ngauge zembrant_installer_modules{state=waiting} 0.0"
           "\ngauge zembrant_installer_last_run_fetched_bytes " +
           bytes + "\n";
  };
  // The duration is a number of its own.
  const auto without_duration = [](std::string text) {
    const std::string name = "gauge zembrant_installer_last_run_duration_seconds ";
    const size_t at = text.find(name);
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  EXPECT_EQ(without_duration(Python(kReadMetrics, Metrics())),
            metrics(first, "0.0", "4.0", "0.0", "36.0"));

  server_.AddFaults(std::string(kBase) + "version_zmb.ini", {TestHttpServer::Fault::Status(404)});
  ASSERT_EQ(Run(app), 3) << stderr_;
  const std::string text = without_duration(Python(kReadMetrics, Metrics()));
  const auto after_first_line = [](const std::string& lines) {
    return lines.substr(lines.find('\n') + 1);
  };
  const std::string last_run = text.substr(0, text.find('\n'));
  EXPECT_GE(std::stod(last_run.substr(last_run.rfind(' ') + 1)), std::stod(first));
  EXPECT_EQ(after_first_line(text), after_first_line(metrics("", "3.0", "0.0", "0.0", "0.0")));
}

// As the user nobody, through setpriv (the tests run as root).
std::vector<std::string> AsNobody(const fs::path& program, std::vector<std::string> arguments) {
  std::vector<std::string> command = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      program.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// A desk user in a folder of root's that the timer keeps up to date: told at start, before
// anything is fetched or written, who updates the folder and how its last run ended (when a
// report is configured); a silent run ends there with 1, a window offers the application.
TEST_F(RunReportTest, ADeskUserIsToldWhoUpdatesTheFolderAndHowItsLastRunEnded) {
  AppFolder app;
  fs::permissions(app.Path(), fs::perms(0755));
  fs::permissions(records_.Path(), fs::perms(0755));
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201001.0\n");
  Serve("reports", "reports");
  ASSERT_EQ(Run(app), 0) << stderr_;  // the timer's run, as root
  const std::string started =
      Python("import json, sys\nprint(json.load(open(sys.argv[1]))['started'])", Report());
  const std::string told =
      "This folder is updated by its owner, root, not by this user: " + app.Path().string() + "/";
  // "2027-01-03T00:10:35Z" told as "2027-01-03 00:10 UTC".
  const std::string with_last_run = told + "; the last run (" + started.substr(0, 10) + " " +
                                    started.substr(11, 5) +
                                    " UTC) ended with status 0: all files current.";
  const auto files = [&] {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(app.Path()))
      contents[entry.path().filename()] = ReadFile(entry.path());
    for (const auto& entry : fs::directory_iterator(records_.Path()))
      contents[entry.path().string()] = ReadFile(entry.path());
    return contents;
  };
  const auto before = files();
  const size_t requests = server_.RequestedPaths().size();

  struct Row {
    const char* report;
    std::string line;
  };
  for (const Row& row : {Row{"configured", with_last_run}, Row{"", told}}) {
    SCOPED_TRACE(row.report);
    std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                              {"ZEMBRANT_SERVER", server_.Url()},
                                              {"ZEMBRANT_METRICS_DIR", records_.Path()}};
    env["ZEMBRANT_REPORT"] = *row.report ? Report().string() : "";
    Process silent("/usr/bin/setpriv", AsNobody(app.Installer(), {"-x", "1"}),
                   fs::temp_directory_path(), env);
    EXPECT_EQ(silent.WaitExit(seconds(20)), 1);
    EXPECT_EQ(silent.Stderr(), row.line + "\n");
    EXPECT_EQ(silent.Stdout(), "");
  }

  // In the window: its first words on the bar, all of them in a message in place of the
  // question, and Execute starts the application as it is.
  TempDir started_by;
  fs::permissions(started_by.Path(), fs::perms(0777));
  app.Write("Zembrant", "#!/bin/sh\ntouch " + started_by.Path("started") + "\n", 0755);
  const auto with_application = files();
  WindowTexts texts;
  std::map<std::string, std::string> env = texts.Env();
  fs::permissions(fs::path(env["ZB_WINDOW_TEXTS"]).parent_path(), fs::perms(0777));
  env.insert({{"DISPLAY", display_.Name()},
              {"ZEMBRANT_SERVER", server_.Url()},
              {"ZEMBRANT_REPORT", Report().string()},
              {"HOME", started_by.Path()}});
  Process window("/usr/bin/setpriv", AsNobody(app.Installer(), {}), fs::temp_directory_path(), env);
  const std::string main_window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(main_window.empty()) << window.Stderr();
  EXPECT_TRUE(Eventually([&] {
    return texts.Current() == "This folder is updated by its owner, root.";
  })) << texts.Current();
  const std::string message =
      display_.WaitForWindow("^Zembrant_installer$", seconds(15), main_window);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(display_.MessageText(message), with_last_run);
  EXPECT_NE(window.Stderr().find(with_last_run + "\n"), std::string::npos) << window.Stderr();
  EXPECT_EQ(display_.VisibleWindows("^Installing$"), std::vector<std::string>{});
  display_.Key(message, "Return");
  ASSERT_TRUE(
      Eventually([&] { return display_.VisibleWindows("^Zembrant_installer$").size() == 1; }));
  display_.Click(main_window, 30, 26);  // Execute
  EXPECT_TRUE(Eventually([&] { return fs::exists(started_by.Path("started")); }));
  EXPECT_EQ(window.WaitExit(seconds(20)), 0);

  auto after = files();
  EXPECT_EQ(after, with_application);
  EXPECT_EQ(server_.RequestedPaths().size(), requests);
  after.erase("Zembrant");
  EXPECT_EQ(after, before);

  // After an admin's --check the report is a check's: told as one, not as a run's status.
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201002.0\n");
  ASSERT_EQ(Run(app, {"--check"}), 100) << stderr_;
  const std::string checked =
      Python("import json, sys\nprint(json.load(open(sys.argv[1]))['started'])", Report());
  {
    Process silent("/usr/bin/setpriv", AsNobody(app.Installer(), {"-x", "1"}),
                   fs::temp_directory_path(),
                   {{"DISPLAY", ""},
                    {"ZEMBRANT_SERVER", server_.Url()},
                    {"ZEMBRANT_REPORT", Report().string()}});
    EXPECT_EQ(silent.WaitExit(seconds(20)), 1);
    EXPECT_EQ(silent.Stderr(), told + "; the last check (" + checked.substr(0, 10) + " " +
                                   checked.substr(11, 5) +
                                   " UTC) found updates that the owner's next run installs.\n");
  }
}

// An interactive run has no status of its own: its report gives the one a silent run would
// have ended with, here 2 for a module the server does not have.
TEST_F(RunReportTest, AnInteractiveRunReportsTheStatusASilentRunWouldHave) {
  AppFolder app;
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=gone\ngone=201001.0\n");
  Process window = Start(app, {}, {{"DISPLAY", display_.Name()}});
  const std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty()) << window.Stderr();
  display_.Key(question, "Return");
  const std::string warning = display_.WaitForWindow("^Installing$", seconds(30), question);
  ASSERT_FALSE(warning.empty()) << window.Stderr();
  EXPECT_EQ(ReadReport(),
            Head("2", "None") +
                "bytes=14 from=None name='libmysqlclient.so' outcome='installed' patch=False " +
                Served() +
                "to=None\n"
                "bytes=0 from=None name='gone' outcome='failed' patch=False reason='the server "
                "answered 404' to='201001.0'\n");
  display_.Key(warning, "Return");
  const std::string main_window = display_.WaitForWindow("^Zembrant_installer$");
  display_.Click(main_window, 175, 26);  // Close
  EXPECT_EQ(window.WaitExit(), 0);
}

// A start stopped by a setting that cannot be used is reported too, in JSON's numbers
// whatever the user's locale (here one with a decimal comma) says.
TEST_F(RunReportTest, AStartStoppedByASettingIsReportedWhateverTheLocale) {
  AppFolder app;
  Process window = Start(
      app, {}, {{"DISPLAY", display_.Name()}, {"ZEMBRANT_HTTP", "3"}, {"LC_ALL", "de_DE.UTF-8"}});
  const std::string dialog = display_.WaitForWindow(".");
  ASSERT_FALSE(dialog.empty()) << window.Stderr();
  ASSERT_TRUE(Eventually([&] { return fs::exists(Report()); }));
  EXPECT_EQ(ReadReport(),
            Head("1", R"('ZEMBRANT_HTTP must be 1.0, 1.1 or 2, not "3".')", "None", false));
}

// A newer installer is an entry of its own: updated in the report of the new installer that
// took the old one's place and finished the run, failed with the reason when it was not taken.
TEST_F(RunReportTest, ANewerInstallerOfferedIsAnEntryOfTheReport) {
  TempDir work;
  const std::string newer = work.Path("newer");
  ASSERT_EQ(std::system((std::string(ZB_RESTAMP) + " '" + BuiltInstaller().string() + "' '" +
                         newer + "' 20.11.5.0")
                            .c_str()),
            0);
  server_.SetFile(std::string(kBase) + "version_zmb.html", "201105.0\n");
  server_.SetFile(std::string(kBase) + "version_zmb.ini",
                  "[VERSION]\nmoduls=reports\nreports=201001.0\n");
  Serve("reports", "reports");
  const std::string modules =
      "bytes=14 from=None name='libmysqlclient.so' outcome='installed' patch=False " + Served() +
      "to=None\n"
      "bytes=7 from=None name='reports' outcome='installed' patch=False " +
      Served() + "to='201001.0'\n";
  {
    SCOPED_TRACE("taken");
    Serve("Zembrant_installer", ReadFile(newer));
    AppFolder app;
    ASSERT_EQ(Run(app), 0) << stderr_;
    std::string head = Head("0", "None");
    head.replace(head.find("'" + version_), version_.size() + 2, "'201105.0'");
    EXPECT_EQ(ReadReport(), head + "bytes=0 from='" + version_ +
                                "' name='Zembrant_installer' outcome='updated' "
                                "patch=False to='201105.0'\n" +
                                modules);
  }
  {
    SCOPED_TRACE("not taken");
    server_.AddFaults(std::string(kBase) + "Zembrant_installer",
                      {TestHttpServer::Fault::Status(404)});
    AppFolder app;
    ASSERT_EQ(Run(app), 2) << stderr_;
    const std::string not_replaced = "Zembrant_installer: not replaced: ";
    ASSERT_EQ(stderr_.rfind(not_replaced, 0), 0u) << stderr_;
    const std::string reason =
        stderr_.substr(not_replaced.size(), stderr_.find('\n') - not_replaced.size());
    EXPECT_EQ(ReadReport(), Head("2", "None") + "bytes=0 from='" + version_ +
                                "' name='Zembrant_installer' outcome='failed' patch=False "
                                "reason='" +
                                reason + "' to=None\n" + modules);
  }
  {
    SCOPED_TRACE("held");
    AppFolder app;
    app.Write("policy.ini", "[POLICY]\nhold=Zembrant_installer\n");
    ASSERT_EQ(Run(app), 0) << stderr_;
    EXPECT_EQ(stdout_.substr(0, stdout_.find('\n')),
              "Zembrant_installer: held by policy.ini (201105.0 offered)");
    // From the version of the installer that stays, as --check tells it.
    const std::string held = "bytes=0 from='" + version_ +
                             "' name='Zembrant_installer' outcome='held' patch=False "
                             "to='201105.0'\n";
    EXPECT_EQ(ReadReport(), Head("0", "None") + held + modules);
    ASSERT_EQ(Run(app, {"--check"}), 0) << stderr_;
    EXPECT_EQ(ReadReport(), Head("0", "None") + held +
                                "bytes=0 from='201001.0' name='reports' outcome='current' "
                                "patch=False to='201001.0'\n");
  }
}

// Repeating records, as a program's data is, so that a small change makes a small patch.
std::string Records(size_t bytes, int edition) {
  std::string text;
  for (uint64_t i = 0; text.size() < bytes; ++i)
    text += "record " + std::to_string(i) + " code=" + std::to_string(i * 7919 % 100003) +
            (i % 5000 == 17 ? " edition " + std::to_string(edition) : "") + "\n";
  text.resize(bytes);
  return text;
}

// With the vendor's key: the manifest's signing time, a module made from a patch, told with
// the patch's bytes, and one staged beside the running program that holds it.
TEST_F(RunReportTest, ASignedRunReportsTheSigningTimeAPatchAndAStagedModule) {
  TempDir keys, site;
  MakeMinisignKeyPair(keys.Path("key.pub"), keys.Path("key.key"));
  const std::string old_release = site.Path("old"), release = site.Path("linux");
  fs::create_directory(old_release);
  fs::create_directory(release);
  server_.ServeFolder(kBase, release);
  server_.SetFile(std::string(kBase) + "libmysqlclient.so", "client library\n");  // the release's
  const auto sign = [&](const std::string& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"sign", "--key", keys.Path("key.key")});
    arguments.push_back(folder);
    const ProgramResult signed_ = Publish(arguments);
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  };
  FillRelease(old_release, {{"app", "1", Records(1 << 20, 1)}, {"tool", "1", "tool 1"}});
  sign(old_release, {});
  for (const fs::directory_entry& entry : fs::directory_iterator(old_release))
    fs::copy_file(entry.path(), release + "/" + entry.path().filename().string());
  AppFolder app;
  const std::map<std::string, std::string> with_key = {
      {"ZEMBRANT_PUBLIC_KEY", PublicKeyLine(keys.Path("key.pub"))}};
  Process first = Start(app, {"-x", "1"}, with_key);
  ASSERT_EQ(first.WaitExit(seconds(60)), 0) << first.Stderr();
  for (const fs::directory_entry& entry : fs::directory_iterator(release)) fs::remove(entry.path());

  const std::string tool = "tool 2, a little longer";
  FillRelease(release, {{"app", "2", Records(1 << 20, 2)}, {"tool", "2", tool}});
  sign(release, {"--previous", old_release});
  std::string patch;
  for (const fs::directory_entry& entry : fs::directory_iterator(release))
    if (entry.path().extension() == ".zpatch" &&
        entry.path().filename().string().starts_with("app."))
      patch = entry.path().string();
  ASSERT_NE(patch, "");
  // The signing time, as the signature's trusted comment gives it.
  const std::string signature = ReadFile(release + "/version_zmb.ini.minisig");
  const size_t stamp = signature.find("timestamp:");
  ASSERT_NE(stamp, std::string::npos) << signature;
  const time_t signed_at = std::stoll(signature.substr(stamp + 10));
  char iso[32];
  tm utc{};
  std::strftime(iso, sizeof iso, "'%Y-%m-%dT%H:%M:%SZ'", gmtime_r(&signed_at, &utc));

  const RunningProgram running(app / "tool");
  ASSERT_TRUE(running.Running());
  Process second = Start(app, {"-x", "1"}, with_key);
  ASSERT_EQ(second.WaitExit(seconds(60)), 2) << second.Stderr();
  EXPECT_EQ(ReadReport(),
            Head("2", "None", iso) + "bytes=" + std::to_string(fs::file_size(patch)) +
                " from='1' name='app' outcome='updated' patch=True " + Served() +
                "to='2'\nbytes=" + std::to_string(tool.size()) +
                " from='1' name='tool' outcome='staged' patch=False reason='the file is in use "
                "by a running program' " +
                Served() + "to='2'\n");
}

}  // namespace
}  // namespace zb::test
