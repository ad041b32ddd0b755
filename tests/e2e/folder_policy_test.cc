// The folder's policy.ini (holds, a version prefix) and --revert, with the real installer in a
// temporary application folder against a loopback server: files on disk, uupdate.ini,
// policy.ini, the lines on standard output and error, exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Drives the installer as a child process and compares what it leaves behind, byte for byte, with
// expected texts. A test first fills the loopback server and the application folder, writes
// policy.ini if the case needs one, then runs the installer to its end and reads status, both
// outputs and the files. Later steps of a test build on the folder an earlier run left, so their
// order matters: a revert, for instance, needs an update before it that replaced a file. What the
// server offers can be changed between two runs by serving a name again. One test keeps the
// installer running on a virtual display instead, and the last one signs its releases with a key
// pair of its own.
constexpr char kBase[] = "/download/linux/";
// The two scripts differ in their text, so that the bytes of the file in the folder tell which
// release is installed, independently of what uupdate.ini records.
constexpr char kOldReports[] = "#!/bin/sh\necho reports 201020.0\n";
constexpr char kNewReports[] = "#!/bin/sh\necho reports 201106.0\n";
constexpr char kManifest[] =
    "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201106.0\n";

// An empty status compares unequal to every number, so a run that gave no exit status fails the
// EXPECT_EQ on it rather than passing as 0.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // Keyed by bare file name and sorted, so two snapshots compare equal whatever order the
  // directory lists its entries in. Permissions are not part of it: a changed mode alone goes
  // unnoticed here, which is why IsExecutable is separate. The iterator does not descend into
  // subfolders.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    files[entry.path().filename()] = ReadFile(entry.path());
  return files;
}

