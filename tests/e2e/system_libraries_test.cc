// The installer and the system's libraries, as on a customer's machine. libcurl: the binary
// does not link it, takes libcurl-gnutls where libcurl.so.4 is missing, and where neither is
// there it says which package to install, ends with status 1 and leaves the folder as it was.
// GTK 2: the binary does not link it either and loads it only to show windows, so commands and
// silent runs work without it; an interactive start without it says which package to install
// and ends with status 1. A library is hidden by covering its file with an empty one (or with
// another library) in a private mount namespace, so those tests need root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

// The toolkit's library, which the installer loads to show windows, and the libraries it is
// built on.
const std::vector<std::string> kToolkitLibraries = {
    "libgtk-x11-2.0.so.0",    "libgdk-x11-2.0.so.0", "libgdk_pixbuf-2.0.so.0",
    "libpangocairo-1.0.so.0", "libpango-1.0.so.0",   "libcairo.so.2",
    "libgobject-2.0.so.0",    "libglib-2.0.so.0"};

// What an interactive start without a usable toolkit says, for what is missing.
std::string ToolkitMissingMessage(const std::string& problem) {
  return "The installer needs GTK 2 to show its windows, and " + problem +
         ". Install it with the system's package manager: on Debian and Ubuntu the package "
         "libgtk2.0-0 (named libgtk2.0-0t64 on Debian 13, Ubuntu 24.04 and later); on Fedora the "
         "package gtk2. Started with -x 1 the installer works without windows.\n";
}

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
    std::map<std::string, std::string> covers;
    for (const std::string& name : libraries) covers[name] = empty_.Path("empty");
    return StartCovering(covers, arguments, env);
  }
  // Starts the installer with each library (by name) covered by a file.
  Process StartCovering(const std::map<std::string, std::string>& covers,
                        const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& env) {
    std::string script = "set -e\n";
    for (const auto& [name, cover] : covers) {
      std::string file = LibraryFile(name);
      EXPECT_FALSE(file.empty()) << name << " is not installed";
      script += "mount --bind '" + cover + "' '" + file + "'\n";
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

TEST_F(SystemLibrariesTest, WithoutTheToolkitAnInteractiveStartNamesThePackageAndEndsWithOne) {
  const auto before = Contents(app_.Path());
  const std::string gtk = "libgtk-x11-2.0.so.0";
  for (std::string display : {"", "with"}) {
    SCOPED_TRACE(display.empty() ? "no display" : "a display");
    if (!display.empty()) display = display_.Name();
    Process installer =
        StartWithout({gtk}, {}, {{"DISPLAY", display}, {"ZEMBRANT_SERVER", "http://127.0.0.1:9"}});
    bool something_shown = false;
    EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 1);
    EXPECT_FALSE(something_shown);
    EXPECT_EQ(installer.Stderr(), ToolkitMissingMessage("it could not be loaded (" +
                                                        LibraryFile(gtk) + ": file too short)"));
    EXPECT_EQ(installer.Stdout(), "");
    EXPECT_EQ(Contents(app_.Path()), before);
  }
}

// A toolkit that lacks a function the installer calls (here GDK's library in GTK's place, which
// brings GLib, Pango and GDK but none of GTK's own) is refused before any window, naming the
// function.
TEST_F(SystemLibrariesTest, AToolkitWithoutAFunctionTheInstallerCallsIsNamedBeforeAnyWindow) {
  const auto before = Contents(app_.Path());
  Process installer =
      StartCovering({{"libgtk-x11-2.0.so.0", LibraryFile("libgdk-x11-2.0.so.0")}}, {},
                    {{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", "http://127.0.0.1:9"}});
  bool something_shown = false;
  EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), 1);
  EXPECT_FALSE(something_shown);
  const std::string errors = installer.Stderr();
  std::smatch function;
  ASSERT_TRUE(std::regex_search(errors, function, std::regex("has no function (gtk_\\w+)")))
      << errors;
  EXPECT_EQ(errors, ToolkitMissingMessage("libgtk-x11-2.0.so.0 on this system has no function " +
                                          function[1].str()));
  EXPECT_EQ(Contents(app_.Path()), before);
}

// A release of one module, reports 201020.0, and the client library, offered by installer
// version 201031.0.
void ServeOneModule(TestHttpServer& server) {
  server.SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
  server.SetFile(std::string(kBase) + "version_zmb.ini",
                 "[VERSION]\nmoduls=reports\nreports=201020.0\n");
  server.SetFile(std::string(kBase) + "reports", "reports module");
  server.SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
}

// With GTK and every library it is built on hidden, and a display at hand, the commands and a
// silent run work as everywhere.
TEST_F(SystemLibrariesTest, WithoutTheToolkitCommandsAndASilentRunWork) {
  TestHttpServer server;
  ServeOneModule(server);
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {{"--version"}, 0, "201031.0\n"},
      {{"--check"}, 100, "libmysqlclient.so: none -> present\nreports: none -> 201020.0\n"},
      {{"-x", "1"}, 0, "libmysqlclient.so: installed\nreports: installed 201020.0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments[0]);
    Process installer =
        StartWithout(kToolkitLibraries, row.arguments,
                     {{"DISPLAY", display_.Name()}, {"ZEMBRANT_SERVER", server.Url()}});
    bool something_shown = false;
    EXPECT_EQ(WaitExitWatching(installer, display_, something_shown), row.status)
        << installer.Stderr();
    EXPECT_FALSE(something_shown);
    EXPECT_EQ(installer.Stdout(), row.out);
    EXPECT_EQ(installer.Stderr(), "");
  }
  EXPECT_EQ(app_.Read("reports"), "reports module");
  EXPECT_EQ(app_.Read("uupdate.ini"), "[VERSION]\nreports=201020.0\n");
}

// The program names neither libcurl nor the toolkit as its libraries: it loads each itself
// where it is needed.
TEST(SystemLibraries, TheInstallerLinksNeitherLibcurlNorTheToolkit) {
  ProgramResult dynamic = RunProgram({"readelf", "-d", BuiltInstaller().string()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.errors;
  EXPECT_NE(dynamic.output.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(dynamic.output.find("libcurl"), std::string::npos) << dynamic.output;
  for (const std::string& library : kToolkitLibraries)
    EXPECT_EQ(dynamic.output.find(library), std::string::npos) << dynamic.output;
}

// Every file the dynamic loader opened for the processes that traced into folder
// (LD_DEBUG=files), one "file=<library>" line each.
std::string OpenedLibraries(const fs::path& folder) {
  std::string opened;
  for (const auto& trace : fs::directory_iterator(folder)) opened += ReadFile(trace.path());
  return opened;
}

class ToolkitLoadingTest : public DisplayTest {};

// Commands and silent runs, with or without a display, never load the toolkit (nor any library
// it is built on); an interactive start does.
TEST_F(ToolkitLoadingTest, OnlyAnInteractiveStartLoadsTheToolkit) {
  TestHttpServer server;
  ServeOneModule(server);
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string key;
  };
  const Row rows[] = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"--check"}, 100},
      // The unsigned server's manifest is refused.
      {{"--verify"}, 1, "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"},
      {{"-x", "1"}, 0},
  };
  for (const Row& row : rows) {
    for (std::string display : {"", "with"}) {
      SCOPED_TRACE(row.arguments[0] + (display.empty() ? " without a display" : " with one"));
      if (!display.empty()) display = display_.Name();
      AppFolder app;
      TempDir traces;
      Process installer(app.Installer(), row.arguments, fs::temp_directory_path(),
                        {{"DISPLAY", display},
                         {"ZEMBRANT_SERVER", server.Url()},
                         {"ZEMBRANT_PUBLIC_KEY", row.key},
                         {"LD_DEBUG", "files"},
                         {"LD_DEBUG_OUTPUT", traces.Path("trace")}});
      EXPECT_EQ(installer.WaitExit(seconds(30)), row.status) << installer.Stderr();
      const std::string opened = OpenedLibraries(traces.Path());
      ASSERT_NE(opened.find("file=libc.so.6"), std::string::npos) << "no trace";
      for (const std::string& library : kToolkitLibraries)
        EXPECT_EQ(opened.find("file=" + library), std::string::npos) << library;
    }
  }
  AppFolder app;
  TempDir traces;
  Process installer(app.Installer(), {}, fs::temp_directory_path(),
                    {{"DISPLAY", display_.Name()},
                     {"ZEMBRANT_SERVER", server.Url()},
                     {"LD_DEBUG", "files"},
                     {"LD_DEBUG_OUTPUT", traces.Path("trace")}});
  ASSERT_FALSE(display_.WaitForWindow("^Zembrant_installer$").empty());
  const std::string opened = OpenedLibraries(traces.Path());
  for (const std::string& library : kToolkitLibraries)
    EXPECT_NE(opened.find("file=" + library), std::string::npos) << library;
}

}  // namespace
}  // namespace zb::test
