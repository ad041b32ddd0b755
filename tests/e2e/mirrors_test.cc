// The real installer with several download servers (mirrors) in ZEMBRANT_SERVER, each
// serving a release signed by the vendor's key: a dead first server, one that fails one file,
// one that lags with an older signed release; and the cap on the rate that ZEMBRANT_MAX_RATE
// sets for a whole run.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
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
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";

// The vendor's key, two download folders (a main server and a mirror) on loopback servers,
// and an application folder with an installer of FileVersion 20.10.31.0.
class MirrorsTest : public testing::Test {
 public:
  MirrorsTest() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    for (const std::string site : {"main", "mirror"}) {
      fs::create_directory(Folder(site));
      Server(site).ServeFolder(kBase, Folder(site));
    }
    EXPECT_EQ(Publish({"stamp", app_.Installer().string(), "20.10.31.0"}).status, 0);
  }

  std::string Folder(const std::string& site, const std::string& name = "") const {
    return sites_.Path(site) + (name.empty() ? "" : "/" + name);
  }
  TestHttpServer& Server(const std::string& site) { return site == "main" ? main_ : mirror_; }

  // Publishes a release in site's folder: the installer (of the application's version unless
  // installer says another), the modules (reports at its version, and charts) and the
  // manifest, signed with the key as signed at signed_at.
  void PublishRelease(const std::string& site, const std::string& reports, int64_t signed_at,
                      const std::string& installer = "") {
    FillRelease(Folder(site), {{"Zembrant", "201105.2", "#!/bin/sh\n"},
                               {"reports", reports, "reports module " + reports},
                               {"charts", "201106.0", "charts module"}});
    if (!installer.empty()) {
      ASSERT_EQ(Publish({"stamp", Folder(site, "Zembrant_installer"), installer}).status, 0);
    }
    const ProgramResult signed_ = Publish({"sign", "--key", keys_.Path("key.key"), Folder(site)});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
    const ProgramResult dated = RunProgram(
        {"minisign", "-S", "-s", keys_.Path("key.key"), "-m", Folder(site, "version_zmb.ini"), "-t",
         "timestamp:" + std::to_string(signed_at) + "\tfile:version_zmb.ini"});
    ASSERT_EQ(dated.status, 0) << dated.errors;
  }

  // Runs the installer (silently, or with arguments) with the key and these servers; env adds
  // to that. Its exit status, nullopt when it did not end.
  std::optional<int> Run(const std::string& servers, std::map<std::string, std::string> env = {},
                         const std::vector<std::string>& arguments = {"-x", "1"}) {
    env.insert({{"DISPLAY", ""},
                {"ZEMBRANT_SERVER", servers},
                {"ZEMBRANT_PUBLIC_KEY", PublicKeyLine(keys_.Path("key.pub"))}});
    const Clock::time_point start = Clock::now();
    Process installer(app_.Installer(), arguments, fs::temp_directory_path(), env);
    const std::optional<int> status = installer.WaitExit(seconds(120));
    seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    stdout_ = installer.Stdout();
    stderr_ = installer.Stderr();
    return status;
  }

  // How many times site's server was asked for the file the installer fetches for name.
  int Requests(const std::string& site, const std::string& name) {
    return static_cast<int>(
        Server(site).RequestsFor(kBase + ServedName(Folder(site), name)).size());
  }

  TempDir keys_, sites_;
  TestHttpServer main_, mirror_;
  AppFolder app_;
  std::string stdout_, stderr_;
  double seconds_ = 0;
};

const char kInstalledLines[] =
    "libmysqlclient.so: installed\nZembrant: installed 201105.2\nreports: installed 201106.0\n"
    "charts: installed 201106.0\n";