bool IsExecutable(const fs::path& file) {
  struct stat st;
  // The mode is read after stat has succeeded, since st is uninitialized otherwise; a missing file
  // therefore counts as not executable. The bit tested is the owner's.
  return stat(file.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// A folder on reports 201020.0 (recorded, with the client library), and a server that offers
// Zembrant 201105.2 and reports 201106.0.
class FolderPolicyTest : public testing::Test {
 protected:
  FolderPolicyTest() {
    // This is the version offered for the installer itself. With 201031.0 the expected outputs
    // hold no line about the installer; a test that serves 209999.0 here gets one. Raising this
    // value could thus add a line to the exact outputs compared throughout.
    Serve("version_zmb.html", "201031.0\n");
    Serve("libmysqlclient.so", "client library");
    Serve("Zembrant", "#!/bin/sh\necho Zembrant\n");
    Serve("reports", kNewReports);
    Serve("version_zmb.ini", kManifest);
    Prepare(app_);
  }
  // Serving a name a second time is how a test publishes a new release or a new manifest between
  // two runs.
  void Serve(const std::string& name, const std::string& bytes) {
    server_.SetFile(kBase + name, bytes);
  }
  // Static and given its folder, so that a table test can prepare a fresh folder for each row
  // rather than share app_.
  static void Prepare(const AppFolder& app) {
    app.Write("libmysqlclient.so", "client library");
    // The mode matters: without the execute bit, --check would report "not executable ->
    // executable" as a change of its own.
    app.Write("reports", kOldReports, 0755);
    // Zembrant has neither a file nor a record here, so the first run tells it as "installed"
    // while reports is "updated".
    app.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
  }
  // The installer in app with arguments, silent by default; with at, its clock starts at that
  // moment (unix seconds, libfaketime).
  Ran InstallerIn(const AppFolder& app, std::vector<std::string> arguments = {"-x", "1"},
                  std::optional<int64_t> at = std::nullopt,
                  std::map<std::string, std::string> env = {}) {
    // insert leaves keys that are already there, so a caller's env wins over these two defaults.
    // The empty DISPLAY keeps the run off any screen.
    env.insert({{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server_.Url()}});
    fs::path program = app.Installer();
    if (at) {
      // The real program becomes an argument of faketime, so its path has to go into the list
      // before program is overwritten below. For kFebruaryFirst - 2 the command reads: faketime -f
      // "@2027-01-31 23:59:58" <installer> -x 1. The "@" sets a starting moment from which the
      // clock runs on, rather than a frozen time.
      arguments.insert(arguments.begin(),
                       {"-f", "@" + UtcText(*at, "%Y-%m-%d %H:%M:%S"), program.string()});
      // The text was written in UTC and faketime reads it in the local zone, so the zone is
      // pinned; otherwise the moment would shift by the machine's offset and the rows around
      // midnight would fail.
      env["TZ"] = "UTC";
      program = "/usr/bin/faketime";
    }
    Process installer(program, arguments, fs::temp_directory_path(), env);
    // The outputs are read after the wait, so that they are those of the whole run.
    const std::optional<int> status = installer.WaitExit(seconds(60));
    return {status, installer.Stdout(), installer.Stderr()};
  }
  Ran Installer(std::vector<std::string> arguments = {"-x", "1"}) {
    return InstallerIn(app_, std::move(arguments));
  }

  // Both members exist before the constructor body fills them, and app_ goes before server_.
  // Googletest builds a new fixture for each test, so neither files nor recorded requests carry
  // over from one test to the next.
  TestHttpServer server_;
  AppFolder app_;
};

// 2027-02-01 00:00:00 UTC.
constexpr int64_t kFebruaryFirst = 1801440000;

// Each row is one silent run in its own folder. It checks four things that must agree: the lines
// told, the module files, the versions recorded, and a policy.ini left as it was.
TEST_F(FolderPolicyTest, EveryKeyKeepsOffWhatItSaysAndTellsIt) {
  const std::string installed = "Zembrant: installed 201105.2\n";
  const std::string updated = "reports: updated to 201106.0\n";
  const std::string held_reports = "reports: held by policy.ini (201106.0 offered)\n";
  struct Row {
    const char* name;
    std::string policy;  // empty: no policy.ini
    // Empty means the real clock; a value starts the run at that moment.
    std::optional<int64_t> at;
    std::string out;
    bool reports_held;
    // Zembrant is not in the prepared folder, so held means here that it stays absent, not that an
    // old file stays.
    bool zembrant_held;
  };
  // The prefix is compared with the start of the version: 201105 lets 201105.2 through and keeps
  // 201106.0 off, while 2011 lets both through. Held lines come in the manifest's order, not the
  // policy's: "reports , Zembrant" still tells Zembrant first. The clock rows stand on both sides
  // of midnight, 23:59:58 on January 31 and 00:00:01 on February 1; the first leaves two seconds
  // because the faked clock goes on while the installer starts.
  const Row rows[] = {
      {"no policy", "", {}, installed + updated, false, false},
      {"a held module", "[POLICY]\nhold=reports\n", {}, installed + held_reports, true, false},
      {"every module held, a missing one stays missing",
       "[POLICY]\nhold=*\n",
       {},
       "Zembrant: held by policy.ini (201105.2 offered)\n" + held_reports,
       true,
       true},
      {"a hold until a day long past",
       "[POLICY]\nhold=reports\nhold_until=2000-01-01\n",
       {},
       installed + updated,
       false,
       false},
      {"a hold until a day far away",
       "[POLICY]\nhold = reports , Zembrant\nhold_until=2999-01-01\n",
       {},
       "Zembrant: held by policy.ini (201105.2 offered)\n" + held_reports,
       true,
       true},
      {"the last second before hold_until", "[POLICY]\nhold=reports\nhold_until=2027-02-01\n",
       kFebruaryFirst - 2, installed + held_reports, true, false},
      {"the day of hold_until", "[POLICY]\nhold=reports\nhold_until=2027-02-01\n",
       kFebruaryFirst + 1, installed + updated, false, false},
      {"a prefix that filters one version",
       "; the admin's\n[POLICY]\nversion_prefix=201105\n",
       {},
       installed + held_reports,
       true,
       false},
      {"a prefix both versions have",
       "[POLICY]\nversion_prefix=2011\n",
       {},
       installed + updated,
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder per row, so that no update or policy of the row before can decide this one.
    AppFolder app;
    Prepare(app);
    // With an empty text the file is not written at all, which tests a missing policy.ini rather
    // than an empty one.
    if (!row.policy.empty()) app.Write("policy.ini", row.policy);
    const Ran run = InstallerIn(app, {"-x", "1"}, row.at);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(app.Read("reports"), row.reports_held ? kOldReports : kNewReports);
    EXPECT_EQ(app.Exists("Zembrant"), !row.zembrant_held);
    const std::string versions = app.Read("uupdate.ini");
    // The record has to follow the file: a held module keeps 201020.0 here, otherwise a later run
    // would take the old file for the new release.
    EXPECT_NE(versions.find(row.reports_held ? "reports=201020.0\n" : "reports=201106.0\n"),
              std::string::npos)
        << versions;
    if (!row.policy.empty()) {
      EXPECT_EQ(app.Read("policy.ini"), row.policy);
    }
  }
}

// A hold keeps a release off, not the module's use: one that lost its execute permission gets
// it back, as a current module does, and --check tells that change beside the hold.
TEST_F(FolderPolicyTest, AHeldModuleThatLostItsExecutePermissionGetsItBack) {
  app_.Write("policy.ini", "[POLICY]\nhold=reports\n");
  fs::permissions(app_ / "reports", fs::perms(0644));
  const std::string held = "reports: held by policy.ini (201106.0 offered)\n";
  Ran run = Installer({"--check"});
  // 100 says that a run would change something, here both the missing Zembrant and the lost
  // permission. The hold line by itself does not count, as the last --check below shows with
  // status 0.
  EXPECT_EQ(run.status, 100) << run.err;
  EXPECT_EQ(run.out, "Zembrant: none -> 201105.2\nreports: not executable -> executable\n" + held);
  run = Installer();
  EXPECT_EQ(run.status, 0) << run.err;
  // The run mends the permission without a line of its own, and the bytes and the record stay
  // those of 201020.0.
  EXPECT_EQ(run.out, "Zembrant: installed 201105.2\n" + held);
  EXPECT_TRUE(IsExecutable(app_ / "reports"));
  EXPECT_EQ(app_.Read("reports"), kOldReports);
  EXPECT_NE(app_.Read("uupdate.ini").find("reports=201020.0\n"), std::string::npos);
  run = Installer({"--check"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, held);
}

// For each malformed text a silent run, a check and a revert must all end with status 1 and the
// same single line on standard error, before any file or request.
TEST_F(FolderPolicyTest, AMalformedPolicyStopsEveryRunAtStartNamingItsLine) {
  struct Row {
    std::string policy;
    std::string line;
  };
  const Row rows[] = {
      {"[POLICY]\nhold=reports,,Zembrant\n",
       "policy.ini:2: hold=\"reports,,Zembrant\" lists an empty module name"},
      {"[POLICY]\nhold=*,reports\n",
       "policy.ini:2: hold=\"*,reports\": \"*\" holds every module and stands alone"},
      {"[POLICY]\nhold_until=2027-02-30\n",
       "policy.ini:2: hold_until=\"2027-02-30\" is no date: write the day as YYYY-MM-DD "
       "(2027-02-01)"},
      {"[POLICY]\nhold_until=soon\n",
       "policy.ini:2: hold_until=\"soon\" is no date: write the day as YYYY-MM-DD (2027-02-01)"},
      {"[POLICY]\nversion_prefix=v2011\n",
       "policy.ini:2: version_prefix=\"v2011\" can start no version: versions are digits with "
       "one \".\" (201106.0)"},
      {"[POLICY]\nholds=reports\n",
       "policy.ini:2: \"holds\" is no setting of [POLICY]: it takes hold, hold_until and "
       "version_prefix"},
      {"[POLICY]\nhold=reports\nhold=Zembrant\n",
       "policy.ini:3: hold is given twice (first on line 2)"},
      {"[POLICY]\nhold=reports\n\n[POLICY]\n",
       "policy.ini:4: a second [POLICY] (the first is on line 1)"},
      {"[HOLDS]\nhold=reports\n",
       "policy.ini:1: [HOLDS] is no section of policy.ini: it has "
       "[POLICY] alone"},
      {"hold=reports\n[POLICY]\n", "policy.ini:1: \"hold=reports\" comes before [POLICY]"},
      {"[POLICY]\n# held for the audit\n",
       "policy.ini:2: \"# held for the audit\" is no INI line: write [POLICY], key=value, or a "
       "comment that starts with \";\""},
  };
  // The lock file is there already, so that a run that touches nothing leaves the folder as it
  // was, byte for byte.
  app_.Write("Zembrant_installer.lock", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.policy);
    app_.Write("policy.ini", row.policy);
    // Taken after policy.ini is written, so the comparison also shows that the faulty file itself
    // is left alone. The rows can share one folder because no run changes it.
    const auto before = Snapshot(app_.Path());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "1"}, {"--check"}, {"--revert", "reports"}}) {
      SCOPED_TRACE(arguments[0]);
      const Ran run = Installer(arguments);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, row.line + "\n");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(Snapshot(app_.Path()), before);
    }
  }
  // Not even the check for a newer installer went out.
  EXPECT_EQ(server_.RequestedPaths(), std::vector<std::string>{});
}

