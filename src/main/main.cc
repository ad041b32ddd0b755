// The installer's entry: process-wide settings, the three windows, the event loop.
#include <clocale>
#include <cstdio>

#include "connection/connection_form.h"
#include "forms/resources.h"
#include "install/instalation_form.h"
#include "main/main_form.h"
#include "main/settings.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/gui/application.h"
#include "platform/gui/pictures.h"
#include "platform/paths.h"
#include "platform/translator.h"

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
  Application.Initialize(argc, argv);
  const std::string exit_option = Application.GetOptionValue("x", "exit");
  if (!Application.HasDisplay() && exit_option != "1") {
    std::fprintf(stderr,
                 "%s: cannot open the display; use -x 1 to install silently without windows\n",
                 ExecutableName().c_str());
    return 1;
  }
  InstallerSettings settings;
  try {
    settings = ReadInstallerSettings();
  } catch (const Error& e) {
    // A setting that cannot be used: nothing runs, rather than without its protection.
    Application.ShowException(e);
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
