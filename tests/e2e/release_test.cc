// A release as a vendor makes it with zembrant-publish (stamp, sign, serve), taken by real
// installers that verify it with the vendor's public key, silently and without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::string kApplication = "#!/bin/sh\necho started > started\n";

ProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ZB_PUBLISH);
  return RunProgram(arguments);
}

// A key pair of minisign's, the vendor's download folder on a loopback server, and an
// application folder with an installer of FileVersion 20.10.31.0.
class ReleaseTest : public testing::Test {
 protected:
  ReleaseTest() {
    for (const std::string name : {"key", "other"}) {
      const ProgramResult made =
          RunProgram({"minisign", "-G", "-W", "-p", keys_.Path(name + ".pub"), "-s",
                      keys_.Path(name + ".key")});
      if (made.status != 0) throw std::runtime_error("minisign -G: " + made.errors);
    }
    fs::create_directory(Release());
    server_.ServeFolder(kBase, Release());
    Stamped(app_.Installer().string(), "20.10.31.0");
  }

  std::string Release() const { return site_.Path("linux"); }
  std::string PublicLine(const std::string& name) const {
    std::ifstream in(keys_.Path(name + ".pub"));
    std::string line;
    std::getline(in, line);  // the comment
    std::getline(in, line);
    return line;
  }

  // Stamps file with file_version as a vendor does.
  static void Stamped(const std::string& file, const std::string& file_version) {
    const ProgramResult stamped = Publish({"stamp", file, file_version});
    ASSERT_EQ(stamped.status, 0) << stamped.errors;
  }

  // Fills the release folder: the built installer stamped file_version, the modules and the
  // manifest; then signs it with the key.
  void PrepareRelease(const std::string& file_version, const std::string& reports) {
    fs::copy_file(BuiltInstaller(), Release() + "/Zembrant_installer",
                  fs::copy_options::overwrite_existing);
    Stamped(Release() + "/Zembrant_installer", file_version);
    WriteFile(Release() + "/version_zmb.ini",
              "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=" + reports + "\n");
    WriteFile(Release() + "/Zembrant", kApplication);
    WriteFile(Release() + "/reports", "reports module " + reports);
    WriteFile(Release() + "/libmysqlclient.so", "client library");
    const ProgramResult signed_ = Publish({"sign", "--key", keys_.Path("key.key"), Release()});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
    const ProgramResult checked = Publish({"check", "--public-key", PublicLine("key"), Release()});
    ASSERT_EQ(checked.status, 0) << checked.errors;
  }

  // Runs the application folder's installer silently without a display; its exit status.
  std::optional<int> RunInstaller(const std::string& key_name = "key") {
    Process installer(app_.Installer(), {"-x", "1"}, fs::temp_directory_path(),
                      {{"DISPLAY", ""},
                       {"ZEMBRANT_SERVER", server_.Url()},
                       {"ZEMBRANT_PUBLIC_KEY", PublicLine(key_name)}});
    std::optional<int> status = installer.WaitExit(seconds(60));
    stderr_ = installer.Stderr();
    return status;
  }

  int Requests(const std::string& name) const {
    const std::vector<std::string> paths = server_.RequestedPaths();
    return static_cast<int>(std::count(paths.begin(), paths.end(), kBase + name));
  }

  TempDir keys_, site_;
  TestHttpServer server_;
  AppFolder app_;
  std::string stderr_;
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
  EXPECT_TRUE(app_.Read("Zembrant_installer") == ReadFile(Release() + "/Zembrant_installer"));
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

TEST_F(ReleaseTest, AModuleChangedAfterSigningIsNotInstalled) {
  PrepareRelease("20.10.31.0", "201020.0");
  WriteFile(Release() + "/reports", "reports module 201020.0 with a virus");
  EXPECT_EQ(RunInstaller(), 2) << stderr_;
  EXPECT_FALSE(app_.Exists("reports"));
  // Longer than signed: cut off as soon as it passes the signed size.
  EXPECT_NE(stderr_.find("reports: not installed: the server sent more than the signed size"),
            std::string::npos)
      << stderr_;
  EXPECT_EQ(app_.Read("Zembrant"), kApplication);
}

TEST_F(ReleaseTest, AnInstallerChangedAfterSigningIsNotStarted) {
  PrepareRelease("20.11.5.0", "201020.0");
  std::ofstream(Release() + "/Zembrant_installer", std::ios::app) << "tampered";
  const std::string old_installer = app_.Read("Zembrant_installer");
  EXPECT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer);
  EXPECT_FALSE(app_.Exists("Zembrant_installer_upd"));
  EXPECT_EQ(app_.Read("reports"), "reports module 201020.0");
}

TEST_F(ReleaseTest, AFolderSignedWithAnotherKeyInstallsNothing) {
  PrepareRelease("20.11.5.0", "201020.0");
  const std::string old_installer = app_.Read("Zembrant_installer");
  EXPECT_EQ(RunInstaller("other"), 1) << stderr_;
  EXPECT_NE(stderr_.find("\"version_zmb.ini\" from the download server cannot be trusted: signed "
                         "by another key"),
            std::string::npos)
      << stderr_;
  EXPECT_FALSE(app_.Exists("reports"));
  EXPECT_FALSE(app_.Exists("Zembrant"));
  EXPECT_TRUE(app_.Read("Zembrant_installer") == old_installer);
}

TEST_F(ReleaseTest, AnUnsignedFolderInstallsNothingWhenAKeyIsSet) {
  PrepareRelease("20.10.31.0", "201020.0");
  for (const char* signature : {"version_zmb.ini.minisig", "Zembrant_installer.minisig"}) {
    fs::remove(Release() + "/" + signature);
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

}  // namespace
}  // namespace zb::test
