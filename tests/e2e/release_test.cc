// A release as a vendor makes it with zembrant-publish (stamp, sign, serve), taken by real
// installers that verify it with the vendor's public key, silently and without a display,
// over http and https; what each kind of attack on the served folder leaves behind; and the
// cap on every download.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::string kApplication = "#!/bin/sh\necho started > started\n";
// As long as "reports module 201106.0": served for reports, only its digest gives it away.
const std::string kCharts = "charts module, 23 bytes";

// Key pairs of minisign's, the vendor's download folder on a loopback server, and an
// application folder with an installer of FileVersion 20.10.31.0.
class ReleaseTest : public testing::Test {
 public:
  ReleaseTest() {
    for (const std::string name : {"key", "other"}) {
      MakeMinisignKeyPair(keys_.Path(name + ".pub"), keys_.Path(name + ".key"));
    }
    fs::create_directory(Release());
    server_.ServeFolder(kBase, Release());
    Stamped(app_.Installer().string(), "20.10.31.0");
  }

  std::string Release(const std::string& name = "") const {
    return site_.Path("linux") + (name.empty() ? "" : "/" + name);
  }
  std::string PublicLine(const std::string& name) const {
    return PublicKeyLine(keys_.Path(name + ".pub"));
  }

  // Stamps file with file_version as a vendor does.
  static void Stamped(const std::string& file, const std::string& file_version) {
    const ProgramResult stamped = Publish({"stamp", file, file_version});
    ASSERT_EQ(stamped.status, 0) << stamped.errors;
  }

  // Fills the release folder: the built installer stamped file_version, the modules and the
  // manifest (with the module "charts" too when asked); then signs it with the key.
  void PrepareRelease(const std::string& file_version, const std::string& reports,
                      bool with_charts = false) {
    fs::copy_file(BuiltInstaller(), Release("Zembrant_installer"),
                  fs::copy_options::overwrite_existing);
    Stamped(Release("Zembrant_installer"), file_version);
    WriteFile(Release("version_zmb.ini"), std::string("[VERSION]\nmoduls=Zembrant;reports") +
                                              (with_charts ? ";charts" : "") +
                                              "\nZembrant=201105.2\nreports=" + reports + "\n" +
                                              (with_charts ? "charts=201106.0\n" : ""));
    WriteFile(Release("Zembrant"), kApplication);
    WriteFile(Release("reports"), "reports module " + reports);
    if (with_charts) WriteFile(Release("charts"), kCharts);
    WriteFile(Release("libmysqlclient.so"), "client library");
    Sign("key");
    const ProgramResult checked = Publish({"check", "--public-key", PublicLine("key"), Release()});
    ASSERT_EQ(checked.status, 0) << checked.errors;
  }

  // Signs the release folder with zembrant-publish and the named key.
  void Sign(const std::string& key_name) {
    const ProgramResult signed_ =
        Publish({"sign", "--key", keys_.Path(key_name + ".key"), Release()});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }

