// Rollouts, content names and the beta channel as the vendor makes them with the real
// zembrant-publish and minisign keys: the folders it signs, what check reports of them, and
// the real installer installing from such a folder over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr int64_t kDay = 86400;

std::string Sha256Sum(const std::string& file) {
  return RunProgram({"sha256sum", file}).output.substr(0, 64);
}

// The content name sign gives bytes of module.
std::string ContentName(const std::string& module, const std::string& file) {
  return module + "." + Sha256Sum(file).substr(0, 16);
}

// The lines of a section of an INI text, without its header; empty lines left out.
std::vector<std::string> Section(const std::string& ini, const std::string& name) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : Lines(ini)) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + name + "]";
    } else if (inside && !line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
  }
  return files;
}

// The lines of a check's report but its warnings about the development build of the installer.
std::vector<std::string> Problems(const std::string& report) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(report)) {
    if (line.find("/Zembrant_installer: warning: ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Two releases, the previous one and the new one (whose folder is served), signed by one key.
class RolloutTest : public testing::Test {
 public:
  RolloutTest() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    fs::create_directory(Old());
    fs::create_directory(New());
    server_.ServeFolder(kBase, New());
    FillRelease(Old(), {{"Zembrant", "1", "the application 1\n"},
                        {"reports", "1", "the reports module 1\n"},
                        {"same", "1", "unchanged\n"}});
    EXPECT_EQ(Sign(Old()).status, 0);
    FillNew();
  }

  std::string Old(const std::string& name = "") const { return site_.Path("old") + Sub(name); }
  std::string New(const std::string& name = "") const { return site_.Path("linux") + Sub(name); }
  static std::string Sub(const std::string& name) { return name.empty() ? "" : "/" + name; }
  std::string PublicLine() const { return PublicKeyLine(keys_.Path("key.pub")); }

  ProgramResult Sign(const std::string& folder, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"sign", "--key", keys_.Path("key.key")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder);
    return Publish(arguments);
  }
  ProgramResult Check(const std::string& folder) {
    return Publish({"check", "--public-key", PublicLine(), folder});
  }
  // Signs the new folder as a rollout from the old one that started at start.
  void SignRollout(int64_t start, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--previous", Old(), "--rollout", "1d", "--rollout-start",
                                     std::to_string(start)});
    const ProgramResult signed_ = Sign(New(), options);
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }

  // The new release's modules, as the folder is made.
  void FillNew() {
    FillRelease(New(), {{"Zembrant", "2", "the application 2\n"},
                        {"reports", "2", "the reports module 2\n"},
                        {"same", "1", "unchanged\n"}});
  }
  // Installs the previous release into app, served for the time from the new folder, which is
  // then filled again as it was made (unsigned).
  void InstallOld(const AppFolder& app) {
    for (const auto& [name, bytes] : Snapshot(Old())) WriteFile(New(name), bytes);
    ASSERT_EQ(RunInstaller(app), 0) << stderr_;
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
    FillNew();
  }
  // Signs version_zmb.ini (or another manifest) of the new folder again with minisign itself,
  // at signed_at, after it was edited.
  void MinisignManifest(const std::string& file, int64_t signed_at,
                        const std::string& key_name = "key") {
    const ProgramResult signed_ =
        RunProgram({"minisign", "-S", "-s", keys_.Path(key_name + ".key"), "-m", New(file), "-t",
                    "timestamp:" + std::to_string(signed_at) + "\tfile:" + file});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }
  // The installer's --check in app, with the key (env as RunInstaller's); its exit status.
  std::optional<int> CheckFolder(const AppFolder& app,
                                 std::map<std::string, std::string> env = {}) {
    return RunInstaller(app, std::move(env), {"--check"});
  }

  // The installer in app, silent, with the key (env adds to that or overrides it); its exit
  // status. By default the folder is of the last rollout group, which a rollout reaches last:
  // until then it takes what installers that know no rollout take.
  std::optional<int> RunInstaller(const AppFolder& app, std::map<std::string, std::string> env = {},
                                  std::vector<std::string> arguments = {"-x", "1"}) {
    env.insert({{"DISPLAY", ""},
                {"ZEMBRANT_SERVER", server_.Url()},
                {"ZEMBRANT_PUBLIC_KEY", PublicLine()},
                {"ZEMBRANT_ROLLOUT", "late"}});
    Process installer(app.Installer(), arguments, fs::temp_directory_path(), env);
    std::optional<int> status = installer.WaitExit(seconds(60));
    stdout_ = installer.Stdout();
    stderr_ = installer.Stderr();
    return status;
  }

  TempDir keys_, site_;
  TestHttpServer server_;
  std::string stdout_, stderr_;
};

