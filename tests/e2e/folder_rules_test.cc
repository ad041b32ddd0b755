// The installer and zembrant-publish read a download folder by the same rules: each manifest
// below goes through the real zembrant-publish (check, and sign where it can) and through
// the installer's run against a loopback server serving that folder, with the vendor's key
// when it was signed. Both must list the same modules, refuse the same names, and the
// installer must install every other one with the signed size and digest and record its
// listed version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scoped_current_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "update/installation_run.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::WriteFile;

class NoProgress : public InstallationProgress {
 public:
  void SetMax(int) override {}
  void SetPosition(int) override {}
  void ProcessMessages() override {}
};

struct ManifestCase {
  std::string name;
  std::string manifest;
  std::vector<std::string> files;  // module files in the folder
  // What both programs must make of it: the names installed (in order), with the version
  // text recorded for each, and the names refused.
  std::vector<std::pair<std::string, std::string>> installed;
  std::vector<std::string> refused;
};

// The names zembrant-publish's report refuses as module names, in order.
std::vector<std::string> RefusedByPublish(const std::string& report) {
  std::vector<std::string> names;
  const std::string marker = "the module name \"";
  for (size_t at = 0; (at = report.find(marker, at)) != std::string::npos;) {
    at += marker.size();
    size_t end = report.find("\" is not a plain file name", at);
    const size_t other = report.find("\" cannot be", at);
    if (other < end) end = other;
    names.push_back(report.substr(at, end - at));
  }
  return names;
}

TEST(FolderRulesTest, InstallerAndPublishReadEachManifestAlike) {
  TempDir keys;
  const ProgramResult made =
      RunProgram({"minisign", "-G", "-W", "-p", keys.Path("key.pub"), "-s", keys.Path("key.key")});
  ASSERT_EQ(made.status, 0) << made.errors;
  const std::string public_text = ReadFile(keys.Path("key.pub"));
  const Result<TrustedKeys> key = ParsePublicKeys(public_text);
  ASSERT_TRUE(key);

  const ManifestCase cases[] = {
      {"plain names",
       "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201020.0\n",
       {"Zembrant", "reports"},
       {{"Zembrant", "201105.2"}, {"reports", "201020.0"}},
       {}},
      {"quoted names with \";\" in them",
       "[VERSION]\nmoduls=\"a;x\";\"b;y\"\na;x=1\nb;y=2\n",
       {"a;x", "b;y"},
       {{"a;x", "1"}, {"b;y", "2"}},
       {}},
      {"a quoted name with doubled quotes",
       "[VERSION]\nmoduls=\"q\"\"uote\";x\nq\"uote=3\nx=4\n",
       {"q\"uote", "x"},
       {{"q\"uote", "3"}, {"x", "4"}},
       {}},
      {"the whole list quoted", "[VERSION]\nmoduls=\"a;b\"\na;b=5\n", {"a;b"}, {{"a;b", "5"}}, {}},
      {"other letter case, CRLF lines and a quoted version",
       "[version]\r\nMODULS=a;b\r\nA=1.5\r\nb=\"2\"\r\n",
       {"a", "b"},
       {{"a", "1.5"}, {"b", "2"}},
       {}},
      {"names that are no plain file names",
       "[VERSION]\nmoduls=ok;;../up;sub/x;.;..\nok=1\n",
       {"ok"},
       {{"ok", "1"}},
       {"", "../up", "sub/x", ".", ".."}},
      {"an empty name after a final separator",
       "[VERSION]\nmoduls=a;\na=1\n",
       {"a"},
       {{"a", "1"}},
       {""}},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::create_directory(folder);
    WriteFile(folder + "/version_zmb.ini", c.manifest);
    for (const std::string& file : c.files) WriteFile(folder + "/" + file, "bytes of " + file);
    WriteFile(folder + "/libmysqlclient.so", "client library");
    fs::copy_file(ZB_INSTALLER, folder + "/Zembrant_installer");
    WriteFile(folder + "/version_zmb.html", VersionStringFromFileVersion(ZB_FILE_VERSION) + "\n");

    const ProgramResult checked = RunProgram({ZB_PUBLISH, "check", folder});
    EXPECT_EQ(RefusedByPublish(checked.errors), c.refused) << checked.errors;
    const bool signs = c.refused.empty();
    EXPECT_EQ(checked.status, signs ? 0 : 1) << checked.errors;
    if (signs) {
      const ProgramResult signed_ =
          RunProgram({ZB_PUBLISH, "sign", "--key", keys.Path("key.key"), folder});
      ASSERT_EQ(signed_.status, 0) << signed_.errors;
      const ProgramResult verified =
          RunProgram({ZB_PUBLISH, "check", "--public-key", public_text, folder});
      EXPECT_EQ(verified.status, 0) << verified.errors;
    }

    test::TestHttpServer server;
    server.ServeFolder(kDownloadPath, folder);
    const std::string app = work.Path("app");
    fs::create_directory(app);
    test::ScopedCurrentDirectory cwd(app);
    TIniPropStorage installed_versions(kInstalledVersionsFile, kVersionSection);
    TIniPropStorage manifest;
    NoProgress progress;
    RunReport report;
    RunInstallation(server.Url() + kDownloadPath, installed_versions, manifest, progress, report,
                    HttpSettings(std::chrono::milliseconds(5000)), signs ? &*key : nullptr);
    ASSERT_TRUE(report.manifest_fetched) << report.manifest_problem;
    std::vector<std::pair<std::string, std::string>> installed;
    std::vector<std::string> refused;
    for (const FileOutcome& file : report.files) {
      if (file.name == kClientLibrary) continue;
      if (file.kind == FileOutcome::Kind::kUnsafeName) {
        refused.push_back(file.name);
      } else {
        EXPECT_EQ(file.kind, FileOutcome::Kind::kInstalled) << file.name << ": " << file.reason;
        EXPECT_EQ(ReadFile(file.name), "bytes of " + file.name);
        installed.emplace_back(file.name, ReadModuleVersion(installed_versions, file.name));
      }
    }
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(refused, c.refused);
  }
}

}  // namespace
}  // namespace zb
