// The installer's entry: process-wide settings, the three windows, the event loop.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>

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

namespace {

// The connection dialog and the installation script window it runs, wired to each other.
zb::TConnectionForm* CreateDatabaseForms(const zb::TestServerSecrets& test_server) {
  using namespace zb;
  auto* connection_form = Application.CreateForm<TConnectionForm>(test_server);
  auto* instalation_form = Application.CreateForm<TInstalationForm>();
  connection_form->InstallScript = [instalation_form] { return instalation_form->ScriptLines(); };
  instalation_form->SQLScript1.SetTransaction(&connection_form->SQLTransaction1);
  return connection_form;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zb;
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

  // The windows know nothing of each other; what one needs of another is wired here. The
  // database windows, reached only through a button the shipped layout hides, are made when
  // first asked for (in their order), so that the main window shows without waiting for them.
  auto* main_form = Application.CreateForm<TMainForm>(settings.update, exit_option);
  main_form->ShowConnectionDialog = [test_server = settings.test_server] {
    static TConnectionForm* const connection_form = CreateDatabaseForms(test_server);
    connection_form->ShowModal();
  };
  return Application.Run();
}