TEST_F(RolloutTest, ARolloutKeepsThePreviousReleaseWhereItsTurnHasNotCome) {
  // An application folder on the previous release, before the new one is served.
  AppFolder on_old;
  const std::map<std::string, std::string> old_files = Snapshot(Old());
  for (const auto& [name, bytes] : old_files) WriteFile(New(name), bytes);
  ASSERT_EQ(RunInstaller(on_old), 0) << stderr_;
  for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
  FillRelease(New(), {{"Zembrant", "2", "the application 2\n"},
                      {"reports", "2", "the reports module 2\n"},
                      {"same", "1", "unchanged\n"}});
  const std::string new_reports = ContentName("reports", New("reports"));
  const std::string new_zembrant = ContentName("Zembrant", New("Zembrant"));

  const int64_t start = std::time(nullptr) - 2 * kDay - 3600;  // three groups reached
  SignRollout(start, {"--critical", "Zembrant"});

  const std::string manifest = ReadFile(New("version_zmb.ini"));
  const std::string old_reports = ContentName("reports", Old("reports"));
  const std::string same = ContentName("same", New("same"));
  // Older installers and groups not reached see the previous reports; the critical
  // Zembrant reaches everyone.
  EXPECT_EQ(Section(manifest, "VERSION"),
            (std::vector<std::string>{"moduls=Zembrant;reports;same", "Zembrant=2", "reports=1",
                                      "same=1"}));
  EXPECT_EQ(ReadFile(New("reports")), "the reports module 1\n");
  EXPECT_EQ(ReadFile(New(new_reports)), "the reports module 2\n");
  EXPECT_EQ(ReadFile(New(old_reports)), "the reports module 1\n");
  EXPECT_EQ(ReadFile(New(new_zembrant)), "the application 2\n");
  EXPECT_EQ(Section(manifest, "CONTENT"),
            (std::vector<std::string>{"Zembrant=" + new_zembrant, "reports=" + old_reports,
                                      "same=" + same}));
  EXPECT_EQ(Section(manifest, "ROLLOUT"),
            (std::vector<std::string>{"start=" + std::to_string(start), "interval=86400",
                                      "groups=7", "critical=Zembrant"}));
  EXPECT_EQ(Section(manifest, "ROLLOUT_VERSION"), std::vector<std::string>{"reports=2"});
  EXPECT_EQ(Section(manifest, "ROLLOUT_CONTENT"),
            std::vector<std::string>{"reports=" + new_reports});
  for (const std::string& name : {std::string("reports"), new_reports, old_reports}) {
    const std::string entry = name + "=" + Sha256Sum(New(name));
    EXPECT_NE(manifest.find("\n" + entry + "\n"), std::string::npos) << entry << "\n" << manifest;
  }
  const ProgramResult verified =
      RunProgram({"minisign", "-V", "-H", "-P", PublicLine(), "-m", New("version_zmb.ini")});
  EXPECT_EQ(verified.status, 0) << verified.errors;

  const ProgramResult checked = Check(New());
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(Problems(checked.errors), std::vector<std::string>{});
  std::vector<std::string> expected = {New() + ": rollout from " + UtcMinute(start) +
                                           ", one group every 1d; 3 of 7 groups " + "reached at *",
                                       "  reports: 2 rolls out (groups not reached: 1)"};
  for (int group = 0; group < 7; ++group) {
    expected.push_back("  group " + std::to_string(group + 1) + " of 7: from " +
                       UtcMinute(start + group * kDay) + (group < 3 ? ", reached" : ""));
  }
  expected.push_back("  critical (every group at once): Zembrant");
  expected.push_back(New() + ": ready to upload: 3 modules, installer version 201031.0, *");
  const std::vector<std::string> told = Lines(checked.output);
  ASSERT_EQ(told.size(), expected.size()) << checked.output;
  for (size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(Matches(expected[i], told[i])) << told[i];

  // The last group's turn has not come: a new folder gets the previous reports and the
  // critical Zembrant, all verified; a folder on the previous release takes only Zembrant.
  AppFolder fresh;
  ASSERT_EQ(RunInstaller(fresh), 0) << stderr_;
  EXPECT_EQ(fresh.Read("reports"), "the reports module 1\n");
  EXPECT_EQ(fresh.Read("Zembrant"), "the application 2\n");
  EXPECT_NE(fresh.Read("uupdate.ini").find("reports=1\n"), std::string::npos);
  ASSERT_EQ(RunInstaller(on_old), 0) << stderr_;
  EXPECT_EQ(stdout_, "Zembrant: updated to 2\n");
  EXPECT_EQ(on_old.Read("reports"), "the reports module 1\n");
}

TEST_F(RolloutTest, AHaltStopsFurtherGroupsAndSigningWithoutARolloutReleasesToEveryone) {
  const int64_t start = std::time(nullptr) - kDay - 3600;  // two groups reached
  SignRollout(start);
  const std::string rolled_out = ReadFile(New("version_zmb.ini"));
  const std::string new_reports = Section(rolled_out, "ROLLOUT_CONTENT").at(1).substr(8);
  // Both changed modules roll out, not critical ones.
  EXPECT_EQ(Section(rolled_out, "ROLLOUT_VERSION"),
            (std::vector<std::string>{"Zembrant=2", "reports=2"}));

  const int64_t before = std::time(nullptr);
  const ProgramResult halted = Sign(New(), {"--rollout-halt"});
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(halted.status, 0) << halted.errors;
  const std::string manifest = ReadFile(New("version_zmb.ini"));
  const std::vector<std::string> rollout = Section(manifest, "ROLLOUT");
  ASSERT_EQ(rollout.size(), 4u) << manifest;
  const int64_t halt = std::stoll(rollout.at(3).substr(7));
  EXPECT_EQ(rollout.at(3), "halted=" + std::to_string(halt));
  EXPECT_GE(halt, before);
  EXPECT_LE(halt, after);
  // Nothing else changes.
  const std::string with_halt = "groups=7\nhalted=" + std::to_string(halt) + "\n";
  std::string expected = rolled_out;
  expected.replace(expected.find("groups=7\n"), 9, with_halt);
  EXPECT_EQ(manifest, expected);
  EXPECT_NE(halted.output.find(New() + ": rollout halted at " + UtcMinute(halt) +
                               ": 2 of 7 groups reached, no further group takes it\n"),
            std::string::npos)
      << halted.output;

  const ProgramResult checked = Check(New());
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_NE(checked.output.find("; halted at " + UtcMinute(halt) + "; 2 of 7 groups reached at "),
            std::string::npos)
      << checked.output;
  EXPECT_NE(checked.output.find("  group 2 of 7: from " + UtcMinute(start + kDay) + ", reached\n" +
                                "  group 3 of 7: from " + UtcMinute(start + 2 * kDay) +
                                ", never (halted before)\n"),
            std::string::npos)
      << checked.output;

  // A second halt keeps the first one's time: a later one would let more groups in.
  ASSERT_EQ(Sign(New(), {"--rollout-halt"}).status, 0);
  EXPECT_EQ(Section(ReadFile(New("version_zmb.ini")), "ROLLOUT"), rollout);

  // Signed without --rollout: everyone, older installers too, takes the new release.
  const ProgramResult released = Sign(New());
  ASSERT_EQ(released.status, 0) << released.errors;
  EXPECT_NE(released.output.find(New() + ": reports 2 released to every group\n"),
            std::string::npos)
      << released.output;
  const std::string everyone = ReadFile(New("version_zmb.ini"));
  EXPECT_EQ(Section(everyone, "VERSION"),
            (std::vector<std::string>{"moduls=Zembrant;reports;same", "Zembrant=2", "reports=2",
                                      "same=1"}));
  EXPECT_EQ(Section(everyone, "CONTENT").at(1), "reports=" + new_reports);
  for (const std::string section : {"ROLLOUT", "ROLLOUT_VERSION", "ROLLOUT_CONTENT"}) {
    EXPECT_EQ(everyone.find("[" + section + "]"), std::string::npos) << everyone;
  }
  EXPECT_EQ(ReadFile(New("reports")), "the reports module 2\n");
  const ProgramResult clean = Check(New());
  EXPECT_EQ(clean.status, 0) << clean.errors;
  EXPECT_EQ(clean.output.find("rollout"), std::string::npos) << clean.output;
  AppFolder app;
  ASSERT_EQ(RunInstaller(app), 0) << stderr_;
  EXPECT_EQ(app.Read("reports"), "the reports module 2\n");
}

// A rollout's files are immutable, so a new release keeps those of the releases it names.
TEST_F(RolloutTest, AReleaseKeepsTheContentNamedFilesOfThePreviousRelease) {
  SignRollout(std::time(nullptr));
  const std::string rolled_out = ReadFile(New("version_zmb.ini"));
  std::vector<std::string> listed;
  for (const std::string section : {"CONTENT", "ROLLOUT_CONTENT"}) {
    for (const std::string& line : Section(rolled_out, section))
      listed.push_back(line.substr(line.find('=') + 1));
  }
  ASSERT_EQ(listed.size(), 5u) << rolled_out;

  const std::string next = site_.Path("next");
  fs::create_directory(next);
  FillRelease(next, {{"Zembrant", "3", "the application 3\n"}});
  const ProgramResult signed_ = Sign(next, {"--previous", New()});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  EXPECT_NE(signed_.output.find(next + ": 1 module also under content names (1 written, 5 kept "
                                       "from earlier releases)\n"),
            std::string::npos)
      << signed_.output;
  for (const std::string& name : listed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(next + "/" + name));
    EXPECT_TRUE(fs::equivalent(next + "/" + name, New(name)));  // linked: one file system
  }
  EXPECT_EQ(Check(next).status, 0);

  // A kept file that is not what its manifest signs stops the signing, changing nothing.
  const std::string again = site_.Path("again");
  fs::create_directory(again);
  FillRelease(again, {{"Zembrant", "4", "the application 4\n"}});
  const std::string damaged = Section(rolled_out, "CONTENT").at(1).substr(8);  // reports
  fs::remove(New(damaged));
  WriteFile(New(damaged), "damaged\n");
  const auto before = Snapshot(again);
  const ProgramResult refused = Sign(again, {"--previous", New()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "zembrant-publish: " + New(damaged) + " does not hold the bytes that " +
                                New("version_zmb.ini") + " signs for it\nNothing in " + again +
                                " was changed.\n");
  EXPECT_EQ(Snapshot(again), before);
}

TEST_F(RolloutTest, CheckReportsMissingChangedAndMalformedReleaseFiles) {
  SignRollout(std::time(nullptr));
  const std::string manifest = ReadFile(New("version_zmb.ini"));
  const std::string rolled_out = Section(manifest, "ROLLOUT_CONTENT").at(1).substr(8);  // reports
  const std::string old_reports = Section(manifest, "CONTENT").at(1).substr(8);
  const auto line_of = [&](const std::string& text) {
    const std::vector<std::string> lines = Lines(manifest);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == text) return std::to_string(i + 1);
    }
    ADD_FAILURE() << text;
    return std::string();
  };
  const struct {
    std::string name;
    std::function<void()> slip;
    std::vector<std::string> problems;  // "{}" stands for the folder
  } cases[] = {
      {"a rolled-out file not uploaded",
       [&] { fs::remove(New(rolled_out)); },
       {"{}/version_zmb.ini:" + line_of("reports=" + rolled_out) + ": the content-named file \"" +
        rolled_out + "\" of \"reports\" is listed, but the folder has no file of that name"}},
      {"a content-named file changed",
       [&] {
         fs::remove(New(old_reports));
         WriteFile(New(old_reports), "the reports module X\n");  // the size it was
       },
       {"{}/version_zmb.ini:" + line_of(old_reports + "=" + Sha256Sum(Old("reports"))) +
        ": the SHA-256 of \"" + old_reports + "\" is *, not \"*\" (changed after signing?)"}},
      {"a content-named file that is a symbolic link",
       [&] {
         fs::remove(New(old_reports));
         fs::create_symlink(New("reports"), New(old_reports));
       },
       {"{}/" + old_reports +
        ": a symbolic link: an upload copies the link and not the file, so "
        "installers would get 404 for it; copy the file in instead"}},
      {"a malformed rollout",
       [&] {
         std::string text = manifest;
         text.replace(text.find("interval=86400"), 14, "interval=0");
         WriteFile(New("version_zmb.ini"), text);
       },
       {"{}/version_zmb.ini:" + line_of("interval=86400") +
            ": [ROLLOUT] interval=\"0\" is no number of seconds from 1 to 31622400: installers "
            "stop at this manifest",
        "{}/version_zmb.ini.minisig: does not verify: *"}},
  };
  const auto before = Snapshot(New());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.slip();
    const ProgramResult checked = Check(New());
    EXPECT_EQ(checked.status, 1);
    std::vector<std::string> expected;
    for (const std::string& problem : c.problems) {
      std::string line = problem;
      line.replace(0, 2, New());
      expected.push_back(line);
    }
    expected.push_back(std::to_string(c.problems.size()) +
                       (c.problems.size() == 1 ? " problem in " : " problems in ") + New());
    const std::vector<std::string> reported = Problems(checked.errors);
    ASSERT_EQ(reported.size(), expected.size()) << checked.errors;
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(Matches(expected[i], reported[i])) << reported[i];
    // Back as signed for the next case.
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
    for (const auto& [name, bytes] : before) WriteFile(New(name), bytes);
  }
}

