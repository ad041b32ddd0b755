// The installer's entry: process-wide settings, the three windows, the event loop.
#include <clocale>
#include <cstdio>

#include "connection/connection_form.h"
#include "install/instalation_form.h"
#include "main/globals.h"
#include "main/main_form.h"
#include "platform/application.h"
#include "platform/format_settings.h"
#include "platform/paths.h"
#include "platform/translator.h"

int main(int argc, char** argv) {
  using namespace zb;
  Application.Initialize(argc, argv);
  if (!Application.HasDisplay() && !SilentMode()) {
    std::fprintf(stderr,
                 "%s: cannot open the display; use -x 1 to install silently without windows\n",
                 ExecutableName().c_str());
    return 1;
  }
  // Numbers are read with "." whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  DefaultFormatSettings() = FormatSettings{};
  SetDefaultLang(ExecutableDir(), ExecutableName(), "en");
  if (Application.HasDisplay()) LoadImageList();

  MainForm = Application.CreateForm<TMainForm>();
  ConnectionForm = Application.CreateForm<TConnectionForm>();
  InstalationForm = Application.CreateForm<TInstalationForm>();
  InstalationForm->SQLScript1.SetTransaction(&ConnectionForm->SQLTransaction1);
  return Application.Run();
}
