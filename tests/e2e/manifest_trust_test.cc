// Manifests that expire and announce the next key, as the vendor makes them with the real
// zembrant-publish and minisign keys: what sign --expires and --next-key write, what check
// tells of them at a moved clock (libfaketime), refresh, and the real installer taking or
// refusing such a folder over loopback at a moved clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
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

// Seconds in a day, 64 bits wide so that sums with unix times stay in int64_t: 30 * kDay is
// 2592000.
constexpr int64_t kDay = 86400;

// The lines of a report but the warnings about the development build of the installer.
std::vector<std::string> Told(const std::string& report) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(report)) {
    // The match takes in the slash before the program's name and the word after it, so it works
    // wherever the installer lies, while a warning about version_zmb.ini is kept and compared.
    if (line.find("/Zembrant_installer: warning: ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The value of key in the text of an INI file, and its line (from 1); nullopt without it.
std::optional<std::pair<std::string, int>> Entry(const std::string& ini, const std::string& key) {
  const std::vector<std::string> lines = Lines(ini);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The "=" belongs to the prefix, so a longer key that merely begins with key does not match.
    // Sections are not looked at and the first match wins: "expires=1700000000" on the sixth line
    // gives {"1700000000", 6}.
    if (lines[i].starts_with(key + "="))
      return std::pair{lines[i].substr(key.size() + 1), static_cast<int>(i + 1)};
  }
  return std::nullopt;
}

// faketime's setting of a clock that runs from at (unix seconds) on.
std::string ClockAt(int64_t at) {
  // The offset is relative to the real clock at this call, and the faked clock runs on from there.
  // The time until the program starts therefore counts too, which is why the tests leave margins
  // of a minute or more around their limits.
  const int64_t offset = at - std::time(nullptr);
  // faketime takes a signed number of seconds as a relative offset. to_string writes the minus of
  // a past moment itself, so only the plus is added: a moment one day ahead gives "+86400", one an
  // hour back "-3600".
  return (offset >= 0 ? "+" : "") + std::to_string(offset);
}

// A release folder served on loopback, and three key pairs made by minisign: the one that
// signs, the next one, and one that never signed this folder.
class ManifestTrustTest : public testing::Test {
 public:
  ManifestTrustTest() {
    for (const std::string name : {"key", "next", "other"})
      MakeMinisignKeyPair(keys_.Path(name + ".pub"), keys_.Path(name + ".key"));
    fs::create_directory(Folder());
    server_.ServeFolder("/download/linux/", Folder());
    fs::copy_file(BuiltInstaller(), Folder("Zembrant_installer"));
    EXPECT_EQ(Publish({"stamp", Folder("Zembrant_installer"), "20.10.31.0"}).status, 0);
    WriteFile(Folder("libmysqlclient.so"), "client library\n");
    WriteFile(Folder("Zembrant"), "the application\n");
    WriteFile(Folder("reports"), "the reports module\n");
    // Two names stand in moduls, hence the "2 modules" that check is expected to count; the
    // installer and the client library lie in the folder without counting as modules.
    WriteFile(Folder("version_zmb.ini"),
              "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n");
  }

  // Without a name this is the folder itself with no slash at its end, and the expected messages
  // are built from exactly this spelling, so a change here shows up in nearly every comparison.
  std::string Folder(const std::string& name = "") const {
    return site_.Path("linux") + (name.empty() ? "" : "/" + name);
  }
  std::string Key(const std::string& name) const { return keys_.Path(name + ".key"); }
  std::string Pub(const std::string& name) const { return keys_.Path(name + ".pub"); }
  // The key itself rather than its file, for the places that take it as text: --public-key of
  // check, minisign's -P and the installer's ZEMBRANT_PUBLIC_KEY. The --next-key option gets the
  // file from Pub instead.
  std::string PublicLine(const std::string& name) const { return PublicKeyLine(Pub(name)); }
  // The key id as minisign prints it: the last word of the .pub file's comment.
  std::string KeyId(const std::string& name) const {
    const std::string comment = Lines(ReadFile(Pub(name))).at(0);
    // Cuts after the last space, so only the id at the end of the line matters and not the wording
    // before it.
    return comment.substr(comment.rfind(' ') + 1);
  }

  // zembrant-publish, at the moment at (unix seconds, the clock running on from there) when
  // given.
  static ProgramResult Publish(std::vector<std::string> arguments,
                               std::optional<int64_t> at = std::nullopt) {
    arguments.insert(arguments.begin(), ZB_PUBLISH);
    // Goes in front of the program inserted just before, so the command becomes faketime -f +86400
    // zembrant-publish check and so on. Without a moment the program runs on the real clock.
    if (at) arguments.insert(arguments.begin(), {"faketime", "-f", ClockAt(*at)});
    return RunProgram(arguments);
  }
  ProgramResult Sign(std::vector<std::string> options, const std::string& folder = "") {
    // The command and the key go in front and the folder to the end, so callers pass only the
    // options they test. The key follows signer_, so setting that changes who signs in every later
    // call, also those made by helpers.
    options.insert(options.begin(), {"sign", "--key", Key(signer_)});
    options.push_back(folder.empty() ? Folder() : folder);
    return Publish(options);
  }
  ProgramResult Check(std::optional<int64_t> at = std::nullopt) {
    // Verifies against "key" whatever signer_ says, so a folder signed by another pair would not
    // pass here.
    return Publish({"check", "--public-key", PublicLine("key"), Folder()}, at);
  }
  ProgramResult MinisignVerify(const std::string& file, const std::string& key = "key") {
    // A second opinion from minisign itself, which looks for the signature in the .minisig file
    // beside the manifest. -H makes it insist on a prehashed signature.
    return RunProgram({"minisign", "-V", "-H", "-P", PublicLine(key), "-m", file});
  }

  // The expiry that the manifest file names.
  int64_t Expiry(const std::string& manifest = "version_zmb.ini") {
    // Reads from the served folder, so a release that is only signed elsewhere does not change the
    // answer until it is copied there.
    const auto entry = Entry(ReadFile(Folder(manifest)), "expires");
    EXPECT_TRUE(entry) << ReadFile(Folder(manifest));
    // Without an entry the failure is already recorded with the manifest's text, and 0 lets the
    // test go on instead of reading an empty optional. A value that does not start with a number
    // makes stoll throw.
    return entry ? std::stoll(entry->first) : 0;
  }

  TempDir keys_, site_;
  // Declared after the folders, so it is destroyed before them and does not outlive the files it
  // serves.
  TestHttpServer server_;
  std::string signer_ = "key";  // the key pair Sign signs with
};

TEST_F(ManifestTrustTest, SignExpiresAndCheckTellsTheExpiryAndWarnsNearIt) {
  // The program reads the clock at some moment between these two readings, so the expiry has to
  // lie between before and after plus 30 days; an exact comparison would fail whenever a second
  // passes.
  const int64_t before = std::time(nullptr);
  const ProgramResult signed_ = Sign({"--expires", "30d"});
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  const int64_t expires = Expiry();
  EXPECT_GE(expires, before + 30 * kDay);
  EXPECT_LE(expires, after + 30 * kDay);
  const std::string manifest = ReadFile(Folder("version_zmb.ini"));
  // Matching the end of the file fixes three things at once: [TRUST] is the last section, expires
  // is its only entry, and the number is written in plain digits with a newline after it.
  EXPECT_TRUE(manifest.ends_with("\n[TRUST]\nexpires=" + std::to_string(expires) + "\n"))
      << manifest;
  EXPECT_NE(signed_.output.find(Folder("version_zmb.ini") + ": expires on " + UtcMinute(expires) +
                                " (in 30 days)\n"),
            std::string::npos)
      << signed_.output;
  const ProgramResult verified = MinisignVerify(Folder("version_zmb.ini"));
  EXPECT_EQ(verified.status, 0) << verified.errors;

  // A quarter of 30 days is 7 days and 12 hours.
  const std::string file = Folder("version_zmb.ini");
  const std::string when = UtcMinute(expires);
  const std::string warning = file + ": warning: less than a quarter of its 30d is left before " +
                              "it expires on " + when + ": sign it again with zembrant-publish " +
                              "refresh --key KEY --expires 30d FOLDER";
  const std::string ready = Folder() + ": ready to upload: 2 modules, installer version " +
                            "201031.0, signatures verified with key " + KeyId("key");
  // check puts the line of the entry into its message as file:line, so the number is looked up in
  // the signed text instead of being written down here.
  const int expires_line = Entry(manifest, "expires")->second;
  // Remaining time is rounded down to whole units. 20 days and an hour before the end reads "in 20
  // days"; 8 days less a minute reads "in 7 days" but has more than 7 days and 12 hours left, so
  // no warning; 7 days and an hour is below that quarter and warns.
  const struct {
    const char* moment;
    // Each moment keeps at least a minute from the next change of wording, so the seconds a
    // program needs to start cannot push a case into its neighbour.
    int64_t at;
    // An expiry within the last day still gives 0: 3660 seconds after it reads "1 hour ago", and
    // of the day's slack 22 hours and 59 minutes remain, told as 22 hours. Past a day it becomes a
    // problem with status 1, and the report of a folder ready to upload is gone.
    int status;
    std::vector<std::string> output, errors;
  } cases[] = {
      {"20 days before",
       expires - 20 * kDay - 3600,
       0,
       {file + ": expires on " + when + " (in 20 days)", ready},
       {}},
      {"8 days before",
       expires - 8 * kDay + 60,
       0,
       {file + ": expires on " + when + " (in 7 days)", ready},
       {}},
      {"7 days before",
       expires - 7 * kDay - 3600,
       0,
       {file + ": expires on " + when + " (in 7 days)", ready},
       {warning}},
      {"an hour after",
       expires + 3600 + 60,
       0,
       {file + ": expired on " + when + " (1 hour ago); installers take it for 22 hours more",
        ready},
       {warning}},
      {"a day and an hour after",
       expires + kDay + 3600,
       1,
       {},
       {file + ":" + std::to_string(expires_line) + ": expired on " + when +
            ", more than a day ago: installers refuse it as an old copy; sign it again with "
            "zembrant-publish refresh --key KEY --expires DURATION FOLDER",
        "1 problem in " + Folder()}},
  };
  for (const auto& c : cases) {
    const ProgramResult checked = Check(c.at);
    EXPECT_EQ(checked.status, c.status) << c.moment << "\n" << checked.errors;
    EXPECT_EQ(Lines(checked.output), c.output) << c.moment;
    EXPECT_EQ(Told(checked.errors), c.errors) << c.moment;
  }
}

TEST_F(ManifestTrustTest, ExpiresGoesWithTheOtherWaysOfSigning) {
  // The beta channel's manifest expires alike, and check tells both beside each other.
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  WriteFile(beta + "/reports", "the reports module, beta\n");
  WriteFile(beta + "/version_zmb.ini", "[VERSION]\nmoduls=reports\nreports=201106.0\n");
  // The beta release is signed in a folder of its own, where its manifest starts out as
  // version_zmb.ini like the default one; the signed result is found under version_zmb.beta.ini.
  const ProgramResult beta_signed = Sign({"--channel", "beta", "--expires", "12h"}, beta);
  ASSERT_EQ(beta_signed.status, 0) << beta_signed.errors;
  const ProgramResult signed_ = Sign({"--expires", "30d", "--next-key", Pub("next")});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  // copy_file throws when the target exists. The merge thus works only if signing left no file in
  // the beta folder under a name the default release uses, although both began with a reports and
  // a version_zmb.ini.
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    fs::copy_file(entry.path(), Folder(entry.path().filename()));
  const ProgramResult verified = MinisignVerify(Folder("version_zmb.beta.ini"));
  EXPECT_EQ(verified.status, 0) << verified.errors;

  const int64_t expires = Expiry(), beta_expires = Expiry("version_zmb.beta.ini");
  // Beta was signed first, so its expiry lies at least 30 days less 12 hours before the default
  // one. The minute is slack on top of that bound.
  EXPECT_LE(beta_expires - expires, 12 * 3600 - 30 * kDay + 60);
  // Leaves the beta manifest 2 hours and a minute, told as 2 hours and below the 3 hours that are
  // a quarter of 12. About 10 hours have then passed since signing, so the default manifest has
  // some 29 days and 14 hours left.
  const ProgramResult checked = Check(beta_expires - 2 * 3600 - 60);
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(Lines(checked.output),
            (std::vector<std::string>{
                Folder("version_zmb.ini") + ": expires on " + UtcMinute(expires) + " (in 29 days)",
                Folder("version_zmb.ini") + ": signed by key " + KeyId("key") +
                    "; announces the next key " + KeyId("next"),
                Folder("version_zmb.beta.ini") + ": expires on " + UtcMinute(beta_expires) +
                    " (in 2 hours)",
                Folder() + ": ready to upload: 2 modules (beta channel: 1 module), installer " +
                    "version 201031.0, signatures verified with key " + KeyId("key")}));
  // Only the beta manifest is near its end, so a single warning is expected, and it repeats that
  // manifest's own duration of 12h rather than the 30d of the default one.
  EXPECT_EQ(Told(checked.errors),
            std::vector<std::string>{Folder("version_zmb.beta.ini") +
                                     ": warning: less than a quarter of its 12h is left before it "
                                     "expires on " +
                                     UtcMinute(beta_expires) +
                                     ": sign it again with zembrant-publish refresh --key KEY "
                                     "--expires 12h FOLDER"});

  // Signing again writes [TRUST] anew: without the options, no expiry and no next key.
  ASSERT_EQ(Sign({}).status, 0);
  EXPECT_EQ(ReadFile(Folder("version_zmb.ini")).find("[TRUST]"), std::string::npos);
}

TEST_F(ManifestTrustTest, AHaltKeepsTheExpiryUnlessGivenANewOne) {
  const std::string old = site_.Path("old");
  fs::create_directory(old);
  ASSERT_EQ(Sign({}).status, 0);
  // Keeps the signed folder as the previous release that the rollout below is made against.
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder()))
    fs::copy_file(entry.path(), old + "/" + entry.path().filename().string());
  // Gives the module other bytes than the previous release has, so that there is a change to roll
  // out.
  WriteFile(Folder("reports"), "the reports module 2\n");
  const ProgramResult rollout =
      Sign({"--previous", old, "--rollout", "1d", "--expires", "30d", "--next-key", Pub("next")});
  ASSERT_EQ(rollout.status, 0) << rollout.errors;
  const std::string rolled_out = ReadFile(Folder("version_zmb.ini"));
  // From [TRUST] to the end of the file, so comparing this part also shows that nothing was added
  // behind the section. If it were missing, substr would throw at npos instead of yielding an
  // empty text that equals another empty one.
  const std::string trust = rolled_out.substr(rolled_out.find("[TRUST]"));

  ASSERT_EQ(Sign({"--rollout-halt"}).status, 0);
  const std::string halted = ReadFile(Folder("version_zmb.ini"));
  EXPECT_EQ(halted.substr(halted.find("[TRUST]")), trust);
  EXPECT_NE(halted.find("\nhalted="), std::string::npos) << halted;

  // A halt given an expiry writes the section from its own options: the 30 days become 12 hours,
  // and next_key goes as it is not named again.
  ASSERT_EQ(Sign({"--rollout-halt", "--expires", "12h"}).status, 0);
  const std::string refreshed = ReadFile(Folder("version_zmb.ini"));
  EXPECT_EQ(refreshed.substr(refreshed.find("[TRUST]")),
            "[TRUST]\nexpires=" + std::to_string(Expiry()) + "\n");
  // The comparison above takes the number from the same file and so proves only the section's
  // form. This bound proves that it is the new 12 hours and not the 30 days from before.
  EXPECT_LT(Expiry(), std::time(nullptr) + 12 * 3600 + 60);
}