TEST_F(RolloutTest, ABetaChannelIsSignedUnderContentNamesBesideTheRelease) {
  ASSERT_EQ(Sign(New()).status, 0);
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  FillRelease(
      beta, {{"Zembrant", "3", "the application 3\n"}, {"reports", "3", "the reports module 3\n"}},
      /*whole_release=*/false);
  const std::string zembrant = ContentName("Zembrant", beta + "/Zembrant");
  const std::string reports = ContentName("reports", beta + "/reports");
  const std::string zembrant_sha = Sha256Sum(beta + "/Zembrant");
  const std::string reports_sha = Sha256Sum(beta + "/reports");

  // All or nothing: with a content name's place taken, the plain files and the manifest stay.
  fs::create_directory(beta + "/" + reports);
  const auto laid_out = Snapshot(beta);
  const ProgramResult refused = Sign(beta, {"--channel", "beta"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Lines(refused.errors).back(), "Nothing in " + beta + " was changed.");
  EXPECT_EQ(Snapshot(beta), laid_out);
  fs::remove(beta + "/" + reports);

  const ProgramResult signed_ = Sign(beta, {"--channel", "beta"});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{zembrant, reports, "version_zmb.beta.ini",
                                             "version_zmb.beta.ini.minisig"}));
  EXPECT_EQ(ReadFile(beta + "/" + reports), "the reports module 3\n");
  EXPECT_EQ(ReadFile(beta + "/version_zmb.beta.ini"),
            "[VERSION]\nmoduls=Zembrant;reports\nZembrant=3\nreports=3\n\n"
            "[CONTENT]\nZembrant=" +
                zembrant + "\nreports=" + reports + "\n\n[SHA256]\n" + zembrant + "=" +
                zembrant_sha + "\n" + reports + "=" + reports_sha + "\n\n[SIZE]\n" + zembrant +
                "=18\n" + reports + "=21\n");
  const ProgramResult verified = RunProgram(
      {"minisign", "-V", "-H", "-P", PublicLine(), "-m", beta + "/version_zmb.beta.ini"});
  EXPECT_EQ(verified.status, 0) << verified.errors;
  EXPECT_NE(verified.output.find("file:version_zmb.beta.ini"), std::string::npos)
      << verified.output;

  // Copied beside the default release: check verifies both; an installer off the beta channel
  // sees only the default release.
  for (const std::string& name : files) fs::copy_file(beta + "/" + name, New(name));
  const ProgramResult checked = Check(New());
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(checked.output.substr(0, checked.output.find(", installer")),
            New() + ": ready to upload: 3 modules (beta channel: 2 modules)");
  AppFolder app;
  ASSERT_EQ(RunInstaller(app), 0) << stderr_;
  EXPECT_EQ(app.Read("reports"), "the reports module 2\n");

  WriteFile(New(reports), "the reports module 4\n");
  fs::remove(New(zembrant));
  const ProgramResult damaged = Check(New());
  EXPECT_EQ(damaged.status, 1);
  const std::vector<std::string> problems = Problems(damaged.errors);
  ASSERT_EQ(problems.size(), 3u) << damaged.errors;
  EXPECT_EQ(problems[0], New() + "/version_zmb.beta.ini:7: the content-named file \"" + zembrant +
                             "\" of \"Zembrant\" is listed, but the folder has no file of that "
                             "name");
  EXPECT_EQ(problems[1], New() + "/version_zmb.beta.ini:12: the SHA-256 of \"" + reports +
                             "\" is " + Sha256Sum(New(reports)) + ", not \"" + reports_sha +
                             "\" (changed after signing?)");
  EXPECT_EQ(problems[2], "2 problems in " + New());
}

