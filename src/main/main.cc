// The installer's entry: process-wide settings, the three windows, the event loop.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "connection/connection_form.h"
#include "forms/resources.h"
#include "install/instalation_form.h"
#include "main/main_form.h"
#include "main/self_replacement.h"
#include "main/settings.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/gui/application.h"
#include "platform/gui/pictures.h"
#include "platform/options.h"
#include "platform/paths.h"
#include "platform/translator.h"
#include "update/update_files.h"
#include "update/version.h"

namespace {

constexpr char kUsage[] = R"(Usage: Zembrant_installer [-x 1 | --exit=1]
       Zembrant_installer --version | --help

Brings the Zembrant application in this program's folder up to date from the download
server: first the installer itself, then every module the server's manifest lists.

  -x 1, --exit=1   silent: no window and no question; one line per file installed or
                   updated on standard output, one per file that could not be on
                   standard error. Exit status 0 all current, 1 the run stopped with an
                   error, 2 some file could not be installed, 3 the manifest could not
                   be fetched.
  --version        print the installer's version (the number compared with the
                   server's) and exit
  --help           print this text and exit

Settings (environment variables; empty counts as unset):
  ZEMBRANT_SERVER        scheme, host and port of the download server
  ZEMBRANT_PUBLIC_KEY    minisign public key that downloads must be signed with
  ZEMBRANT_CA_FILE       extra CA certificates (PEM) for an https server
  ZEMBRANT_MAX_DOWNLOAD  largest download, in bytes
  ZEMBRANT_PARALLEL      transfers at once (1: one after the other)
)";

// --version and --help answer without a window and without the server. They are looked for
// as whole arguments, apart from the exit option's own rules.
bool Requested(int argc, char** argv, std::string_view option) {
  return std::any_of(argv + 1, argv + argc, [option](const char* arg) { return arg == option; });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zb;
  if (Requested(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (Requested(argc, argv, "--version")) {
    try {
      std::printf("%s\n", GetVersionString().c_str());
      return 0;
    } catch (const Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  // Read before the toolkit starts, so that the check below can start at once; a setting that
  // cannot be used is reported once the toolkit can show it.
  InstallerSettings settings;
  std::optional<Error> unusable_setting;
  try {
    settings = ReadInstallerSettings();
  } catch (const Error& e) {
    unusable_setting = e;
  }
  // Before an interactive start, the installer proper asks the server for its newest version
  // while the toolkit starts and the main window is made; the window's creation handler takes
  // the answer. A silent run has nothing to overlap, and keeps to one thread.
  std::optional<RemoteVersionPrefetch> version_check;
  const char* display = std::getenv("DISPLAY");
  const bool interactive =
      FindOptionValue({argv + 1, argv + argc}, "x", "exit") != "1" && display && *display;
  if (interactive && !unusable_setting && ExecutableName() == kInstallerName)
    version_check.emplace(settings.update.server + kDownloadPath, settings.update.http);

  Application.Initialize(argc, argv);
  const std::string exit_option = Application.GetOptionValue("x", "exit");
  if (!Application.HasDisplay() && exit_option != "1") {
    std::fprintf(stderr,
                 "%s: cannot open the display; use -x 1 to install silently without windows\n",
                 ExecutableName().c_str());
    return 1;
  }
  if (unusable_setting) {
    // A setting that cannot be used: nothing runs, rather than without its protection.
    Application.ShowException(*unusable_setting);
    return 1;
  }
  // Numbers are read with "." whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  DefaultFormatSettings() = FormatSettings{};
  SetDefaultLang(ExecutableDir(), ExecutableName(), "en");
  if (Application.HasDisplay()) LoadImageList(FindResource);

  // The windows know nothing of each other; what one needs of another is wired here.
  auto* main_form = Application.CreateForm<TMainForm>(settings.update, exit_option);
  auto* connection_form = Application.CreateForm<TConnectionForm>(settings.test_server);
  auto* instalation_form = Application.CreateForm<TInstalationForm>();
  main_form->ShowConnectionDialog = [connection_form] { connection_form->ShowModal(); };
  connection_form->InstallScript = [instalation_form] { return instalation_form->ScriptLines(); };
  instalation_form->SQLScript1.SetTransaction(&connection_form->SQLTransaction1);
  return Application.Run();
}