TEST_F(ManifestTrustTest, ANextKeyIsSignedAndTodaysInstallerInstallsAsBefore) {
  const ProgramResult signed_ = Sign({"--next-key", Pub("next")});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  const std::string manifest = ReadFile(Folder("version_zmb.ini"));
  // Without --expires the section holds next_key alone, with the key's text from the .pub file
  // rather than its id; the report on standard output names the id instead.
  EXPECT_TRUE(manifest.ends_with("\n[TRUST]\nnext_key=" + PublicLine("next") + "\n")) << manifest;
  EXPECT_NE(signed_.output.find(Folder("version_zmb.ini") + ": announces the next key " +
                                KeyId("next") + "\n"),
            std::string::npos)
      << signed_.output;
  const ProgramResult verified = MinisignVerify(Folder("version_zmb.ini"));
  EXPECT_EQ(verified.status, 0) << verified.errors;
  const ProgramResult checked = Check();
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(Lines(checked.output).at(0), Folder("version_zmb.ini") + ": signed by key " +
                                             KeyId("key") + "; announces the next key " +
                                             KeyId("next"));

  // Today's installer with the key reads no [TRUST] and installs the release as before.
  AppFolder app;
  // The empty DISPLAY keeps this run off any screen, and the public key in the environment makes
  // it verify what it downloads.
  Process installer(app.Installer(), {"-x", "1"}, fs::temp_directory_path(),
                    {{"DISPLAY", ""},
                     {"ZEMBRANT_SERVER", server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
  EXPECT_EQ(installer.WaitExit(seconds(60)), 0) << installer.Stderr();
  EXPECT_EQ(app.Read("Zembrant"), "the application\n");
  EXPECT_EQ(app.Read("reports"), "the reports module\n");
  // The installer notes the versions it installed in uupdate.ini, so this shows that the run was
  // finished with its record and not just its files.
  EXPECT_NE(app.Read("uupdate.ini").find("reports=201020.0"), std::string::npos);
}

TEST_F(ManifestTrustTest, SignRefusesANextKeyItCannotAnnounce) {
  // "RWQ" is far too short: a minisign public key is 42 bytes, made of 2 for the algorithm, 8 for
  // the key id and 32 for the key.
  WriteFile(keys_.Path("not.pub"), "untrusted comment: nothing\nRWQ\n");
  // The folder has not been signed yet, so even a signature file left behind by a refused run
  // would make the snapshots differ.
  const auto before = Snapshot(Folder());
  // The three ways to fail are naming the signing key itself, a file that is no key and a file
  // that is not there. The messages are compared whole, and only the first ends with the line
  // about the unchanged folder.
  const struct {
    std::string next, error;
  } cases[] = {
      {Pub("key"), "zembrant-publish: --next-key names the key that signs the folder (" +
                       KeyId("key") + "): announce the new key that is to sign later releases\n" +
                       "Nothing in " + Folder() + " was changed.\n"},
      {keys_.Path("not.pub"), "zembrant-publish: " + keys_.Path("not.pub") +
                                  " holds no minisign public key: the public key is not base64 "
                                  "of 42 bytes\n"},
      {keys_.Path("none.pub"), "zembrant-publish: Unable to open the public key file \"" +
                                   keys_.Path("none.pub") + "\": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult signed_ = Sign({"--next-key", c.next});
    EXPECT_EQ(signed_.status, 1) << c.next;
    EXPECT_EQ(signed_.errors, c.error);
    EXPECT_EQ(Snapshot(Folder()), before) << c.next;
  }
}

TEST_F(ManifestTrustTest, RefreshSignsOnlyTheManifestsAgainWithANewExpiry) {
  // A merged folder: the default release and the beta channel, both expiring, the default one
  // announcing the next key; an encrypted copy of the key for refresh.
  const std::string beta = site_.Path("beta");
  fs::create_directory(beta);
  WriteFile(beta + "/reports", "the reports module, beta\n");
  WriteFile(beta + "/version_zmb.ini", "[VERSION]\nmoduls=reports\nreports=201106.0\n");
  ASSERT_EQ(Sign({"--channel", "beta", "--expires", "1d"}, beta).status, 0);
  ASSERT_EQ(Sign({"--expires", "1d", "--next-key", Pub("next")}).status, 0);
  for (const fs::directory_entry& entry : fs::directory_iterator(beta))
    fs::copy_file(entry.path(), Folder(entry.path().filename()));
  // refresh gets the same key pair in encrypted form, so its signatures still verify with the
  // public key of "key".
  WriteFile(keys_.Path("encrypted.key"), EncryptAtLowCost(ReadFile(Key("key")), "secret"));
  WriteFile(keys_.Path("password"), "secret\n");
  const auto before = Snapshot(Folder());
  const std::string manifest = ReadFile(Folder("version_zmb.ini"));
  const std::string beta_manifest = ReadFile(Folder("version_zmb.beta.ini"));

  // Refreshed two days on, when the manifests have expired, with the password from a
  // descriptor.
  const int64_t at = Expiry() + 2 * kDay;
  // The shell is there only to open the password file as descriptor 3. The program, key, folder
  // and password file arrive as $0 to $3, so no path needs quoting inside the script, and exec
  // puts zembrant-publish in the shell's place under the same faked clock.
  const ProgramResult refreshed =
      RunProgram({"faketime", "-f", ClockAt(at), "sh", "-c",
                  "exec \"$0\" refresh --key \"$1\" --password-fd 3 --expires 30d \"$2\" 3<\"$3\"",
                  ZB_PUBLISH, keys_.Path("encrypted.key"), Folder(), keys_.Path("password")});
  ASSERT_EQ(refreshed.status, 0) << refreshed.errors;
  const int64_t expires = Expiry(), beta_expires = Expiry("version_zmb.beta.ini");
  EXPECT_EQ(Lines(refreshed.output),
            (std::vector<std::string>{
                Folder("version_zmb.ini") + ": expires on " + UtcMinute(expires) + " (in 30 days)",
                Folder("version_zmb.ini.minisig"),
                Folder("version_zmb.beta.ini") + ": expires on " + UtcMinute(beta_expires) +
                    " (in 30 days)",
                Folder("version_zmb.beta.ini.minisig"),
                "Refreshed " + Folder() + " with key " + KeyId("key")}));

  // Every other file byte for byte as it was; in the manifests only the expiry changed.
  auto after = Snapshot(Folder());
  for (const std::string name : {"version_zmb.ini", "version_zmb.beta.ini"}) {
    for (const std::string& file : {name, name + ".minisig"}) {
      // Checked before the subscript below, which would quietly add an empty entry for a file that
      // is gone.
      ASSERT_TRUE(after.contains(file)) << file;
      EXPECT_NE(after[file], before.at(file)) << file;
      // Once a file is known to have changed, its old state is put back into the map. The single
      // comparison after the loop then covers the whole folder and also finds files that were
      // added, removed or touched unexpectedly.
      after[file] = before.at(file);
    }
    const ProgramResult verified = MinisignVerify(Folder(name));
    EXPECT_EQ(verified.status, 0) << verified.errors;
  }
  EXPECT_EQ(after, before);
  // Puts another number between "expires=" (8 characters) and the end of that line, leaving the
  // rest alone. Comparing the result with the refreshed file shows that the next key and the
  // module entries survived.
  const auto with_expiry = [](std::string text, int64_t expires) {
    const size_t at = text.find("expires=") + 8;
    return text.replace(at, text.find('\n', at) - at, std::to_string(expires));
  };
  EXPECT_EQ(ReadFile(Folder("version_zmb.ini")), with_expiry(manifest, expires));
  EXPECT_EQ(ReadFile(Folder("version_zmb.beta.ini")), with_expiry(beta_manifest, beta_expires));
  // The new term counts from the faked moment of the refresh, neither from the old expiry nor from
  // the real clock; the minute covers the program's start.
  EXPECT_GE(expires, at + 30 * kDay);
  EXPECT_LE(expires, at + 30 * kDay + 60);
  // An hour after the refresh almost the full 30 days remain, so neither an error nor a warning is
  // due; with the old expiry the same moment would be a problem.
  const ProgramResult checked = Check(at + 3600);
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(Told(checked.errors), std::vector<std::string>{});
}

TEST_F(ManifestTrustTest, AMalformedTrustSectionIsAProblemOfCheckAndRefresh) {
  ASSERT_EQ(Sign({"--expires", "30d"}).status, 0);
  const std::string manifest = ReadFile(Folder("version_zmb.ini"));
  // Taken before the entry is replaced. The text in front of it stays as it is, so the bad entry
  // stands on the same line.
  const int line = Entry(manifest, "expires")->second;
  WriteFile(Folder("version_zmb.ini"),
            manifest.substr(0, manifest.find("expires=")) + "expires=soon\n");
  // minisign signs the altered file directly, so the signature is valid and the content alone is
  // at fault. The trusted comment has the form minisign writes itself: timestamp, file name and
  // "hashed", parted by tabs.
  const ProgramResult signed_ = RunProgram(
      {"minisign", "-S", "-s", Key("key"), "-m", Folder("version_zmb.ini"), "-t",
       "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:version_zmb.ini\thashed"});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;

  const ProgramResult checked = Check();
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(Told(checked.errors),
            (std::vector<std::string>{Folder("version_zmb.ini") + ":" + std::to_string(line) +
                                          ": [TRUST] expires=\"soon\" is no unix time: " +
                                          "installers stop at this manifest",
                                      "1 problem in " + Folder()}));
  // Taken after the signing by hand, so the comparison at the end covers what refresh does and
  // nothing before it.
  const auto before = Snapshot(Folder());
  const ProgramResult refreshed =
      Publish({"refresh", "--key", Key("key"), "--expires", "30d", Folder()});
  EXPECT_EQ(refreshed.status, 1);
  EXPECT_EQ(refreshed.errors, "zembrant-publish: " + Folder("version_zmb.ini") + ": [TRUST] line " +
                                  std::to_string(line) + ": expires=\"soon\" is no unix time\n" +
                                  "Nothing in " + Folder() + " was changed.\n");
  EXPECT_EQ(Snapshot(Folder()), before);
}

TEST_F(ManifestTrustTest, RefreshRefusesWhatItCannotSignAgainAndChangesNothing) {
  ASSERT_EQ(Sign({"--expires", "1d"}).status, 0);
  const std::string unsigned_folder = site_.Path("unsigned");
  fs::create_directory(unsigned_folder);
  WriteFile(unsigned_folder + "/version_zmb.ini", "[VERSION]\nmoduls=\n");
  const std::string empty_folder = site_.Path("empty");
  fs::create_directory(empty_folder);
  const std::string unchanged = "\nNothing in " + Folder() + " was changed.\n";
  // Status 1 stands for a folder or key that refresh cannot work with and comes with the line that
  // nothing was changed. Status 2 stands for a wrong command line and comes with the hint to
  // --help.
  const struct {
    std::string what;
    std::vector<std::string> arguments;
    int status;
    std::string errors;
  } cases[] = {
      {"another key",
       {"--key", Key("other"), "--expires", "30d", Folder()},
       1,
       "zembrant-publish: " + Folder("version_zmb.ini") + " does not verify with this key: " +
           "signed by another key (" + KeyId("key") + ", expected " + KeyId("other") +
           "); refresh signs a folder again with the key that signed it" + unchanged},
      {"an unsigned folder",
       {"--key", Key("key"), "--expires", "30d", unsigned_folder},
       1,
       "zembrant-publish: " + unsigned_folder + "/version_zmb.ini is not signed: refresh signs " +
           "a signed folder's manifest again; sign the folder first\nNothing in " +
           unsigned_folder + " was changed.\n"},
      {"a folder without a manifest",
       {"--key", Key("key"), "--expires", "30d", empty_folder},
       1,
       "zembrant-publish: " + empty_folder + " holds no version_zmb.ini: refresh signs a signed " +
           "folder's manifest again; sign the folder first\nNothing in " + empty_folder +
           " was changed.\n"},
      {"no expiry",
       {"--key", Key("key"), Folder()},
       2,
       "zembrant-publish: refresh needs --expires DURATION\nTry 'zembrant-publish --help'.\n"},
      {"no key",
       {"--expires", "30d", Folder()},
       2,
       "zembrant-publish: refresh needs --key SECRET_KEY_FILE\nTry 'zembrant-publish --help'.\n"},
      {"a duration without its unit",
       {"--key", Key("key"), "--expires", "30", Folder()},
       2,
       "zembrant-publish: --expires: \"30\" is no duration: write a whole number and its unit, "
       "s, m, h or d (30d, 12h, 90m, 3600s), from 1 second to 366d\n"
       "Try 'zembrant-publish --help'.\n"},
      {"an option of sign",
       {"--key", Key("key"), "--expires", "30d", "--next-key", Pub("next"), Folder()},
       2,
       "zembrant-publish: unknown option \"--next-key\" for refresh\n"
       "Try 'zembrant-publish --help'.\n"},
  };
  const auto before = Snapshot(Folder());
  for (const auto& c : cases) {
    // The cases are const, so the command name is put in front of a copy.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "refresh");
    const ProgramResult refreshed = Publish(arguments);
    EXPECT_EQ(refreshed.status, c.status) << c.what;
    EXPECT_EQ(refreshed.errors, c.errors) << c.what;
    EXPECT_EQ(refreshed.output, "") << c.what;
    EXPECT_EQ(Snapshot(Folder()), before) << c.what;
  }
  // sign reads durations by the same rule as refresh: a week has no unit of its own, and the
  // refusal comes before anything in the folder is written.
  const ProgramResult sign_usage = Sign({"--expires", "1w"});
  EXPECT_EQ(sign_usage.status, 2);
  EXPECT_EQ(Lines(sign_usage.errors).at(0),
            "zembrant-publish: --expires: \"1w\" is no duration: write a whole number and its "
            "unit, s, m, h or d (30d, 12h, 90m, 3600s), from 1 second to 366d");
  EXPECT_EQ(Snapshot(Folder()), before);
}

// The real installer against the served folder with the signing key, at a moved clock, in an
// application folder of its own: the vendor signs in a folder apart and copies it to the
// served one (which a frozen server stops doing).
class InstallerExpiryTest : public ManifestTrustTest {
 public:
  std::string Vendor(const std::string& name = "") const {
    return site_.Path("vendor") + (name.empty() ? "" : "/" + name);
  }
  // The vendor's folder with the modules at these versions (and the beta channel's manifest
  // of beta, when given), signed with options.
  void Release(const std::string& reports, std::vector<std::string> options,
               const std::string& beta_reports = "", std::vector<std::string> beta_options = {}) {
    // Starts from an empty folder, so that files and signatures of an earlier release cannot slip
    // into this one.
    fs::remove_all(Vendor());
    fs::create_directory(Vendor());
    // Each module's content names its version, so reading the installed file tells which release
    // it came from. The application stays the same throughout, so runs after the first report only
    // reports.
    FillRelease(Vendor(), {{"Zembrant", "201105.2", "the application\n"},
                           {"reports", reports, "the reports module " + reports + "\n"}});
    const ProgramResult signed_ = Sign(options, Vendor());
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
    if (beta_reports.empty()) return;
    const std::string beta = site_.Path("beta");
    fs::remove_all(beta);
    fs::create_directory(beta);
    FillRelease(beta, {{"reports", beta_reports, "the reports module " + beta_reports + "\n"}},
                /*whole_release=*/false);
    // beta_options is taken by value, so the channel can be added here without touching the
    // caller's list.
    beta_options.insert(beta_options.begin(), {"--channel", "beta"});
    const ProgramResult beta_signed = Sign(beta_options, beta);
    ASSERT_EQ(beta_signed.status, 0) << beta_signed.errors;
    // Lays the beta release over the default one in the vendor's folder; overwrite_existing lets
    // files with the same name be replaced instead of making the copy throw.
    fs::copy(beta, Vendor(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // The served folder becomes the vendor's.
  void Upload() {
    // The old folder goes first so that the server offers exactly the new release. The server was
    // given this path once and goes on serving it after the folder is made anew.
    fs::remove_all(Folder());
    fs::copy(Vendor(), Folder());
  }

  struct Run {
    // An empty status equals no number, so a run without an exit status fails the comparison with
    // whatever status a test expects.
    std::optional<int> status;
    std::string output, errors;
  };
  // The installer of app (app_ unless given) with these arguments at the moment at (the clock
  // running on from there).
  Run Installer(int64_t at, const std::vector<std::string>& arguments = {"-x", "1"},
                std::map<std::string, std::string> env = {}, const AppFolder* app = nullptr) {
    // insert leaves entries that are already there, so what a caller passes wins over these
    // defaults. One test uses that to run with an empty ZEMBRANT_PUBLIC_KEY.
    env.insert({{"DISPLAY", ""},
                {"ZEMBRANT_SERVER", server_.Url()},
                {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
    std::vector<std::string> faked = {"-f", ClockAt(at), (app ? *app : app_).Installer().string()};
    faked.insert(faked.end(), arguments.begin(), arguments.end());
    Process installer("/usr/bin/faketime", faked, fs::temp_directory_path(), env);
    const std::optional<int> status = installer.WaitExit(seconds(60));
    return {status, installer.Stdout(), installer.Stderr()};
  }

  using Files = std::map<std::string, std::pair<std::string, unsigned>>;
  // The names of the application folder's files that differ from before (bytes or permission
  // bits), are new or are gone: a snapshot holds the installer itself, too long to show.
  std::vector<std::string> ChangedSince(const Files& before) const {
    const Files now = Snapshot(app_.Path());
    std::vector<std::string> changed;
    // The first pass finds files that are new or differ, the second those that are gone. A name is
    // in the new snapshot or not, so none is listed twice.
    for (const auto& [name, file] : now) {
      if (!before.contains(name) || before.at(name) != file) changed.push_back(name);
    }
    for (const auto& [name, file] : before) {
      if (!now.contains(name)) changed.push_back(name);
    }
    return changed;
  }

  // The complete error output of a refused run, newline included, so any further line makes the
  // comparison fail.
  static std::string ExpiredLine(const std::string& manifest, int64_t expires) {
    return manifest + ": expired on " + UtcMinute(expires) +
           "; the server may be serving an old copy\n";
  }

  // One application folder for the whole test: each run starts from what the runs before it left
  // there, their record of versions and keys included.
  AppFolder app_;
};

TEST_F(InstallerExpiryTest, AManifestExpiredMoreThanADayAgoIsRefusedAndChangesNothing) {
  // A first release without an expiry is installed so that the refusals below have something to
  // damage and a real update, 201020.0 to 201106.0, to hold back.
  Release("201020.0", {});
  Upload();
  ASSERT_EQ(Installer(std::time(nullptr)).status, 0);
  Release("201106.0", {"--expires", "1d"});
  Upload();
  const int64_t expires = Expiry();
  const auto before = Snapshot(app_.Path());

  // Two minutes past the day of slack that follows the expiry.
  const int64_t late = expires + kDay + 120;
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } refusals[] = {{"a run", {"-x", "1"}}, {"--check", {"--check"}}, {"--verify", {"--verify"}}};
  for (const auto& c : refusals) {
    const Run run = Installer(late, c.arguments);
    // Status 3 sets an expired manifest apart from one that cannot be trusted, which ends with 1.
    // All three ways of running share it, and all are compared with the same snapshot.
    EXPECT_EQ(run.status, 3) << c.what << "\n" << run.errors;
    EXPECT_EQ(run.errors, ExpiredLine("version_zmb.ini", expires)) << c.what;
    EXPECT_EQ(run.output, "") << c.what;
    EXPECT_EQ(ChangedSince(before), std::vector<std::string>{}) << c.what;
  }
  // Without a key nothing is verified, so nothing expires.
  const Run unsigned_check = Installer(late, {"--check"}, {{"ZEMBRANT_PUBLIC_KEY", ""}});
  // --check answers 100 when there is an update to fetch and 0 when all is current.
  EXPECT_EQ(unsigned_check.status, 100) << unsigned_check.errors;
  EXPECT_EQ(unsigned_check.output, "reports: 201020.0 -> 201106.0\n");

  // Expired less than a day ago: the slack for clocks that run behind.
  const Run taken = Installer(expires + kDay - 3600);
  EXPECT_EQ(taken.status, 0) << taken.errors;
  EXPECT_EQ(taken.output, "reports: updated to 201106.0\n");
  EXPECT_EQ(app_.Read("reports"), "the reports module 201106.0\n");
}

// A server frozen on an older release, still validly signed, while the vendor has published a
// newer one: all current until the older manifest's expiry has passed by a day.
TEST_F(InstallerExpiryTest, AFrozenServerIsFoundOutOnceItsManifestExpires) {
  Release("201020.0", {"--expires", "2d"});
  Upload();
  const int64_t expires = Expiry();
  ASSERT_EQ(Installer(std::time(nullptr)).status, 0);
  Release("201106.0", {"--expires", "30d"});  // never uploaded: the server is frozen

  // One day on, half of the manifest's two days is left, so the run succeeds and has nothing to
  // report although the vendor is already ahead.
  const Run current = Installer(std::time(nullptr) + kDay);
  EXPECT_EQ(current.status, 0) << current.errors;
  EXPECT_EQ(current.output, "");
  // The last minute of the slack; the run below is two minutes later, so the pair encloses the
  // limit of expiry plus one day.
  EXPECT_EQ(Installer(expires + kDay - 60, {"--check"}).status, 0);
  const auto before = Snapshot(app_.Path());

  const Run refused = Installer(expires + kDay + 60);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.errors, ExpiredLine("version_zmb.ini", expires));
  EXPECT_EQ(ChangedSince(before), std::vector<std::string>{});

  // Once the server serves the vendor's release again, it is taken.
  Upload();
  // The same moment as the refusal, about three days from now. The new manifest is signed for 30
  // days, so only the served folder makes the difference.
  const Run updated = Installer(expires + kDay + 60);
  EXPECT_EQ(updated.status, 0) << updated.errors;
  EXPECT_EQ(updated.output, "reports: updated to 201106.0\n");
}

TEST_F(InstallerExpiryTest, TheBetaManifestExpiresAlike) {
  const std::map<std::string, std::string> on_beta = {{"ZEMBRANT_CHANNEL", "beta"}};
  // The default manifest outlasts the beta one by weeks: at the moment tested below, some 36 hours
  // from now, it has over 28 days left, so a refusal can only come from the beta manifest.
  Release("201020.0", {"--expires", "30d"}, "201106.0", {"--expires", "12h"});
  Upload();
  const int64_t expires = Expiry("version_zmb.beta.ini");
  const Run installed = Installer(std::time(nullptr), {"-x", "1"}, on_beta);
  ASSERT_EQ(installed.status, 0) << installed.errors;
  EXPECT_EQ(app_.Read("reports"), "the reports module 201106.0\n");
  const auto before = Snapshot(app_.Path());

  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"--check"}}) {
    const Run refused = Installer(expires + kDay + 60, arguments, on_beta);
    EXPECT_EQ(refused.status, 3) << arguments[0] << "\n" << refused.errors;
    EXPECT_EQ(refused.errors, ExpiredLine("version_zmb.beta.ini", expires)) << arguments[0];
    EXPECT_EQ(ChangedSince(before), std::vector<std::string>{}) << arguments[0];
  }
  // The default channel never reads the beta manifest.
  EXPECT_EQ(Installer(expires + kDay + 60, {"--check"}).status, 0);
}

TEST_F(InstallerExpiryTest, AMalformedTrustSectionStopsTheRunAsADamagedManifest) {
  Release("201020.0", {});
  Upload();
  ASSERT_EQ(Installer(std::time(nullptr)).status, 0);
  Release("201106.0", {"--expires", "30d"});
  Upload();
  const std::string manifest = ReadFile(Folder("version_zmb.ini"));
  const int line = Entry(manifest, "expires")->second;
  const auto before = Snapshot(app_.Path());
  // One entry has a known key with a value that is no number, the other an unknown key with a
  // number. Both are refused, so the section takes no entry it does not know.
  const struct {
    std::string entry, reason;
  } cases[] = {
      {"expires=soon", "expires=\"soon\" is no unix time"},
      {"valid_until=1801468800",
       "unknown key \"valid_until\": [TRUST] holds only expires= and next_key="},
  };
  for (const auto& c : cases) {
    // Built from the untouched manifest each time, so the cases do not pile up and the entry stays
    // on the line looked up above.
    WriteFile(Folder("version_zmb.ini"),
              manifest.substr(0, manifest.find("expires=")) + c.entry + "\n");
    // Signed again after each change, as otherwise the run would stop at the signature before it
    // reads the section.
    const ProgramResult signed_ = RunProgram(
        {"minisign", "-S", "-s", Key("key"), "-m", Folder("version_zmb.ini"), "-t",
         "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:version_zmb.ini\thashed"});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"--check"}}) {
      const Run refused = Installer(std::time(nullptr), arguments);
      // Status 1, as for a bad signature, and not the 3 of an expiry: the manifest is damaged
      // rather than old.
      EXPECT_EQ(refused.status, 1) << c.entry << " " << arguments[0] << "\n" << refused.errors;
      EXPECT_EQ(refused.errors,
                "The file \"version_zmb.ini\" from the download server cannot be trusted: [TRUST] "
                "line " +
                    std::to_string(line) + ": " + c.reason + ".\n")
          << arguments[0];
      EXPECT_EQ(ChangedSince(before), std::vector<std::string>{}) << c.entry << " " << arguments[0];
    }
  }
}

// An interactive run tells an expired manifest as it tells a refused one: in an error dialog
// saying that nothing was installed, with the main window left open.
TEST_F(InstallerExpiryTest, AnInteractiveRunTellsTheExpiryInTheErrorDialog) {
  Release("201020.0", {"--expires", "1h"});
  Upload();
  const int64_t expires = Expiry();
  VirtualDisplay display;
  // The destructor runs on every way out of the test, the early returns of ASSERT included, and
  // takes the picture only after a failure. It is declared after display, so the display still
  // exists then.
  struct ScreenshotOnFailure {
    const VirtualDisplay& display;
    ~ScreenshotOnFailure() {
      if (HasFailure()) display.Screenshot(ScreenshotFile("expired_manifest_dialog_failed"));
    }
  } screenshot{display};
  // No arguments follow the installer and it gets a real display, which makes the run interactive.
  // The manifest lasted an hour, and the clock stands a minute past its day of slack.
  Process installer("/usr/bin/faketime",
                    {"-f", ClockAt(expires + kDay + 60), app_.Installer().string()},
                    fs::temp_directory_path(),
                    {{"DISPLAY", display.Name()},
                     {"ZEMBRANT_SERVER", server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
  ASSERT_FALSE(display.WaitForWindow("^Zembrant_installer$").empty());
  const std::string question = display.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display.Key(question, "Return");
  // The error dialog has the same title as the question answered just before, so the question's
  // window is handed over to tell the two apart.
  const std::string dialog = display.WaitForWindow("^Installing$", seconds(20), question);
  ASSERT_FALSE(dialog.empty()) << "no message dialog";
  EXPECT_EQ(display.MessageText(dialog), "version_zmb.ini: expired on " + UtcMinute(expires) +
                                             "; the server may be serving an old copy.\n"
                                             "Nothing was installed or updated.");
  // The main window is counted after the dialog has appeared, so exactly one must still be open
  // behind it.
  EXPECT_EQ(display.VisibleWindows("^Zembrant_installer$").size(), 1u) << "an error dialog too";
  EXPECT_FALSE(app_.Exists("reports"));
  EXPECT_FALSE(app_.Exists("uupdate.ini"));
  // The installer's record of signed manifests must be missing too: a refused manifest leaves no
  // trace that a later run would build on.
  EXPECT_FALSE(app_.Exists("signed_manifest.ini"));
  display.Key(dialog, "Return");
  // Dismissing the dialog must not end the program.
  EXPECT_TRUE(installer.Running());
}

// Rotations of the signing key by announcement: "key" announces "next", "next" signs and
// announces "other", "other" signs; the installers trust "key" alone by their setting.
class KeyRotationTest : public InstallerExpiryTest {
 public:
  KeyRotationTest() {
    EXPECT_EQ(ManifestTrustTest::Publish({"stamp", app_.Installer().string(), "20.10.31.0"}).status,
              0);
  }
  // The vendor's release of reports at this version signed by signer, announcing next when
  // given, uploaded; with installer_version, the release's installer is stamped with it.
  void Ship(const std::string& reports, const std::string& signer, const std::string& next = "",
            const std::string& installer_version = "") {
    // Stays set after this call, so a later Release or Sign goes on with the same key.
    signer_ = signer;
    const std::vector<std::string> options =
        next.empty() ? std::vector<std::string>{}
                     : std::vector<std::string>{"--next-key", Pub(next)};
    Release(reports, options);
    // Stamping changes the installer's bytes after Release has signed the folder, so the folder
    // must be signed again. The same options are passed since signing writes [TRUST] anew and
    // would otherwise drop the announced key.
    if (!installer_version.empty()) {
      ASSERT_EQ(
          ManifestTrustTest::Publish({"stamp", Vendor("Zembrant_installer"), installer_version})
              .status,
          0);
      const ProgramResult signed_ = Sign(options, Vendor());
      ASSERT_EQ(signed_.status, 0) << signed_.errors;
    }
    Upload();
  }
  Run Now(const std::vector<std::string>& arguments = {"-x", "1"}, const AppFolder* app = nullptr) {
    return Installer(std::time(nullptr), arguments, {}, app);
  }
  // How a refused run's line starts when the manifest is signed by a key the folder does not
  // trust.
  std::string UnknownKeyLine(const std::string& key) const {
    // Only the start of the line: what follows "expected " depends on the keys the folder trusts
    // at that point, so callers compare with starts_with.
    return "The file \"version_zmb.ini\" from the download server cannot be trusted: signed by "
           "another key (" +
           KeyId(key) + ", expected ";
  }
};

TEST_F(KeyRotationTest,
       AnInstallerThatSawEveryReleaseFollowsAChainOfRotationsAndOneThatSawNoneRefusesIt) {
  Ship("201020.0", "key", "next");
  // This run does more than install: it sees the announcement of "next" under a signature it
  // trusts, and the following release depends on that.
  ASSERT_EQ(Now().status, 0);
  // The new key signs the new installer too.
  Ship("201106.0", "next", "other", "20.11.5.0");
  const Run to_next = Now();
  EXPECT_EQ(to_next.status, 0) << to_next.errors;
  EXPECT_EQ(to_next.output, "reports: updated to 201106.0\n");
  // Compared inside EXPECT_TRUE so that a difference does not print two whole programs. The run's
  // output names only reports, though the installer was replaced as well.
  EXPECT_TRUE(app_.Read("Zembrant_installer") == ReadFile(Folder("Zembrant_installer")));
  // The new installer, in a run of its own, finds everything current.
  const Run current = Now();
  EXPECT_EQ(current.status, 0) << current.errors;
  EXPECT_EQ(current.output, "");

  // Once "next" signed alone, the key that announced it no longer signs for this folder,
  // though the setting still names it; every later run (its own process) remembers.
  Ship("201107.0", "key");
  const auto before = Snapshot(app_.Path());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-x", "1"}, std::vector<std::string>{"--check"}}) {
    const Run retired = Now(arguments);
    EXPECT_EQ(retired.status, 1) << arguments[0] << "\n" << retired.errors;
    EXPECT_TRUE(retired.errors.starts_with(UnknownKeyLine("key"))) << retired.errors;
    EXPECT_EQ(ChangedSince(before), std::vector<std::string>{}) << arguments[0];
  }

  // The same version as the refused release, now signed by the key that "next" announced; that it
  // installs shows the refusal left no mark against the version.
  Ship("201107.0", "other");
  const Run to_other = Now();
  EXPECT_EQ(to_other.status, 0) << to_other.errors;
  EXPECT_EQ(to_other.output, "reports: updated to 201107.0\n");
  EXPECT_EQ(app_.Read("reports"), "the reports module 201107.0\n");
  const std::string state = app_.Read("signed_manifest.ini");
  // The record holds each announced key with its text, who announced it, and which key replaced a
  // retired one. The direction differs: next=key says that "key" announced "next", while key=next
  // says that "next" took over from "key".
  for (const std::string& entry : std::vector<std::string>{
           "[TRUSTED_KEYS]", KeyId("next") + "=" + PublicLine("next"),
           KeyId("other") + "=" + PublicLine("other"), "[ANNOUNCED_BY]",
           KeyId("next") + "=" + KeyId("key"), KeyId("other") + "=" + KeyId("next"),
           "[RETIRED_KEYS]", KeyId("key") + "=" + KeyId("next"),
           KeyId("next") + "=" + KeyId("other")})
    EXPECT_NE(state.find(entry + "\n"), std::string::npos) << entry << "\n" << state;

  // A folder that skipped both announcing releases knows only the setting's key.
  AppFolder stranded;
  const Run refused = Now({"-x", "1"}, &stranded);
  EXPECT_EQ(refused.status, 1) << refused.errors;
  EXPECT_TRUE(refused.errors.starts_with(UnknownKeyLine("other"))) << refused.errors;
  EXPECT_FALSE(stranded.Exists("reports"));
  EXPECT_FALSE(stranded.Exists("signed_manifest.ini"));

  // "next" is retired in turn.
  Ship("201108.0", "next");
  const Run next_retired = Now();
  EXPECT_EQ(next_retired.status, 1) << next_retired.errors;
  EXPECT_TRUE(next_retired.errors.starts_with(UnknownKeyLine("next"))) << next_retired.errors;
  // Still the version that "other" signed: neither the newer number nor the earlier trust in
  // "next" brings 201108.0 in.
  EXPECT_EQ(app_.Read("reports"), "the reports module 201107.0\n");
}

TEST_F(KeyRotationTest, TheBetaManifestOfAnAnnouncedKeyIsTaken) {
  const std::map<std::string, std::string> on_beta = {{"ZEMBRANT_CHANNEL", "beta"}};
  // Only the default manifest announces "next"; the beta one is signed without options. A run on
  // the beta channel must therefore take the announcement from the default manifest.
  Release("201020.0", {"--next-key", Pub("next")}, "201106.0", {});
  Upload();
  ASSERT_EQ(Installer(std::time(nullptr), {"-x", "1"}, on_beta).status, 0);
  signer_ = "next";
  // Both manifests are now signed by "next". The default version stays at 201020.0, so the update
  // to 201107.0 can only come from the beta manifest.
  Release("201020.0", {}, "201107.0", {});
  Upload();
  const Run beta = Installer(std::time(nullptr), {"-x", "1"}, on_beta);
  EXPECT_EQ(beta.status, 0) << beta.errors;
  EXPECT_EQ(app_.Read("reports"), "the reports module 201107.0\n");
}

}  // namespace
}  // namespace zb::test