// What sign cannot do is refused with the reason, and changes nothing.
TEST_F(RolloutTest, SignRefusesWhatItCannotDo) {
  ASSERT_EQ(Sign(New()).status, 0);
  const std::string other = site_.Path("other");
  fs::create_directory(other);
  MakeMinisignKeyPair(keys_.Path("other.pub"), keys_.Path("other.key"));
  FillRelease(other, {{"reports", "1", "the reports module 1\n"}});
  ASSERT_EQ(Publish({"sign", "--key", keys_.Path("other.key"), other}).status, 0);
  const std::string unsigned_ = site_.Path("unsigned");
  fs::create_directory(unsigned_);
  FillRelease(unsigned_, {{"reports", "1", "the reports module 1\n"}});
  // Written by a rollout only: the previous bytes under their content name.
  const std::string old_reports = ContentName("reports", Old("reports"));

  const struct {
    std::vector<std::string> options;
    int status;
    std::string message;  // the first line of standard error; "{}" the new folder
    std::function<void()> obstacle = [] {};
  } cases[] = {
      {{"--rollout", "1d"}, 2, "--rollout needs --previous OLD, the signed release it starts from"},
      {{"--previous", Old(), "--rollout", "1w"},
       2,
       "--rollout: \"1w\" is no interval: write a whole number and its unit, s, m, h or d "
       "(3600s, 12h, 1d)"},
      {{"--previous", Old(), "--rollout", "400d"},
       2,
       "--rollout: the interval \"400d\" is not from 1 second to 366d"},
      {{"--rollout-start", "1799740800"}, 2, "--rollout-start needs --rollout"},
      {{"--previous", Old(), "--rollout", "1d", "--rollout-start", "2027-02-30T08:00:00Z"},
       2,
       "--rollout-start: \"2027-02-30T08:00:00Z\" is no time: write a unix time or UTC as "
       "YYYY-MM-DDTHH:MM:SSZ (2027-01-06T08:00:00Z)"},
      {{"--critical", "reports"},
       2,
       "--critical marks modules that skip a rollout: give --rollout too"},
      {{"--rollout-halt", "--previous", Old()},
       2,
       "--rollout-halt signs the folder's rollout as it is: it takes no --rollout, --previous or "
       "--channel"},
      {{"--rollout-halt=now"}, 2, "the option --rollout-halt takes no value"},
      {{"--channel", "alpha"}, 2, "--channel takes beta, not \"alpha\""},
      {{"--channel", "beta", "--previous", Old()},
       2,
       "--channel beta signs the channel's folder alone: it takes no --rollout or --previous"},
      {{"--rollout-halt"},
       1,
       "{}/version_zmb.ini: no rollout to halt: the manifest has no [ROLLOUT] section"},
      {{"--previous", Old(), "--rollout", "1d", "--critical", "nothing"},
       1,
       "{}/version_zmb.ini: --critical \"nothing\" names no module of \"moduls\" in the folder"},
      {{"--previous", unsigned_, "--rollout", "1d"},
       1,
       "zembrant-publish: " + unsigned_ +
           " holds no signed version_zmb.ini: a rollout starts from the signed release that "
           "installers have"},
      {{"--previous", other, "--rollout", "1d"},
       1,
       "zembrant-publish: " + other +
           "/version_zmb.ini does not verify with this key: signed by another key *"},
      {{"--previous", Old(), "--rollout", "1d"},
       1,
       "zembrant-publish: Unable to replace \"{}/" + old_reports + "\": *",
       [&] { fs::create_directory(New(old_reports)); }},
  };
  for (const auto& c : cases) {
    std::string options;
    for (const std::string& option : c.options) options += option + " ";
    SCOPED_TRACE(options);
    c.obstacle();
    const auto before = Snapshot(New());
    const ProgramResult refused = Sign(New(), c.options);
    EXPECT_EQ(refused.status, c.status);
    std::string message = c.message;
    if (size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, New());
    const std::string first = Lines(refused.errors).empty() ? "" : Lines(refused.errors).at(0);
    if (c.status == 2) message = "zembrant-publish: " + message;
    EXPECT_TRUE(Matches(message, first)) << refused.errors;
    EXPECT_EQ(Snapshot(New()), before);
    fs::remove_all(New(old_reports));
    ASSERT_EQ(Sign(New()).status, 0);
  }
}