  // Signs the manifest again with minisign itself and the named key, with this trusted
  // comment.
  void MinisignManifest(const std::string& trusted_comment, const std::string& key_name = "key") {
    const ProgramResult signed_ =
        RunProgram({"minisign", "-S", "-s", keys_.Path(key_name + ".key"), "-m",
                    Release("version_zmb.ini"), "-t", trusted_comment});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }
  // Signs the manifest again with the named key as signed at signed_at.
  void SignManifestAt(int64_t signed_at, const std::string& key_name) {
    MinisignManifest("timestamp:" + std::to_string(signed_at) + "\tfile:version_zmb.ini", key_name);
  }
  // The named key's id as minisign prints it in the comment of its .pub file.
  std::string KeyId(const std::string& name) const {
    std::string comment = ReadFile(keys_.Path(name + ".pub"));
    comment = comment.substr(0, comment.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  }

  // Runs app's installer silently without a display against the server; env adds to (or
  // overrides) that. Its exit status, nullopt when it did not end.
  std::optional<int> RunSilently(const AppFolder& app, std::map<std::string, std::string> env) {
    env.insert({{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server_.Url()}});
    Process installer(app.Installer(), {"-x", "1"}, fs::temp_directory_path(), env);
    std::optional<int> status = installer.WaitExit(seconds(120));
    stderr_ = installer.Stderr();
    peak_memory_ = installer.PeakResidentBytes();
    return status;
  }
  // The application folder's installer with the named key's public key.
  std::optional<int> RunInstaller(const std::string& key_name = "key") {
    return RunSilently(app_, {{"ZEMBRANT_PUBLIC_KEY", PublicLine(key_name)}});
  }

  // The file of the release folder that the installer fetches for name (a module's content
  // name).
  std::string Served(const std::string& name) const { return Release(ServedName(Release(), name)); }
  // How many times the installer asked for the file it fetches for name.
  int Requests(const std::string& name) const {
    const std::vector<std::string> paths = server_.RequestedPaths();
    return static_cast<int>(
        std::count(paths.begin(), paths.end(), kBase + ServedName(Release(), name)));
  }

  TempDir keys_, site_;
  TestHttpServer server_;
  AppFolder app_;
  std::string stderr_;
  uint64_t peak_memory_ = 0;
};

TEST_F(ReleaseTest, ASignedFolderInstallsEverything) {
  PrepareRelease("20.10.31.0", "201020.0");
  EXPECT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(app_.Read("Zembrant"), kApplication);
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
  EXPECT_EQ(app_.Read("libmysqlclient.so"), "client library");
  EXPECT_EQ(Requests("Zembrant_installer"), 0);  // the same version: no self-update
}

TEST_F(ReleaseTest, AnOldInstallerUpdatesItselfAndTheModules) {
  PrepareRelease("20.10.31.0", "201020.0");
  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  const std::string old_installer = app_.Read("Zembrant_installer");

  // The next release: a newer installer and a newer reports module.
  PrepareRelease("20.11.5.0", "201106.0");
  EXPECT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_TRUE(app_.Read("Zembrant_installer") == ReadFile(Release("Zembrant_installer")));
  EXPECT_FALSE(app_.Read("Zembrant_installer") == old_installer);
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_NE(app_.Read("uupdate.ini").find("reports=201106.0\n"), std::string::npos);
  EXPECT_EQ(Requests("Zembrant_installer"), 1);

  // The new installer finds itself and every module current.
  const int fetched = Requests("reports");
  EXPECT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(Requests("Zembrant_installer"), 1);
  EXPECT_EQ(Requests("reports"), fetched);
}

TEST_F(ReleaseTest, AnUnsignedFolderInstallsNothingWhenAKeyIsSet) {
  PrepareRelease("20.10.31.0", "201020.0");
  for (const char* signature : {"version_zmb.ini.minisig", "Zembrant_installer.minisig"}) {
    fs::remove(Release(signature));
  }
  EXPECT_EQ(RunInstaller(), 1) << stderr_;
  EXPECT_NE(stderr_.find("its signature \"version_zmb.ini.minisig\" could not be fetched"),
            std::string::npos)
      << stderr_;
  EXPECT_FALSE(app_.Exists("reports"));
  EXPECT_FALSE(app_.Exists("Zembrant"));
  EXPECT_FALSE(app_.Exists("uupdate.ini"));
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
}

// An answer whose chunked body never ends, in pieces of 64 KiB.
std::vector<TestHttpServer::Step> EndlessAnswer() {
  return {{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
          {0, "10000\r\n" + std::string(0x10000, 'x') + "\r\n", TestHttpServer::kEndless}};
}

TEST_F(ReleaseTest, ASignedFolderInstallsExactlyAsWithoutAKey) {
  PrepareRelease("20.10.31.0", "201020.0", /*with_charts=*/true);
  AppFolder unverified;
  Stamped(unverified.Installer().string(), "20.10.31.0");
  ASSERT_EQ(RunSilently(unverified, {{"ZEMBRANT_PUBLIC_KEY", ""}}), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  const std::vector<std::string> without_key = server_.RequestedPaths();

  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  std::vector<std::string> with_key = server_.RequestedPaths();
  with_key.erase(with_key.begin(), with_key.begin() + without_key.size());

  // The same files with the same bytes and permission bits, uupdate.ini included; only the
  // record of the signing time and that of the verified files are new.
  auto verified = Snapshot(app_.Path());
  EXPECT_EQ(verified.erase("signed_manifest.ini"), 1u);
  EXPECT_EQ(verified.erase("installed_files.ini"), 1u);
  EXPECT_TRUE(verified == Snapshot(unverified.Path()));
  EXPECT_EQ(app_.Read("charts"), kCharts);
  // On the wire: the same requests (transfers run side by side, so their order may differ),
  // and the manifest's signature.
  const auto signature =
      std::find(with_key.begin(), with_key.end(), std::string(kBase) + "version_zmb.ini.minisig");
  ASSERT_NE(signature, with_key.end());
  with_key.erase(signature);
  std::sort(with_key.begin(), with_key.end());
  std::vector<std::string> expected = without_key;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(with_key, expected);
}

// The request the installer sends for path to host_port, over http and https alike.
std::string InstallerRequest(const std::string& path, const std::string& host_port) {
  return "GET " + path + " HTTP/1.0\r\nHost: " + host_port +
         "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
}

TEST_F(ReleaseTest, OverHttpsOnlyTheConfiguredCaOpensTheWay) {
  PrepareRelease("20.10.31.0", "201020.0");
  TestPki pki;
  TestHttpServer tls(pki.Localhost());
  tls.ServeFolder(kBase, Release());
  // Every run holds the folder's lock file; nothing else may be written.
  app_.Write("Zembrant_installer.lock", "");
  const auto before = Snapshot(app_.Path());
  auto run = [&](const std::string& ca_file) {
    return RunSilently(app_, {{"ZEMBRANT_SERVER", tls.Url()},
                              {"ZEMBRANT_CA_FILE", ca_file},
                              {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
  };

  // Without the test CA the server is unknown; a configured CA file that is missing is
  // never passed over for the system's store alone. Like a server that cannot be reached:
  // nothing fetched, nothing written.
  for (const std::string& ca_file : {std::string(), keys_.Path("missing-ca.pem")}) {
    SCOPED_TRACE("ZEMBRANT_CA_FILE=" + ca_file);
    EXPECT_TRUE(run(ca_file).has_value());
    EXPECT_TRUE(Snapshot(app_.Path()) == before);
    EXPECT_TRUE(tls.Requests().empty());
  }

  EXPECT_EQ(run(pki.CaFile()), 0) << stderr_;
  EXPECT_EQ(app_.Read("Zembrant"), kApplication);
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
  EXPECT_EQ(app_.Read("libmysqlclient.so"), "client library");
  const std::vector<std::string> paths = tls.RequestedPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), std::string(kBase) + "version_zmb.ini.minisig"),
            paths.end());
  ASSERT_EQ(tls.Requests().size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(tls.Requests()[i],
              InstallerRequest(paths[i], "localhost:" + std::to_string(tls.Port())));
  }
  EXPECT_TRUE(server_.Requests().empty());  // nothing went to plain http
}

TEST_F(ReleaseTest, EndlessModulesStopAtTheDownloadCapWithMemoryBounded) {
  constexpr uint64_t kCap = 4 << 20;
  constexpr int kModules = 32;
  std::string list, versions;
  for (int i = 1; i <= kModules; ++i) {
    const std::string name = "m" + std::to_string(i);
    list += (i > 1 ? ";" : "") + name;
    versions += name + "=2\n";
    WriteFile(Release(name), "module " + name);
  }
  WriteFile(Release("version_zmb.ini"), "[VERSION]\nmoduls=" + list + "\n" + versions);
  WriteFile(Release("libmysqlclient.so"), "client library");
  const std::map<std::string, std::string> capped = {
      {"ZEMBRANT_MAX_DOWNLOAD", std::to_string(kCap)}, {"ZEMBRANT_PUBLIC_KEY", ""}};

  // The same run with small modules: the memory the installer needs anyway.
  AppFolder small;
  ASSERT_EQ(RunSilently(small, capped), 0) << stderr_;
  ASSERT_EQ(small.Read("m32"), "module m32");
  const uint64_t baseline_memory = peak_memory_;

  for (int i = 1; i <= kModules; ++i)
    server_.SetSteps(std::string(kBase) + "m" + std::to_string(i), EndlessAnswer());
  const uint64_t sent_before = server_.BytesSent();
  ASSERT_TRUE(RunSilently(app_, capped).has_value()) << "the run did not end";
  const uint64_t sent = server_.BytesSent() - sent_before;

  for (int i = 1; i <= kModules; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Requests("m" + std::to_string(i)), 2);  // once for each run
    EXPECT_FALSE(app_.Exists("m" + std::to_string(i)));
    EXPECT_FALSE(app_.Exists("m" + std::to_string(i) + "_upd"));
  }
  EXPECT_EQ(app_.Read("libmysqlclient.so"), "client library");
  // Each body went past the cap before it was given up ...
  EXPECT_GT(sent, kModules * kCap);
  // ... yet the installer held at most about one of them at a time.
  EXPECT_LT(peak_memory_, baseline_memory + 2 * kCap)
      << peak_memory_ << " bytes at most, " << baseline_memory << " with small modules";
  EXPECT_LT(2 * peak_memory_, sent) << peak_memory_ << " bytes at most, " << sent << " sent";
}

// A signing time recorded from a release signed with a clock far ahead (by an installer of
// before the refusal) would refuse every later release for good: it counts as damaged, and
// the next release accepted replaces it.
TEST_F(ReleaseTest, ARecordedSigningTimeInTheFutureGivesWayToTheNextRelease) {
  PrepareRelease("20.10.31.0", "201020.0");
  app_.Write("signed_manifest.ini",
             "[MANIFEST]\ntimestamp=" + std::to_string(std::time(nullptr) + 400 * 86400) + "\n");
  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
  const std::string state = app_.Read("signed_manifest.ini");
  const int64_t recorded = std::stoll(state.substr(state.find("timestamp=") + 10));
  EXPECT_LE(recorded, std::time(nullptr));
  EXPECT_GT(recorded, std::time(nullptr) - 600);
}

// Several keys in the setting (the current one and a backup): a release signed by either is
// taken, its new installer included, also by --check and --verify; one signed by a third key
// is refused, naming that key and the trusted ones.
TEST_F(ReleaseTest, AReleaseSignedByAnyTrustedKeyIsTakenAndByNoOther) {
  MakeMinisignKeyPair(keys_.Path("backup.pub"), keys_.Path("backup.key"));
  const std::string comma = PublicLine("key") + "," + PublicLine("backup");
  const std::string blanks = " " + PublicLine("key") + "\n\t" + PublicLine("backup") + " ";
  PrepareRelease("20.10.31.0", "201020.0");
  ASSERT_EQ(RunSilently(app_, {{"ZEMBRANT_PUBLIC_KEY", comma}}), 0) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");

  // The next release, installer too, signed with the backup key alone.
  PrepareRelease("20.11.5.0", "201106.0");
  Sign("backup");
  for (const char* option : {"--check", "--verify"}) {
    Process check(
        app_.Installer(), {option}, fs::temp_directory_path(),
        {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server_.Url()}, {"ZEMBRANT_PUBLIC_KEY", blanks}});
    EXPECT_EQ(check.WaitExit(seconds(60)), 100) << option << ": " << check.Stderr();
    EXPECT_EQ(check.Stderr().find("cannot be trusted"), std::string::npos) << check.Stderr();
  }
  ASSERT_EQ(RunSilently(app_, {{"ZEMBRANT_PUBLIC_KEY", blanks}}), 0) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_TRUE(app_.Read("Zembrant_installer") == ReadFile(Release("Zembrant_installer")));

  MakeMinisignKeyPair(keys_.Path("third.pub"), keys_.Path("third.key"));
  PrepareRelease("20.11.5.0", "201107.0");
  Sign("third");
  EXPECT_EQ(RunSilently(app_, {{"ZEMBRANT_PUBLIC_KEY", comma}}), 1) << stderr_;
  EXPECT_NE(stderr_.find("The file \"version_zmb.ini\" from the download server cannot be "
                         "trusted: signed by another key (" +
                         KeyId("third") + ", expected one of " + KeyId("key") + ", " +
                         KeyId("backup") + ")"),
            std::string::npos)
      << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
}

// A setting with an entry that is no key stops the installer at its start, naming the entry.
TEST_F(ReleaseTest, AnUnusableEntryAmongTheKeysStopsTheStart) {
  PrepareRelease("20.10.31.0", "201020.0");
  EXPECT_EQ(RunSilently(app_, {{"ZEMBRANT_PUBLIC_KEY", PublicLine("key") + ", RWQnot-a-key"}}), 1);
  EXPECT_NE(stderr_.find("ZEMBRANT_PUBLIC_KEY is not a minisign public key: entry 2 of 2: the "
                         "public key is not base64 of 42 bytes"),
            std::string::npos)
      << stderr_;
  EXPECT_TRUE(server_.RequestedPaths().empty());
  EXPECT_FALSE(app_.Exists("reports"));
}

// Each key's newest signing time is its own: the current key's manifest signed with a clock
// hours ahead still lets the backup key's, signed at the right time, through; a replay is
// refused against the record of the key that signed it.
TEST_F(ReleaseTest, OneKeysSigningTimeNeverLocksOutTheOther) {
  MakeMinisignKeyPair(keys_.Path("backup.pub"), keys_.Path("backup.key"));
  const std::map<std::string, std::string> both = {
      {"ZEMBRANT_PUBLIC_KEY", PublicLine("key") + " " + PublicLine("backup")}};
  const int64_t now = std::time(nullptr);
  PrepareRelease("20.10.31.0", "201020.0");
  SignManifestAt(now + 20 * 3600, "key");  // ahead, but within the clocks' slack
  ASSERT_EQ(RunSilently(app_, both), 0) << stderr_;

  PrepareRelease("20.10.31.0", "201106.0");
  SignManifestAt(now, "backup");
  ASSERT_EQ(RunSilently(app_, both), 0) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_EQ(app_.Read("signed_manifest.ini"),
            "[MANIFEST." + KeyId("key") + "]\ntimestamp=" + std::to_string(now + 20 * 3600) +
                "\n\n[MANIFEST." + KeyId("backup") + "]\ntimestamp=" + std::to_string(now) + "\n");

  PrepareRelease("20.10.31.0", "201107.0");
  SignManifestAt(now + 3600, "key");  // later than the backup's, older than the key's own
  EXPECT_EQ(RunSilently(app_, both), 1) << stderr_;
  EXPECT_NE(stderr_.find("; an older release is being offered again"), std::string::npos)
      << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
}

// The record of an installer that knew one key (one time, no key id) counts for every
// trusted key until that key has a record of its own.
TEST_F(ReleaseTest, TheRecordOfOneKeyCountsForEveryKeyUntilEachHasItsOwn) {
  MakeMinisignKeyPair(keys_.Path("backup.pub"), keys_.Path("backup.key"));
  const std::map<std::string, std::string> both = {
      {"ZEMBRANT_PUBLIC_KEY", PublicLine("key") + "," + PublicLine("backup")}};
  const int64_t now = std::time(nullptr), recorded = now - 1000;
  app_.Write("signed_manifest.ini", "[MANIFEST]\ntimestamp=" + std::to_string(recorded) +
                                        "\n\n[BETA_MANIFEST]\ntimestamp=5\n");
  PrepareRelease("20.10.31.0", "201020.0");
  for (const char* key : {"backup", "key"}) {
    SCOPED_TRACE(key);
    SignManifestAt(recorded - 10, key);
    EXPECT_EQ(RunSilently(app_, both), 1) << stderr_;
    EXPECT_NE(stderr_.find("; an older release is being offered again"), std::string::npos)
        << stderr_;
    EXPECT_FALSE(app_.Exists("reports"));
  }

  // The key's release is taken: the old record becomes the backup's own.
  SignManifestAt(now, "key");
  ASSERT_EQ(RunSilently(app_, both), 0) << stderr_;
  EXPECT_EQ(app_.Read("signed_manifest.ini"),
            "[BETA_MANIFEST]\ntimestamp=5\n\n[MANIFEST." + KeyId("backup") +
                "]\ntimestamp=" + std::to_string(recorded) + "\n\n[MANIFEST." + KeyId("key") +
                "]\ntimestamp=" + std::to_string(now) + "\n");
  PrepareRelease("20.10.31.0", "201106.0");
  SignManifestAt(recorded - 10, "backup");
  EXPECT_EQ(RunSilently(app_, both), 1) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
  SignManifestAt(recorded + 10, "backup");
  EXPECT_EQ(RunSilently(app_, both), 0) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
}

// The small files have caps of their own far below the download cap, and the new installer
// streams to its file, so an endless answer where any of them is expected (version_zmb.html
// is not signed: anyone on the way can change it) costs neither memory nor much time, and
// is told.
TEST_F(ReleaseTest, EndlessSmallFilesAndInstallerStopAtTheirCapsAndAreTold) {
  PrepareRelease("20.11.5.0", "201020.0");
  WriteFile(Release("version_zmb.html"), "201031.0\n");  // no newer installer yet
  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  const uint64_t baseline_memory = peak_memory_;
  struct Row {
    const char* endless;  // the file answered without end
    const char* version;  // version_zmb.html
    std::string max_download;
    int status;
    std::string err;  // what standard error starts with
  };
  const Row rows[] = {
      {"version_zmb.html", "", "", 0, ""},
      {"version_zmb.ini.minisig", "201031.0\n", "", 1,
       "The file \"version_zmb.ini\" from the download server cannot be trusted: its signature"},
      {"Zembrant_installer.minisig", "201105.0\n", "", 2,
       "Zembrant_installer: not replaced: its signature could not be fetched\n"},
      {"Zembrant_installer", "201105.0\n", std::to_string(64 << 20), 2,
       "Zembrant_installer: not replaced: the file is larger than allowed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endless);
    server_.SetSteps(std::string(kBase) + "version_zmb.html",
                     {{0, std::string("HTTP/1.0 200 OK\r\n\r\n") + row.version}});
    server_.SetSteps(kBase + std::string(row.endless), EndlessAnswer());
    const uint64_t sent_before = server_.BytesSent();
    std::map<std::string, std::string> env = {{"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}};
    if (!row.max_download.empty()) env["ZEMBRANT_MAX_DOWNLOAD"] = row.max_download;
    EXPECT_EQ(RunSilently(app_, env), row.status) << stderr_;
    EXPECT_TRUE(stderr_.starts_with(row.err)) << stderr_;
    EXPECT_LT(peak_memory_, baseline_memory + (16 << 20)) << peak_memory_;
    const uint64_t sent = server_.BytesSent() - sent_before;
    if (row.max_download.empty()) {
      EXPECT_LT(sent, uint64_t{64} << 20);
    }
    EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
    EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
    // Served from the folder again.
    server_.SetSteps(kBase + std::string(row.endless),
                     {{0, "HTTP/1.0 200 OK\r\n\r\n" + ReadFile(Release(row.endless))}});
  }
}

// A server that compresses what nobody asked to be compressed: with a key, the manifest's
// signature sent so is told as not fetched (not as malformed), and a module sent so as a
// compressed body, not as other bytes than signed.
TEST_F(ReleaseTest, ACompressedAnswerIsToldAsSuchWithAKey) {
  PrepareRelease("20.10.31.0", "201020.0");
  struct Row {
    const char* compressed;
    int status;
    std::string err;  // what standard error starts with
  };
  const Row rows[] = {
      {"version_zmb.ini.minisig", 1,
       "The file \"version_zmb.ini\" from the download server cannot be trusted: its signature "
       "\"version_zmb.ini.minisig\" could not be fetched"},
      {"reports", 2,
       "reports: not installed: the server sent a compressed body (Content-Encoding: gzip) that "
       "was not asked for\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.compressed);
    const std::string served = ServedName(Release(), row.compressed);
    const ProgramResult gzip = RunProgram({"gzip", "-c", Release(served)});
    ASSERT_EQ(gzip.status, 0) << gzip.errors;
    server_.SetRaw(kBase + served, "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                       std::to_string(gzip.output.size()) + "\r\n\r\n" +
                                       gzip.output);
    AppFolder app;
    EXPECT_EQ(RunSilently(app, {{"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}}), row.status);
    EXPECT_TRUE(stderr_.starts_with(row.err)) << stderr_;
    EXPECT_FALSE(app.Exists("reports"));
    server_.SetSteps(kBase + served, {{0, "HTTP/1.0 200 OK\r\n\r\n" + ReadFile(Release(served))}});
  }
}

// A signed module far larger than the memory the installer may use goes to its file while
// it arrives and is hashed on the way: the real process's peak memory stays a fraction of it.
TEST_F(ReleaseTest, ASignedLargeModuleStreamsWithMemoryBounded) {
  constexpr int kMebibytes = 256;
  constexpr uint64_t kMostMemory = uint64_t{64} << 20;
  fs::copy_file(BuiltInstaller(), Release("Zembrant_installer"));
  Stamped(Release("Zembrant_installer"), "20.10.31.0");
  WriteFile(Release("version_zmb.ini"), "[VERSION]\nmoduls=big\nbig=2\n");
  WriteFile(Release("libmysqlclient.so"), "client library");
  {
    std::ofstream big(Release("big"), std::ios::binary);
    std::mt19937_64 random(21);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < kMebibytes; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) {
        const uint64_t word = random();
        std::memcpy(block.data() + j, &word, 8);
      }
      big.write(block.data(), block.size());
    }
  }
  Sign("key");

  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(RunProgram({"cmp", Release("big"), (app_.Path() / "big").string()}).status, 0);
  EXPECT_LE(peak_memory_, kMostMemory) << peak_memory_ << " bytes";
}

// The same under a private X server, for the windows of an interactive run.
class ReleaseWindowTest : public ReleaseTest {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    display_.Screenshot(ScreenshotFile(std::string(info->name()) + "_failed"));
  }
  VirtualDisplay display_;
};

// A download that cannot be trusted is no program fault: the window tells it in a message
// dialog that says nothing was installed, and the main window stays.
TEST_F(ReleaseWindowTest, ARefusedManifestIsToldInAMessageDialog) {
  PrepareRelease("20.10.31.0", "201020.0");
  std::string manifest = ReadFile(Release("version_zmb.ini"));
  manifest[manifest.find("reports=201020.0") + 15] ^= 1;  // 201020.0 -> 201020.1
  WriteFile(Release("version_zmb.ini"), manifest);
  Process installer(app_.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()},
                     {"ZEMBRANT_SERVER", server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
  const std::string window = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(window.empty());
  const std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display_.Key(question, "Return");

  const std::string dialog = display_.WaitForWindow("^Installing$", seconds(20), question);
  ASSERT_FALSE(dialog.empty()) << "no message dialog";
  display_.Screenshot(ScreenshotFile("release_refused_manifest"));
  EXPECT_EQ(display_.MessageText(dialog),
            "The file \"version_zmb.ini\" from the download server cannot be trusted: signature "
            "does not match the file.\n"
            "Nothing was installed or updated.");
  EXPECT_EQ(display_.VisibleWindows("^Zembrant_installer$").size(), 1u) << "an error dialog too";
  EXPECT_FALSE(app_.Exists("reports"));
  EXPECT_FALSE(app_.Exists("Zembrant"));
  EXPECT_FALSE(app_.Exists("uupdate.ini"));
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
  EXPECT_FALSE(app_.Exists("signed_manifest.ini"));

  display_.Key(dialog, "Return");
  ASSERT_TRUE(Eventually([&] { return display_.VisibleWindows("^Installing$").empty(); }));
  EXPECT_TRUE(installer.Running());
  EXPECT_FALSE(app_.Exists("reports"));
}

// A public key setting that cannot be used is told the same way, before anything is fetched.
TEST_F(ReleaseWindowTest, AnUnusableKeyIsToldInAMessageDialog) {
  PrepareRelease("20.10.31.0", "201020.0");
  Process installer(app_.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()},
                     {"ZEMBRANT_SERVER", server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", "RWQ-not-a-key"}});
  const std::string dialog = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(dialog.empty()) << "no message dialog";
  EXPECT_EQ(display_.MessageText(dialog),
            "ZEMBRANT_PUBLIC_KEY is not a minisign public key: the public key is not base64 of "
            "42 bytes.\n"
            "Nothing was installed or updated.");
  display_.Key(dialog, "Return");
  EXPECT_EQ(installer.WaitExit(seconds(10)), 1);
  EXPECT_TRUE(server_.RequestedPaths().empty());
  EXPECT_FALSE(app_.Exists("uupdate.ini"));
}

// A newer installer that is not taken is listed in the warning after an interactive run,
// which went on with the modules.
TEST_F(ReleaseWindowTest, ARefusedInstallerIsListedInTheWarning) {
  PrepareRelease("20.11.5.0", "201020.0");
  fs::remove(Release("Zembrant_installer.minisig"));
  Process installer(app_.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()},
                     {"ZEMBRANT_SERVER", server_.Url()},
                     {"ZEMBRANT_PUBLIC_KEY", PublicLine("key")}});
  const std::string question = display_.WaitForWindow("^Installing$");
  ASSERT_FALSE(question.empty());
  display_.Key(question, "Return");
  const std::string warning = display_.WaitForWindow("^Installing$", seconds(20), question);
  ASSERT_FALSE(warning.empty()) << "no warning";
  EXPECT_EQ(display_.MessageText(warning),
            "These files could not be installed:\n"
            "Zembrant_installer: not replaced: its signature could not be fetched (the server "
            "answered 404)\n\n"
            "The application may be older than the one on the server. Start the installer "
            "again later to complete the update.");
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
  display_.Key(warning, "Return");
}

// What an attack on the served folder is after.
enum class Target {
  kManifest,   // refused: the run stops with the reason, nothing changes
  kModule,     // "reports" is skipped like a failed download; the run goes on
  kInstaller,  // no self-update; the run goes on with the old installer
};

// One attack: a release that offers reports 201106.0 and the new module charts, signed by
// the vendor, then changed by an attacker (slip) in the folder or in the server's answers.
struct Attack {
  const char* name;
  const char* installer_version;  // the stamp of the release's installer
  std::function<void(ReleaseTest&)> slip;
  Target target;
  // kManifest: part of the reason why the manifest cannot be trusted; kInstaller: why the
  // installer was not replaced
  std::string reason = "";
};

void Replace(const std::string& file, const std::string& from, const std::string& to) {
  std::string text = ReadFile(file);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << " holds no " << from;
  WriteFile(file, text.replace(at, from.size(), to));
}

const Attack kAttacks[] = {
    {"manifest signature missing", "20.10.31.0",
     [](ReleaseTest& t) { fs::remove(t.Release("version_zmb.ini.minisig")); }, Target::kManifest,
     "its signature \"version_zmb.ini.minisig\" could not be fetched"},
    {"manifest and installer signed by another key", "20.11.5.0",
     [](ReleaseTest& t) { t.Sign("other"); }, Target::kManifest, "signed by another key"},
    {"manifest bit-flipped", "20.10.31.0",
     [](ReleaseTest& t) {
       std::string manifest = ReadFile(t.Release("version_zmb.ini"));
       manifest[manifest.find("reports=201106.0") + 15] ^= 1;  // 201106.0 -> 201106.1
       WriteFile(t.Release("version_zmb.ini"), manifest);
     },
     Target::kManifest, "signature does not match the file"},
    {"trusted comment edited", "20.10.31.0",
     [](ReleaseTest& t) {  // a much later signing time, to pass for the newest release
       Replace(t.Release("version_zmb.ini.minisig"),
               "trusted comment: timestamp:", "trusted comment: timestamp:9");
     },
     Target::kManifest, "trusted comment was changed"},
    {"manifest signature made for another file", "20.10.31.0",
     [](ReleaseTest& t) {
       t.MinisignManifest("timestamp:" + std::to_string(std::time(nullptr)) +
                          "\tfile:version_zmb.html");
     },
     Target::kManifest,
     "the trusted comment names the file \"version_zmb.html\", not \"version_zmb.ini\""},
    {"manifest signature without a signing time", "20.10.31.0",
     [](ReleaseTest& t) { t.MinisignManifest("file:version_zmb.ini"); }, Target::kManifest,
     "the trusted comment has no timestamp"},
    {"manifest signed in the future (a signing machine with a wrong date)", "20.10.31.0",
     [](ReleaseTest& t) {
       t.MinisignManifest("timestamp:" + std::to_string(std::time(nullptr) + 3 * 86400) +
                          "\tfile:version_zmb.ini");
     },
     Target::kManifest, "it was signed in the future"},
    {"older manifest replayed", "20.10.31.0",
     [](ReleaseTest& t) {
       // Validly signed, 100 s before the manifest the installer accepted last.
       const std::string state = t.app_.Read("signed_manifest.ini");
       const int64_t accepted = std::stoll(state.substr(state.find("timestamp=") + 10));
       t.MinisignManifest("timestamp:" + std::to_string(accepted - 100) + "\tfile:version_zmb.ini");
     },
     Target::kManifest, "; an older release is being offered again"},
    {"module bytes altered, same size", "20.10.31.0",
     [](ReleaseTest& t) { Replace(t.Served("reports"), "reports module", "REPORTS MODULE"); },
     Target::kModule},
    {"another module's signed bytes under the module's name", "20.10.31.0",
     [](ReleaseTest& t) {
       ASSERT_EQ(fs::file_size(t.Served("charts")), fs::file_size(t.Served("reports")));
       fs::copy_file(t.Served("charts"), t.Served("reports"), fs::copy_options::overwrite_existing);
     },
     Target::kModule},
    {"module longer than signed", "20.10.31.0",
     [](ReleaseTest& t) { std::ofstream(t.Served("reports"), std::ios::app) << " with a virus"; },
     Target::kModule},
    {"endless chunked body for a module", "20.10.31.0",
     [](ReleaseTest& t) {
       t.server_.SetSteps(std::string(kBase) + ServedName(t.Release(), "reports"), EndlessAnswer());
     },
     Target::kModule},
    {"installer changed after signing", "20.11.5.0",
     [](ReleaseTest& t) {
       std::ofstream(t.Release("Zembrant_installer"), std::ios::app) << "tampered";
     },
     Target::kInstaller, "its signature does not verify (signature does not match the file)"},
    {"installer signed but older than the running one", "20.10.1.0",
     [](ReleaseTest& t) { WriteFile(t.Release("version_zmb.html"), "201105.0\n"); },
     Target::kInstaller, "its version 201001.0 is not newer than this installer's"},
    {"installer not signed", "20.11.5.0",
     [](ReleaseTest& t) { fs::remove(t.Release("Zembrant_installer.minisig")); },
     Target::kInstaller, "its signature could not be fetched (the server answered 404)"},
    {"installer signed but built for systems with a library this one lacks", "20.11.5.0",
     [](ReleaseTest& t) {
       const std::string command =
           "patchelf --add-needed libzb-missing.so.1 '" + t.Release("Zembrant_installer") + "'";
       ASSERT_EQ(std::system(command.c_str()), 0);
       t.Sign("key");
     },
     Target::kInstaller,
     "it does not start on this system (error while loading shared libraries: "
     "libzb-missing.so.1: cannot open shared object file: No such file or directory)"},
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class AttackTest : public ReleaseTest, public testing::WithParamInterface<Attack> {};

// Every attack on a folder served to an installed application: the installed modules and the
// installer stay as they are, no copy of the installer is started, and a refused manifest
// stops the run with its reason, changing nothing at all.
TEST_P(AttackTest, LeavesTheInstalledModulesAndTheInstallerAsTheyAre) {
  const Attack& attack = GetParam();
  PrepareRelease("20.10.31.0", "201020.0");
  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  ASSERT_EQ(app_.Read("reports"), "reports module 201020.0");
  const auto installed = Snapshot(app_.Path());

  PrepareRelease(attack.installer_version, "201106.0", /*with_charts=*/true);
  attack.slip(*this);
  const auto requested_before = [this] {
    std::map<std::string, int> counts;
    for (const char* name : {"reports", "charts", "libmysqlclient.so", "Zembrant_installer"})
      counts[name] = Requests(name);
    return counts;
  }();
  const uint64_t sent_before = server_.BytesSent();
  const std::optional<int> status = RunInstaller();
  ASSERT_TRUE(status.has_value()) << "the run did not end";
  const uint64_t sent = server_.BytesSent() - sent_before;
  auto fetched = [&](const char* name) { return Requests(name) - requested_before.at(name); };

  auto after = Snapshot(app_.Path());
  EXPECT_TRUE(ProcessesRunningFrom(app_.Path()).empty());
  EXPECT_EQ(after["Zembrant_installer"], installed.at("Zembrant_installer"));
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  EXPECT_FALSE(app_.Exists("version_zmb.ini"));
  switch (attack.target) {
    case Target::kManifest:
      EXPECT_EQ(status, 1);
      {
        // The error alone, on one line of standard error, after the line of an installer
        // that was offered and refused too.
        std::string error = stderr_;
        if (std::string(attack.installer_version) != "20.10.31.0") {
          EXPECT_TRUE(error.starts_with("Zembrant_installer: not replaced: ")) << stderr_;
          error.erase(0, error.find('\n') + 1);
        }
        EXPECT_TRUE(error.starts_with(
            "The file \"version_zmb.ini\" from the download server cannot be trusted: "))
            << stderr_;
        EXPECT_NE(error.find(attack.reason), std::string::npos) << stderr_;
        EXPECT_TRUE(error.ends_with(".\n")) << stderr_;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << stderr_;
      }
      EXPECT_TRUE(after == installed);  // signed_manifest.ini and uupdate.ini included
      EXPECT_EQ(fetched("reports") + fetched("charts") + fetched("libmysqlclient.so"), 0);
      break;
    case Target::kModule:
      // The run finished, and says which module it could not install.
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(stderr_.starts_with("reports: not installed: ")) << stderr_;
      EXPECT_GE(fetched("reports"), 1);
      EXPECT_EQ(after["reports"], installed.at("reports"));
      EXPECT_EQ(after["Zembrant"], installed.at("Zembrant"));
      EXPECT_EQ(after["libmysqlclient.so"], installed.at("libmysqlclient.so"));
      EXPECT_EQ(app_.Read("charts"), kCharts);  // the run went on past the skip
      EXPECT_NE(app_.Read("uupdate.ini").find("reports=201020.0\n"), std::string::npos);
      EXPECT_NE(app_.Read("uupdate.ini").find("charts=201106.0\n"), std::string::npos);
      EXPECT_FALSE(app_.Exists("reports_upd"));
      // A body past its signed size is cut off there, not read on up to the download cap:
      // the server got rid of little more than what the sockets between them hold.
      EXPECT_LT(sent, uint64_t{64} << 20);
      break;
    case Target::kInstaller:
      // Told, and the old installer carries on with the run.
      EXPECT_EQ(status, 2);
      EXPECT_EQ(stderr_, "Zembrant_installer: not replaced: " + attack.reason + "\n");
      EXPECT_EQ(fetched("Zembrant_installer"), 1);
      EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
      EXPECT_EQ(app_.Read("charts"), kCharts);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTest, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (*c == '\'') continue;  // "module's" -> "Modules"
                             if (!std::isalnum(static_cast<unsigned char>(*c))) {
                               upper = true;
                             } else {
                               name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                               upper = false;
                             }
                           }
                           return name;
                         });

}  // namespace
}  // namespace zb::test