// Adds a virtual display to the same folder and server, for the case where the installer shows its
// error in a window.
class InteractivePolicyTest : public FolderPolicyTest {
 protected:
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the display still shows the failed state
    // when the picture is taken.
    if (HasFailure()) display_.Screenshot(ScreenshotFile("malformed_policy"));
  }
  VirtualDisplay display_;
};

TEST_F(InteractivePolicyTest, AMalformedPolicyIsShownInTheErrorDialogAndNothingIsInstalled) {
  app_.Write("Zembrant_installer.lock", "");
  app_.Write("policy.ini", "[POLICY]\nhold=reports,\n");
  const auto before = Snapshot(app_.Path());
  // Started directly and not through InstallerIn, which would wait for the exit: here the dialog
  // has to be read and answered while the installer runs.
  Process installer(app_.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", server_.Url()}});
  const std::string dialog = display_.WaitForWindow("^Installing$");
  // ASSERT, since the steps below need the window's name and mean nothing without it.
  ASSERT_FALSE(dialog.empty()) << "no message";
  // The dialog carries the same message as standard error does in a silent run, closed with a full
  // stop and followed by what it means for the folder.
  EXPECT_EQ(display_.MessageText(dialog),
            "policy.ini:2: hold=\"reports,\" lists an empty module name.\n"
            "Nothing was installed or updated.");
  display_.Key(dialog, "Return");
  ASSERT_TRUE(Eventually([&] { return display_.VisibleWindows("^Installing$").empty(); }));
  // The window stays, with what is in the folder, and no question comes.
  EXPECT_FALSE(display_.VisibleWindows("^Zembrant_installer$").empty());
  // Shows that no second dialog follows, by waiting for one: a passing test spends the full 1500
  // ms here.
  EXPECT_TRUE(display_.WaitForWindow("^Installing$", std::chrono::milliseconds(1500)).empty());
  EXPECT_EQ(server_.RequestedPaths(), std::vector<std::string>{});
  EXPECT_EQ(Snapshot(app_.Path()), before);
}

TEST_F(FolderPolicyTest, CheckTellsHeldModulesAndTheInstallerAsNoUpdate) {
  app_.Write("policy.ini", "[POLICY]\nhold=reports\n");
  Ran check = Installer({"--check"});
  EXPECT_EQ(check.status, 100) << check.err;
  EXPECT_EQ(check.out,
            "Zembrant: none -> 201105.2\nreports: held by policy.ini (201106.0 offered)\n");

  // Held, the installer is not even fetched: a newer one offered counts for nothing.
  Serve("version_zmb.html", "209999.0\n");
  app_.Write("policy.ini", "[POLICY]\nhold=*\n");
  const std::string held =
      "Zembrant_installer: held by policy.ini (209999.0 offered)\n"
      "Zembrant: held by policy.ini (201105.2 offered)\n"
      "reports: held by policy.ini (201106.0 offered)\n";
  // The installer's own line comes first, then the modules in the manifest's order. With
  // everything held there is nothing to do, so the status is 0 although three newer versions are
  // offered.
  check = Installer({"--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, held);
  const Ran run = Installer();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, held);
  EXPECT_EQ(run.err, "");
  // The line told must come from the version file alone; no request for the installer's binary may
  // show up, nor its "_upd" file in the folder.
  EXPECT_EQ(server_.RequestsFor(std::string(kBase) + "Zembrant_installer").size(), 0u);
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  EXPECT_FALSE(app_.Exists("Zembrant"));
}

TEST_F(FolderPolicyTest, OnTheBetaChannelAPrefixTakesTheHighestVersionItAllows) {
  // The beta manifest lists reports alone, at 201201.0. The prefix 2011 rules that version out, so
  // the run is expected to fall back to 201106.0 from the other manifest, where Zembrant 201105.2
  // comes from as well.
  Serve("version_zmb.beta.ini", "[VERSION]\nmoduls=reports\nreports=201201.0\n");
  app_.Write("policy.ini", "[POLICY]\nversion_prefix=2011\n");
  const std::map<std::string, std::string> beta = {{"ZEMBRANT_CHANNEL", "beta"}};
  Ran run = InstallerIn(app_, {"-x", "1"}, std::nullopt, beta);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Zembrant: installed 201105.2\nreports: updated to 201106.0\n");
  // Current as far as the prefix allows: the beta version it keeps off is told.
  const std::string held = "reports: held by policy.ini (201201.0 offered)\n";
  run = InstallerIn(app_, {"--check"}, std::nullopt, beta);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, held);
  run = InstallerIn(app_, {"-x", "1"}, std::nullopt, beta);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, held);
  // The record stays at the version that was installed, not at the beta one that was offered and
  // kept off.
  EXPECT_NE(app_.Read("uupdate.ini").find("reports=201106.0\n"), std::string::npos);
}