// What the installer takes from a rollout: the first group at once, the last one only when its
// turn comes (a critical module at once all the same), and --check says until when it waits.
TEST_F(RolloutTest, TheInstallerTakesARolloutWhenItsGroupsTurnComes) {
  AppFolder early, late;
  InstallOld(early);
  InstallOld(late);
  const int64_t start = std::time(nullptr) - 3600;  // only the first group reached
  SignRollout(start, {"--critical", "Zembrant"});

  ASSERT_EQ(CheckFolder(late), 100) << stderr_;
  EXPECT_EQ(stdout_, "Zembrant: 1 -> 2\nreports: 2 waits for its rollout group (7 of 7) until " +
                         UtcMinute(start + 6 * kDay) + "\n");
  ASSERT_EQ(RunInstaller(late), 0) << stderr_;
  EXPECT_EQ(stdout_, "Zembrant: updated to 2\n");
  EXPECT_EQ(late.Read("reports"), "the reports module 1\n");
  EXPECT_NE(late.Read("uupdate.ini").find("reports=1\n"), std::string::npos);
  // Waiting is no update.
  EXPECT_EQ(CheckFolder(late), 0) << stderr_;
  EXPECT_EQ(stdout_, "reports: 2 waits for its rollout group (7 of 7) until " +
                         UtcMinute(start + 6 * kDay) + "\n");

  const std::map<std::string, std::string> first_group = {{"ZEMBRANT_ROLLOUT", "early"}};
  ASSERT_EQ(CheckFolder(early, first_group), 100) << stderr_;
  EXPECT_EQ(stdout_, "Zembrant: 1 -> 2\nreports: 1 -> 2\n");
  ASSERT_EQ(RunInstaller(early, first_group), 0) << stderr_;
  EXPECT_EQ(stdout_, "Zembrant: updated to 2\nreports: updated to 2\n");
  EXPECT_EQ(early.Read("reports"), "the reports module 2\n");
  EXPECT_EQ(CheckFolder(early, first_group), 0) << stdout_;
  EXPECT_EQ(stdout_, "");

  // Once every group's turn has come, the last group takes it too.
  SignRollout(std::time(nullptr) - 6 * kDay - 3600);
  ASSERT_EQ(RunInstaller(late), 0) << stderr_;
  EXPECT_EQ(stdout_, "reports: updated to 2\n");
  EXPECT_EQ(late.Read("reports"), "the reports module 2\n");
}