// A first server that is down costs its tries once: every file then comes from the next, and
// the run ends as with one server.
TEST_F(MirrorsTest, ADeadFirstServerGivesWayToTheNextForTheWholeRun) {
  PublishRelease("mirror", "201106.0", std::time(nullptr) - 60);
  RefusingLoopbackPort dead;
  ASSERT_EQ(Run("http://" + dead.Address() + " " + mirror_.Url()), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(stdout_, kInstalledLines);
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_EQ(app_.Read("charts"), "charts module");
}

// A server that answers 503 for one file only: that file comes from the next server after
// its tries, and the files after it are asked of the next server first. Each file is still
// the signed one, wherever it came from.
TEST_F(MirrorsTest, AFileOneServerFailsComesFromTheNextWhichIsAskedFirstFromThenOn) {
  const int64_t signed_at = std::time(nullptr) - 60;
  PublishRelease("main", "201106.0", signed_at);
  PublishRelease("mirror", "201106.0", signed_at);
  const std::string reports = kBase + ServedName(Folder("main"), "reports");
  main_.AddFaults(reports, std::vector<TestHttpServer::Fault>(
                               4, TestHttpServer::Fault::Status(503, /*retry_after=*/"0")));
  ASSERT_EQ(Run(main_.Url() + " " + mirror_.Url(), {{"ZEMBRANT_PARALLEL", "1"}}), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(stdout_, kInstalledLines);
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_EQ(app_.Read("charts"), "charts module");
  EXPECT_EQ(Requests("main", "Zembrant"), 1);
  EXPECT_EQ(Requests("main", "reports"), 4);
  EXPECT_EQ(Requests("mirror", "reports"), 1);
  EXPECT_EQ(Requests("main", "charts"), 0);
  EXPECT_EQ(Requests("mirror", "charts"), 1);
}

// A server that gives the manifest but not its signature: the pair comes from the next one.
TEST_F(MirrorsTest, AServerWithoutTheManifestsSignatureGivesWayToTheNext) {
  const int64_t signed_at = std::time(nullptr) - 60;
  PublishRelease("main", "201106.0", signed_at);
  PublishRelease("mirror", "201106.0", signed_at);
  fs::remove(Folder("mirror", "version_zmb.ini.minisig"));
  ASSERT_EQ(Run(mirror_.Url() + " " + main_.Url()), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(stdout_, kInstalledLines);
  EXPECT_EQ(main_.RequestsFor(std::string(kBase) + "version_zmb.ini.minisig").size(), 1u);
  EXPECT_EQ(Requests("mirror", "reports"), 0);
  EXPECT_EQ(Requests("main", "reports"), 1);
}

// A newer installer whose signature its server lacks: the installer and its signature come
// from the next server, and the new installer runs the modules.
TEST_F(MirrorsTest, ANewInstallerWithoutItsSignatureOnOneServerComesWithItFromTheNext) {
  const int64_t signed_at = std::time(nullptr) - 60;
  PublishRelease("main", "201106.0", signed_at, "20.11.5.0");
  PublishRelease("mirror", "201106.0", signed_at, "20.11.5.0");
  fs::remove(Folder("mirror", "Zembrant_installer.minisig"));
  ASSERT_EQ(Run(mirror_.Url() + " " + main_.Url()), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  EXPECT_TRUE(app_.Read("Zembrant_installer") == ReadFile(Folder("main", "Zembrant_installer")));
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_EQ(mirror_.RequestsFor(std::string(kBase) + "Zembrant_installer").size(), 1u);
  EXPECT_EQ(main_.RequestsFor(std::string(kBase) + "Zembrant_installer").size(), 1u);
  EXPECT_EQ(main_.RequestsFor(std::string(kBase) + "Zembrant_installer.minisig").size(), 1u);
}

// A file that no server gives is told with what each server said; the others are installed.
TEST_F(MirrorsTest, AFileNoServerGivesIsToldWithEachServersAnswer) {
  const int64_t signed_at = std::time(nullptr) - 60;
  PublishRelease("main", "201106.0", signed_at);
  PublishRelease("mirror", "201106.0", signed_at);
  for (const std::string site : {"main", "mirror"})
    fs::remove(Folder(site, ServedName(Folder(site), "charts")));
  ASSERT_EQ(Run(main_.Url() + " " + mirror_.Url()), 2) << stderr_;
  EXPECT_EQ(stderr_, "charts: not installed: " + main_.Url() + ": the server answered 404; " +
                         mirror_.Url() + ": the server answered 404\n");
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_FALSE(app_.Exists("charts"));
}

// A mirror that lags with an older signed release, once the folder has taken the newer one:
// its manifest is skipped with a line naming it (by a run and by --check), the manifest
// comes from the next server, and so does every file after it. Alone, it is refused as
// before.
TEST_F(MirrorsTest, AServerWithAnOlderSignedReleaseIsSkippedWithALineNamingIt) {
  const int64_t now = std::time(nullptr);
  PublishRelease("main", "201106.0", now - 60);
  PublishRelease("mirror", "201020.0", now - 7200);
  ASSERT_EQ(Run(main_.Url()), 0) << stderr_;
  ASSERT_EQ(app_.Read("reports"), "reports module 201106.0");

  const std::string skipped = mirror_.Url() +
                              ": version_zmb.ini is older than the one accepted on " +
                              UtcMinute(now - 60) + "; skipped\n";
  const std::string both = mirror_.Url() + " " + main_.Url();
  EXPECT_EQ(Run(both, {}, {"--check"}), 0) << stderr_;
  EXPECT_EQ(stderr_, skipped);
  EXPECT_EQ(stdout_, "");

  fs::remove(app_ / "reports");  // so that the run fetches it again
  ASSERT_EQ(Run(both), 0) << stderr_;
  EXPECT_EQ(stderr_, skipped);
  EXPECT_EQ(stdout_, "reports: installed 201106.0\n");
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
  EXPECT_EQ(Requests("mirror", "reports"), 0);
  EXPECT_EQ(Requests("main", "reports"), 2);

  // With only the lagging server there is no other: its manifest is refused as always.
  EXPECT_EQ(Run(mirror_.Url()), 1);
  EXPECT_NE(stderr_.find("; an older release is being offered again"), std::string::npos)
      << stderr_;
  EXPECT_EQ(stderr_.find("skipped"), std::string::npos) << stderr_;
  EXPECT_EQ(app_.Read("reports"), "reports module 201106.0");
}

// ZEMBRANT_MAX_RATE caps the whole run: 3 MiB under 1 MiB a second take at least about 2.5 s
// (a lower bound only, which load cannot break). A value that does not parse stops the run at
// start, naming the setting.
TEST_F(MirrorsTest, TheRateCapHoldsTheRunBackAndABadValueStopsItAtStart) {
  FillRelease(Folder("main"), {{"big", "201106.0", std::string(3 << 20, 'b')}});
  const ProgramResult signed_ = Publish({"sign", "--key", keys_.Path("key.key"), Folder("main")});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  for (const std::string bad : {"fast", "0", "8X", "1.5M", "M", "-1k"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(main_.Url(), {{"ZEMBRANT_MAX_RATE", bad}}), 1);
    EXPECT_EQ(stderr_,
              "ZEMBRANT_MAX_RATE must be a number of bytes a second greater than 0, with k (1024) "
              "or M (1048576) after it if wanted, not \"" +
                  bad + "\".\n");
    EXPECT_FALSE(app_.Exists("big"));
  }
  ASSERT_EQ(Run(main_.Url(), {{"ZEMBRANT_MAX_RATE", "1M"}}), 0) << stderr_;
  EXPECT_EQ(app_.Read("big"), std::string(3 << 20, 'b'));
  EXPECT_GE(seconds_, 2.5);
  // 1024k is the same cap.
  fs::remove(app_ / "big");
  ASSERT_EQ(Run(main_.Url(), {{"ZEMBRANT_MAX_RATE", "1024k"}}), 0) << stderr_;
  EXPECT_GE(seconds_, 2.5);
}

}  // namespace
}  // namespace zb::test