TEST_F(FolderPolicyTest, ARevertPutsTheReplacedFileBackAndTheNextRunLeavesItAlone) {
  // Mixed line ends on purpose: the revert may add its hold line, which goes directly under
  // [POLICY] and ends in a plain "\n", but the "\r\n" of the other lines and the comment must come
  // through unchanged.
  const std::string policy = "; kept by the admin\n[POLICY]\r\nversion_prefix=2011\r\n";
  app_.Write("policy.ini", policy);
  Ran run = Installer();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(app_.Read("reports"), kNewReports);

  run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: reverted to 201020.0\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(app_.Read("reports"), kOldReports);
  EXPECT_TRUE(IsExecutable(app_ / "reports"));
  // Matched as one piece, so the order is checked too: reports keeps its place at the top of the
  // section, and Zembrant follows, added by the update.
  EXPECT_NE(app_.Read("uupdate.ini").find("[VERSION]\nreports=201020.0\nZembrant=201105.2\n"),
            std::string::npos)
      << app_.Read("uupdate.ini");
  // Held in policy.ini, every other line as it was.
  EXPECT_EQ(app_.Read("policy.ini"),
            "; kept by the admin\n[POLICY]\r\nhold=reports\nversion_prefix=2011\r\n");
  // The kept copy is used up by the revert, and no half-done file under the "-new" name is left
  // beside it.
  EXPECT_FALSE(app_.Exists("reports.zb-previous"));
  EXPECT_FALSE(app_.Exists("reports.zb-previous-new"));

  // The first update has already fetched reports, so the count is compared with what it was before
  // the run rather than with 0. A held module must not be downloaded again.
  const size_t fetched = server_.RequestsFor(std::string(kBase) + "reports").size();
  run = Installer();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: held by policy.ini (201106.0 offered)\n");
  EXPECT_EQ(app_.Read("reports"), kOldReports);
  EXPECT_EQ(server_.RequestsFor(std::string(kBase) + "reports").size(), fetched);
  run = Installer({"--check"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: held by policy.ini (201106.0 offered)\n");

  // Nothing is kept any more.
  run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "reports: no previous version kept; nothing reverted\n");
  EXPECT_EQ(app_.Read("reports"), kOldReports);
}

TEST_F(FolderPolicyTest, WithoutAKeptCopyNothingIsRevertedAndNothingHeld) {
  const auto before = Snapshot(app_.Path());
  // Both spellings of the option are tried, the name as an argument of its own and after "=". The
  // number of arguments, 2 or 1, then tells which module the message has to name.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--revert", "reports"}, {"--revert=Zembrant"}}) {
    const Ran run = Installer(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string module = arguments.size() == 2 ? "reports" : "Zembrant";
    EXPECT_EQ(run.err, module + ": no previous version kept; nothing reverted\n");
  }
  Ran run = Installer({"--revert", "all"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "no module has a previous version kept; nothing reverted\n");
  run = Installer({"--revert"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Zembrant_installer: --revert needs the name of a module, or all\n");
  // The lock file appears with the first run and is set aside. Everything else must match the
  // snapshot from before, which also shows that a failed revert writes no policy.ini and so holds
  // nothing.
  auto after = Snapshot(app_.Path());
  after.erase("Zembrant_installer.lock");
  EXPECT_EQ(after, before);
}

TEST_F(FolderPolicyTest, AModuleThatARunningProgramHoldsIsNotReverted) {
  // The update is what replaces reports and so leaves a copy to go back to; without it the revert
  // would fail for lack of one.
  ASSERT_EQ(Installer().status, 0);
  {
    // The block bounds the life of the running program: it is over at the closing brace, and the
    // same revert then succeeds. That also shows that the refused one left the kept copy in place.
    RunningProgram running(app_ / "reports");
    ASSERT_TRUE(running.Running());
    const auto before = Snapshot(app_.Path());
    const Ran run = Installer({"--revert", "reports"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "reports: not reverted: the file is in use by a running program; close it, then "
              "revert again\n");
    EXPECT_EQ(Snapshot(app_.Path()), before);
  }
  const Ran run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: reverted to 201020.0\n");
  EXPECT_EQ(app_.Read("reports"), kOldReports);
}

// A user other than the folder's owner (the tests run as root; setpriv makes them nobody): in
// a folder it may not write, --revert says who updates the folder, as a run does; in one it
// may write, a module file it may not replace is told without advice to close a program.
TEST_F(FolderPolicyTest, AnotherUsersRevertTellsWhyItCannotRevertAndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs the tests to run as root";
  ASSERT_EQ(Installer().status, 0);
  // Makes sure there is something to revert, so that the refusals below come from the missing
  // rights and not from a missing copy.
  ASSERT_TRUE(app_.Exists("reports.zb-previous"));
  struct Row {
    fs::perms folder;
    std::string told;
  };
  // The rows differ in the folder's mode alone. With 0755 the other user cannot write the folder
  // at all, and the message names its owner; with 0777 it can, and the refusal concerns the module
  // file.
  for (const Row& row : {
           Row{fs::perms(0755), "This folder is updated by its owner, root, not by this user: " +
                                    app_.Path().string() + "/\n"},
           Row{fs::perms(0777),
               "reports: not reverted: the file cannot be replaced (Permission denied)\n"},
       }) {
    SCOPED_TRACE(row.told);
    fs::permissions(app_.Path(), row.folder);
    const auto before = Snapshot(app_.Path());
    // setpriv changes the user and group and then runs the installer. Clearing the supplementary
    // groups keeps nobody from retaining rights through root's groups.
    Process revert("/usr/bin/setpriv",
                   {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    app_.Installer().string(), "--revert", "reports"},
                   fs::temp_directory_path(), {{"DISPLAY", ""}, {"ZEMBRANT_REPORT", ""}});
    EXPECT_EQ(revert.WaitExit(seconds(20)), 1);
    EXPECT_EQ(revert.Stdout(), "");
    EXPECT_EQ(revert.Stderr(), row.told);
    EXPECT_EQ(Snapshot(app_.Path()), before);
  }
}

TEST_F(FolderPolicyTest, ARevertUnderAHoldUntilThatHasPassedSaysTheHoldIsNotInForce) {
  // hold_until without a hold keeps nothing off, so the update that follows goes through.
  app_.Write("policy.ini", "[POLICY]\nhold_until=2000-01-01\n");
  ASSERT_EQ(Installer().status, 0);
  Ran run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: reverted to 201020.0\n");
  // The revert itself succeeds with status 0; the warning goes to standard error, apart from the
  // result line on standard output.
  EXPECT_EQ(run.err,
            "policy.ini: hold_until has passed, so its holds are not in force: the next run "
            "installs the newer release again unless that line goes\n");
  EXPECT_EQ(app_.Read("policy.ini"), "[POLICY]\nhold=reports\nhold_until=2000-01-01\n");
  // Bears the warning out: the hold line was written, but with its day in the past the next run
  // installs 201106.0 again.
  run = Installer();
  EXPECT_EQ(run.out, "reports: updated to 201106.0\n");
}

TEST_F(FolderPolicyTest, ARevertUnderAHoldUntilOfAComingDaySaysWhenTheHoldEnds) {
  // Although the day is still to come, no module is named yet, so the update below is not held.
  // The hold starts with the line the revert adds.
  app_.Write("policy.ini", "[POLICY]\nhold_until=2999-01-01\n");
  ASSERT_EQ(Installer().status, 0);
  const Ran run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: reverted to 201020.0\n");
  EXPECT_EQ(run.err,
            "policy.ini: hold_until ends its holds when 2999-01-01 begins: from then on runs "
            "install the newer release again unless that line goes\n");
  EXPECT_EQ(app_.Read("policy.ini"), "[POLICY]\nhold=reports\nhold_until=2999-01-01\n");
  EXPECT_EQ(Installer().out, "reports: held by policy.ini (201106.0 offered)\n");
}

TEST_F(FolderPolicyTest, RevertAllPutsBackEveryKeptCopy) {
  // Zembrant needs an older file and record of its own here: a first installation replaces nothing
  // and would leave no copy for "all" to put back.
  app_.Write("Zembrant", "#!/bin/sh\necho Zembrant 201020.0\n", 0755);
  app_.Write("uupdate.ini", "[VERSION]\nZembrant=201020.0\nreports=201020.0\n");
  Ran run = Installer();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Zembrant: updated to 201105.2\nreports: updated to 201106.0\n");

  run = Installer({"--revert", "all"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Zembrant: reverted to 201020.0\nreports: reverted to 201020.0\n");
  EXPECT_EQ(app_.Read("Zembrant"), "#!/bin/sh\necho Zembrant 201020.0\n");
  EXPECT_EQ(app_.Read("reports"), kOldReports);
  // Both modules end up in one hold line, separated by a comma; a second hold line would make the
  // file malformed for the next run.
  EXPECT_EQ(app_.Read("policy.ini"), "[POLICY]\nhold=Zembrant,reports\n");
  run = Installer();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Zembrant: held by policy.ini (201105.2 offered)\n"
            "reports: held by policy.ini (201106.0 offered)\n");
}

TEST_F(FolderPolicyTest, TheKeptCopyIsTheLastReplacedFileAndGoesWithItsModule) {
  ASSERT_EQ(Installer().status, 0);
  EXPECT_EQ(app_.Read("reports.zb-previous"), kOldReports);
  const std::string newest = "#!/bin/sh\necho reports 201201.0\n";
  Serve("reports", newest);
  Serve("version_zmb.ini",
        "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201201.0\n");
  Ran run = Installer();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: updated to 201201.0\n");
  // One copy is kept per module: 201106.0 has taken the place of 201020.0, so a revert goes back
  // to the former and the oldest release is gone.
  EXPECT_EQ(app_.Read("reports.zb-previous"), kNewReports);

  // A revert then goes back one release, to the version the file had.
  run = Installer({"--revert", "reports"});
  EXPECT_EQ(run.out, "reports: reverted to 201106.0\n");
  EXPECT_EQ(app_.Read("reports"), kNewReports);

  // Without the hold the next update keeps that file again; a module no longer listed takes
  // its kept copy and its record with it.
  app_.Write("policy.ini", "");
  run = Installer();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reports: updated to 201201.0\n");
  EXPECT_EQ(app_.Read("reports.zb-previous"), kNewReports);
  // The manifest no longer lists reports, which is what makes the next run drop its kept copy.
  Serve("version_zmb.ini", "[VERSION]\nmoduls=Zembrant\nZembrant=201105.2\n");
  run = Installer();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(app_.Exists("reports.zb-previous"));
  EXPECT_EQ(app_.Read("uupdate.ini").find(" 201106.0\n"), std::string::npos)
      << app_.Read("uupdate.ini");
  EXPECT_EQ(app_.Read("kept_modules.ini"), "");
}

// With the vendor's key: a reverted module's record of its looks is dropped, and runs neither
// repair nor update it while it is held; --verify tells it as held, no difference.
TEST(SignedFolderPolicyTest, AHeldRevertedModuleStaysAsItIsAndVerifyTellsIt) {
  TempDir keys, site;
  MakeMinisignKeyPair(keys.Path("key.pub"), keys.Path("key.key"));
  const std::string release = site.Path("linux");
  fs::create_directory(release);
  TestHttpServer server;
  server.ServeFolder(kBase, release);
  // Files are put in place first and signed after, since the signature has to cover the bytes that
  // are served. ASSERT returns from the lambda alone, so after a failed signing the test goes on
  // to the next run.
  const auto publish = [&](const std::string& version, const std::string& bytes) {
    FillRelease(release, {{"reports", version, bytes}});
    const ProgramResult signed_ = Publish({"sign", "--key", keys.Path("key.key"), release});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  };
  AppFolder app;
  // Like InstallerIn, but with the public key of the pair made above, which this test needs for
  // the signed releases and for --verify.
  const auto run = [&](const std::vector<std::string>& arguments) {
    Process installer(app.Installer(), arguments, fs::temp_directory_path(),
                      {{"DISPLAY", ""},
                       {"ZEMBRANT_SERVER", server.Url()},
                       {"ZEMBRANT_PUBLIC_KEY", PublicKeyLine(keys.Path("key.pub"))}});
    const std::optional<int> status = installer.WaitExit(seconds(60));
    return Ran{status, installer.Stdout(), installer.Stderr()};
  };
  publish("1", kOldReports);
  ASSERT_EQ(run({"-x", "1"}).status, 0);
  publish("2", kNewReports);
  Ran ran = run({"-x", "1"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "reports: updated to 2\n");
  ran = run({"--revert", "reports"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "reports: reverted to 1\n");
  // The record of looks starts with the file's size. sizeof counts the closing NUL, so the text
  // searched for is "reports=32". The old script is 32 bytes long as well, so a record rewritten
  // for the restored file would be found too: the entry has to be gone.
  EXPECT_EQ(
      app.Read("installed_files.ini").find("reports=" + std::to_string(sizeof kNewReports - 1)),
      std::string::npos)
      << app.Read("installed_files.ini");

  const std::string held = "reports: held by policy.ini (2 offered)\n";
  ran = run({"-x", "1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, held);
  EXPECT_EQ(app.Read("reports"), kOldReports);
  ran = run({"--verify"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, held);
  // Without the hold, the signed release is installed again.
  app.Write("policy.ini", "[POLICY]\n");
  // The file is the same one that passed --verify a moment ago; the policy alone has changed. So
  // the hold is what turned a difference from the signed release into status 0.
  ran = run({"--verify"});
  EXPECT_EQ(ran.status, 100) << ran.err;
  EXPECT_EQ(ran.out, "reports: differs from the signed release\n");
  ran = run({"-x", "1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "reports: updated to 2\n");
  EXPECT_EQ(app.Read("reports"), kNewReports);
}

}  // namespace
}  // namespace zb::test