// A halt keeps every group that had not been reached by then on the previous release for
// good, even once its turn would have come.
TEST_F(RolloutTest, AHaltedRolloutNeverReachesLaterGroups) {
  AppFolder late;
  InstallOld(late);
  const int64_t start = std::time(nullptr) - 6 * kDay - 3600;  // every group's turn has come
  SignRollout(start);
  ASSERT_EQ(Sign(New(), {"--rollout-halt"}).status, 0);
  // Halted an hour after the start: the first group only.
  std::string manifest = ReadFile(New("version_zmb.ini"));
  const size_t halted = manifest.find("halted=");
  ASSERT_NE(halted, std::string::npos) << manifest;
  manifest.replace(halted, manifest.find('\n', halted) - halted,
                   "halted=" + std::to_string(start + 3600));
  WriteFile(New("version_zmb.ini"), manifest);
  MinisignManifest("version_zmb.ini", std::time(nullptr));

  ASSERT_EQ(CheckFolder(late), 0) << stderr_;
  EXPECT_EQ(stdout_, "");  // nothing waits: its turn never comes
  ASSERT_EQ(RunInstaller(late), 0) << stderr_;
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(late.Read("reports"), "the reports module 1\n");
  EXPECT_EQ(late.Read("Zembrant"), "the application 1\n");

  AppFolder early;
  ASSERT_EQ(RunInstaller(early, {{"ZEMBRANT_ROLLOUT", "early"}}), 0) << stderr_;
  EXPECT_EQ(early.Read("reports"), "the reports module 2\n");
  EXPECT_EQ(early.Read("Zembrant"), "the application 2\n");
}

// A folder's group comes from an identifier made once, at random, and kept: every run of the
// folder is of the same group, and folders spread over the groups.
TEST_F(RolloutTest, AFolderKeepsItsRolloutIdentifierAcrossRuns) {
  // Groups 1 to 4 reached, 5 to 7 not.
  SignRollout(std::time(nullptr) - 3 * kDay - 3600);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    AppFolder app;
    ASSERT_EQ(RunInstaller(app, {{"ZEMBRANT_ROLLOUT", "normal"}}), 0) << stderr_;
    const std::string id = app.Read("rollout.id");
    ASSERT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u) << id;
    EXPECT_EQ(id.back(), '\n');
    const std::string digest =
        RunProgram({"sh", "-c", "printf %s " + id.substr(0, 32) + " | sha256sum"}).output;
    const bool reached = std::stoull(digest.substr(0, 16), nullptr, 16) % 7 < 4;
    EXPECT_EQ(app.Read("reports"), reached ? "the reports module 2\n" : "the reports module 1\n");
    // The next run keeps it.
    ASSERT_EQ(RunInstaller(app, {{"ZEMBRANT_ROLLOUT", "normal"}}), 0) << stderr_;
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(app.Read("rollout.id"), id);
    EXPECT_EQ(fs::status(app / "rollout.id").permissions() & fs::perms::others_write,
              fs::perms::none);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// A cache that still serves the previous release's bytes under every plain name, beside the
// new manifest: the installer fetches the content names, so it installs the new release whole.
TEST_F(RolloutTest, AStaleCacheOfThePlainNamesNeverMixesAnInstall) {
  ASSERT_EQ(Sign(New()).status, 0);
  for (const std::string module : {"Zembrant", "reports", "same"}) {
    fs::remove(New(module));  // a hard link of its content-named file, maybe
    fs::copy_file(Old(module), New(module));
  }
  for (const bool key : {true, false}) {
    SCOPED_TRACE(key ? "with the key" : "without a key");
    AppFolder app;
    ASSERT_EQ(RunInstaller(app, {{"ZEMBRANT_PUBLIC_KEY", key ? PublicLine() : ""}}), 0) << stderr_;
    EXPECT_EQ(app.Read("Zembrant"), "the application 2\n");
    EXPECT_EQ(app.Read("reports"), "the reports module 2\n");
    EXPECT_EQ(app.Read("same"), "unchanged\n");
  }
}

