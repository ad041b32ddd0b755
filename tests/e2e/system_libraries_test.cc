// The installer and the system's libcurl, as on a customer's machine: the binary does not
// link it, takes libcurl-gnutls where libcurl.so.4 is missing, and where neither is there it
// says which package to install, ends with status 1 and leaves the folder as it was. A
// library is hidden by covering its file with an empty one in a private mount namespace
// (so these tests need root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr char kMissingMessage[] =
    "The installer needs libcurl 4 for its downloads, and this system has none (neither "
    "libcurl.so.4 nor libcurl-gnutls.so.4 could be loaded). Install it with the system's "
    "package manager: on Debian and Ubuntu the package libcurl4 (named libcurl4t64 on "
    "Debian 13, Ubuntu 24.04 and later) or libcurl3-gnutls; on Fedora the package libcurl.";

// The file the dynamic loader takes for a library name, from the system's library cache.
std::string LibraryFile(const std::string& name) {
  std::istringstream lines(RunProgram({"ldconfig", "-p"}).output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\t" + name + " (") == 0 && line.find("x86-64") != std::string::npos)
      return line.substr(line.rfind("=> ") + 3);
  }
  return "";
}

// Each file and its bytes, below folder.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files[entry.path().lexically_relative(folder).string()] = ReadFile(entry.path().string());
  return files;
}

class SystemLibrariesTest : public DisplayTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "hiding a library needs a mount namespace (root)";
    std::ofstream(empty_.Path("empty")).flush();
  }
  // Starts the installer with these libraries hidden.
  Process StartWithout(const std::vector<std::string>& libraries,
                       const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& env) {
    std::string script = "set -e\n";
    for (const std::string& name : libraries) {
      std::string file = LibraryFile(name);
      EXPECT_FALSE(file.empty()) << name << " is not installed";
      script += "mount --bind '" + empty_.Path("empty") + "' '" + file + "'\n";
    }
    script += "exec \"$@\"\n";
    std::vector<std::string> words = {"--mount", "sh", "-c",
                                      script,    "sh", app_.Installer().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return Process("/usr/bin/unshare", words, fs::temp_directory_path(), env);
  }

  TempDir empty_;
  AppFolder app_;
};

const std::vector<std::string> kBothLibraries = {"libcurl.so.4", "libcurl-gnutls.so.4"};

TEST_F(SystemLibrariesTest, WithoutLibcurlASilentRunNamesThePackageAndChangesNothing) {
  app_.Write("uupdate.ini", "[VERSION]\nreports=201020.0\n");
  const auto before = Contents(app_.Path());
  for (std::string display : {"", "with"}) {
    SCOPED_TRACE(display.empty() ? "no display" : "a display");
    if (!display.empty()) display = display_.Name();
    Process installer =
        StartWithout(kBothLibraries, {"-x", "1"},
                     {{"DISPLAY", display}, {"ZEMBRANT_SERVER", "http://127.0.0.1:9"}});
    bool something_shown = false;
    EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 1);
    EXPECT_FALSE(something_shown);
    EXPECT_EQ(installer.Stderr(), std::string(kMissingMessage) + "\n");
    EXPECT_EQ(installer.Stdout(), "");
    EXPECT_EQ(Contents(app_.Path()), before);
  }
}

TEST_F(SystemLibrariesTest, WithoutLibcurlAnInteractiveRunShowsTheMessage) {
  const auto before = Contents(app_.Path());
  Process installer =
      StartWithout(kBothLibraries, {},
                   {{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", "http://127.0.0.1:9"}});
  const std::string dialog = display_.WaitForWindow("^Zembrant_installer$");
  ASSERT_FALSE(dialog.empty()) << "no message";
  EXPECT_EQ(display_.VisibleWindows().size(), 1u);  // no main window behind it
  EXPECT_EQ(display_.MessageText(dialog).find(kMissingMessage), 0u);
  display_.Key(dialog, "Return");
  EXPECT_EQ(installer.WaitExit(seconds(10)), 1);
  EXPECT_EQ(Contents(app_.Path()), before);
}

// libcurl-gnutls alone (as on a minimal Debian 11) carries a whole run over https, trusting
// the configured CA file, which that TLS back end takes from a file only.
TEST_F(SystemLibrariesTest, TheGnuTlsLibcurlAloneInstallsOverHttps) {
  TestPki pki;
  TestHttpServer server(pki.Localhost());
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "version_zmb.ini",
                 "[VERSION]\nmoduls=reports\nreports=201020.0\n");
  server.SetFile(std::string(kBase) + "reports", "reports module");
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
  Process installer = StartWithout(
      {"libcurl.so.4"}, {"-x", "1"},
      {{"DISPLAY", ""}, {"ZEMBRANT_SERVER", server.Url()}, {"ZEMBRANT_CA_FILE", pki.CaFile()}});
  EXPECT_EQ(installer.WaitExit(seconds(30)), 0) << installer.Stderr();
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_EQ(app_.Read("libmysqlclient.so"), "client library");
  EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nreports=201020.0\n");
}

TEST(SystemLibraries, TheInstallerDoesNotLinkLibcurl) {
  ProgramResult dynamic = RunProgram({"readelf", "-d", BuiltInstaller().string()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.errors;
  EXPECT_NE(dynamic.output.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(dynamic.output.find("libcurl"), std::string::npos) << dynamic.output;
}

}  // namespace
}  // namespace zb::test