// A release section that breaks the rules stops the run and --check as a damaged manifest
// does, whatever else the manifest says: nothing is installed.
TEST_F(RolloutTest, AMalformedReleaseSectionStopsTheRun) {
  SignRollout(std::time(nullptr));
  std::string manifest = ReadFile(New("version_zmb.ini"));
  manifest.replace(manifest.find("interval=86400"), 14, "interval=0");
  WriteFile(New("version_zmb.ini"), manifest);
  MinisignManifest("version_zmb.ini", std::time(nullptr));
  const std::string refused =
      "The file \"version_zmb.ini\" from the download server cannot be trusted: [ROLLOUT] line ";
  for (const bool key : {true, false}) {
    SCOPED_TRACE(key ? "with the key" : "without a key");
    AppFolder app;
    const std::map<std::string, std::string> env = {
        {"ZEMBRANT_PUBLIC_KEY", key ? PublicLine() : ""}};
    EXPECT_EQ(CheckFolder(app, env), 1);
    EXPECT_EQ(stdout_, "");
    EXPECT_TRUE(stderr_.starts_with(refused)) << stderr_;
    const auto before = Snapshot(app.Path().string());
    EXPECT_EQ(RunInstaller(app, env), 1);
    EXPECT_TRUE(stderr_.starts_with(refused)) << stderr_;
    EXPECT_NE(stderr_.find("interval"), std::string::npos) << stderr_;
    EXPECT_EQ(stdout_, "");
    std::map<std::string, std::string> after = Snapshot(app.Path().string());
    after.erase("signed_manifest.ini");  // the signature was good
    after.erase("Zembrant_installer.lock");
    std::map<std::string, std::string> expected = before;
    expected.erase("Zembrant_installer.lock");
    EXPECT_TRUE(after == expected);  // (a diff of the installer's bytes would be of no use)
  }
}

// Two settings with fixed values: anything else stops the installer before it asks the
// server anything.
TEST_F(RolloutTest, AnUnknownRolloutPlaceOrChannelStopsTheRunAtStart) {
  const struct {
    const char* name;
    const char* value;
    std::string err;
  } cases[] = {
      {"ZEMBRANT_ROLLOUT", "first",
       "ZEMBRANT_ROLLOUT must be normal, early or late, not \"first\""},
      {"ZEMBRANT_ROLLOUT", "Early",
       "ZEMBRANT_ROLLOUT must be normal, early or late, not \"Early\""},
      {"ZEMBRANT_CHANNEL", "stable", "ZEMBRANT_CHANNEL must be default or beta, not \"stable\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AppFolder app;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"--check"}}) {
      EXPECT_EQ(RunInstaller(app, {{c.name, c.value}}, arguments), 1);
      // A silent run ends its error with a full stop, as it does every error.
      EXPECT_TRUE(stderr_ == c.err + "\n" || stderr_ == c.err + ".\n") << stderr_;
    }
  }
  EXPECT_TRUE(server_.RequestedPaths().empty());
}

// The beta channel beside the default release: a folder on it takes the higher version of
// each module (and the modules only the beta lists) under the beta's content names, keeps
// them when it leaves the channel, and takes the default release again once that passes them.
TEST_F(RolloutTest, TheBetaChannelTakesTheHigherVersionAndLeavingItNeverDowngrades) {
  ASSERT_EQ(Sign(New()).status, 0);
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  FillRelease(beta, {{"reports", "3", "the reports module 3\n"}, {"extra", "1", "only in beta\n"}},
              /*whole_release=*/false);
  ASSERT_EQ(Sign(beta, {"--channel", "beta"}).status, 0);
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    fs::copy_file(entry.path(), New(entry.path().filename()));
  // Signed before the default release: a record shared by both would refuse it.
  MinisignManifest("version_zmb.beta.ini", std::time(nullptr) - 600);
  const std::map<std::string, std::string> on_beta = {{"ZEMBRANT_CHANNEL", "beta"}};

  AppFolder app;
  ASSERT_EQ(CheckFolder(app, on_beta), 100) << stderr_;
  EXPECT_EQ(stdout_,
            "libmysqlclient.so: none -> present\nZembrant: none -> 2\nreports: none -> 3\n"
            "same: none -> 1\nextra: none -> 1\n");
  ASSERT_EQ(RunInstaller(app, on_beta), 0) << stderr_;
  EXPECT_EQ(stdout_,
            "libmysqlclient.so: installed\nZembrant: installed 2\nreports: installed 3\n"
            "same: installed 1\nextra: installed 1\n");
  EXPECT_EQ(app.Read("reports"), "the reports module 3\n");
  EXPECT_EQ(app.Read("extra"), "only in beta\n");
  ASSERT_EQ(RunInstaller(app, on_beta), 0) << stderr_;
  EXPECT_EQ(stdout_, "");

  // Off the channel: nothing goes back.
  ASSERT_EQ(CheckFolder(app), 0) << stderr_;
  EXPECT_EQ(stdout_, "");
  ASSERT_EQ(RunInstaller(app), 0) << stderr_;
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(app.Read("reports"), "the reports module 3\n");
  EXPECT_EQ(app.Read("extra"), "only in beta\n");

  // A default release that passes the beta one is taken, on the channel and off it.
  AppFolder on_channel;
  ASSERT_EQ(RunInstaller(on_channel, on_beta), 0) << stderr_;
  fs::remove(New("reports"));
  WriteFile(New("reports"), "the reports module 4\n");
  std::string manifest = ReadFile(New("version_zmb.ini"));
  manifest.replace(manifest.find("reports=2\n"), 10, "reports=4\n");
  WriteFile(New("version_zmb.ini"), manifest.substr(0, manifest.find("\n\n") + 1));
  ASSERT_EQ(Sign(New()).status, 0);
  for (const auto& [folder, env] :
       {std::pair{&app, std::map<std::string, std::string>{}}, std::pair{&on_channel, on_beta}}) {
    ASSERT_EQ(RunInstaller(*folder, env), 0) << stderr_;
    EXPECT_EQ(stdout_, "reports: updated to 4\n");
    EXPECT_EQ(folder->Read("reports"), "the reports module 4\n");
  }
}

// The beta manifest's newest signing time is kept per key as the default release's is: the
// backup key's beta manifest is taken although the current key signed one with a clock
// ahead, and the current key's older one is refused against that key's own record.
TEST_F(RolloutTest, TheBetaManifestsSigningTimesAreKeptPerKey) {
  MakeMinisignKeyPair(keys_.Path("backup.pub"), keys_.Path("backup.key"));
  const std::string backup_line = PublicKeyLine(keys_.Path("backup.pub"));
  std::string backup_id = ReadFile(keys_.Path("backup.pub"));
  backup_id = backup_id.substr(0, backup_id.find('\n'));
  backup_id = backup_id.substr(backup_id.rfind(' ') + 1);
  ASSERT_EQ(Sign(New()).status, 0);
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  FillRelease(beta, {{"reports", "3", "the reports module 3\n"}}, /*whole_release=*/false);
  ASSERT_EQ(Sign(beta, {"--channel", "beta"}).status, 0);
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    fs::copy_file(entry.path(), New(entry.path().filename()));
  const std::map<std::string, std::string> on_beta = {
      {"ZEMBRANT_CHANNEL", "beta"}, {"ZEMBRANT_PUBLIC_KEY", PublicLine() + "," + backup_line}};
  const int64_t now = std::time(nullptr);

  AppFolder app;
  MinisignManifest("version_zmb.beta.ini", now + 20 * 3600);  // ahead, within the slack
  ASSERT_EQ(RunInstaller(app, on_beta), 0) << stderr_;
  EXPECT_EQ(app.Read("reports"), "the reports module 3\n");

  MinisignManifest("version_zmb.beta.ini", now, "backup");
  ASSERT_EQ(RunInstaller(app, on_beta), 0) << stderr_;
  EXPECT_EQ(Section(app.Read("signed_manifest.ini"), "BETA_MANIFEST." + backup_id),
            std::vector<std::string>{"timestamp=" + std::to_string(now)});

  MinisignManifest("version_zmb.beta.ini", now + 3600);
  EXPECT_EQ(RunInstaller(app, on_beta), 1);
  EXPECT_TRUE(
      stderr_.starts_with("The file \"version_zmb.beta.ini\" from the download server "
                          "cannot be trusted: it was signed at "))
      << stderr_;
}

// The beta manifest as the server has it: missing, the default release alone (said on standard
// output); unsigned or damaged, the run stops as for the manifest, installing nothing.
TEST_F(RolloutTest, ABetaManifestMissingUnsignedOrDamaged) {
  ASSERT_EQ(Sign(New()).status, 0);
  const std::map<std::string, std::string> on_beta = {{"ZEMBRANT_CHANNEL", "beta"}};
  {
    AppFolder app;
    ASSERT_EQ(RunInstaller(app, on_beta), 0) << stderr_;
    EXPECT_TRUE(stdout_.starts_with(
        "version_zmb.beta.ini: not on the server: the default release alone is taken\n"))
        << stdout_;
    EXPECT_EQ(app.Read("reports"), "the reports module 2\n");
  }
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  FillRelease(beta, {{"reports", "3", "the reports module 3\n"}}, /*whole_release=*/false);
  ASSERT_EQ(Sign(beta, {"--channel", "beta"}).status, 0);
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    fs::copy_file(entry.path(), New(entry.path().filename()));
  const std::string signed_beta = ReadFile(New("version_zmb.beta.ini"));
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string err;
  } cases[] = {
      {"unsigned", [&] { fs::remove(New("version_zmb.beta.ini.minisig")); },
       "The file \"version_zmb.beta.ini\" from the download server cannot be trusted: its "
       "signature \"version_zmb.beta.ini.minisig\" could not be fetched"},
      {"changed after signing",
       [&] {
         std::string text = signed_beta;
         text.replace(text.find("reports=3"), 9, "reports=9");
         WriteFile(New("version_zmb.beta.ini"), text);
       },
       "The file \"version_zmb.beta.ini\" from the download server cannot be trusted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    AppFolder app;
    EXPECT_EQ(CheckFolder(app, on_beta), 1);
    EXPECT_TRUE(stderr_.starts_with(c.err)) << stderr_;
    EXPECT_EQ(RunInstaller(app, on_beta), 1);
    EXPECT_TRUE(stderr_.starts_with(c.err)) << stderr_;
    EXPECT_FALSE(app.Exists("reports"));
    EXPECT_FALSE(app.Exists("libmysqlclient.so"));
  }
}

}  // namespace
}  // namespace zb::test
