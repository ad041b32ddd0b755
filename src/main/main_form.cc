#include "main/main_form.h"

#include <unistd.h>

#include <exception>

#include "connection/connection_form.h"
#include "forms/resources.h"
#include "main/globals.h"
#include "main/self_replacement.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/translator.h"
#include "update/installation_run.h"
#include "update/update_files.h"

namespace zb {

TMainForm* MainForm = nullptr;

namespace {
constexpr char kApplicationName[] = "Zembrant";

}  // namespace

int LoadImageList() {
  std::vector<Glib::RefPtr<Gdk::Pixbuf>> images;
  for (int i = 0;; ++i) {
    std::string_view bytes = FindResource("image" + std::to_string(i) + ".png");
    if (bytes.empty()) break;
    images.push_back(LoadPicture(bytes));
  }
  RegisterImageList(images);
  return static_cast<int>(images.size());
}

std::string InstallQuestion(const std::string& folder) {
  return Tr("This software will be installed in current folder:") + "\n" + folder + "\n" +
         Tr("Do you want to proceed?");
}

TMainForm::TMainForm()
    : TForm(FindResource("main_form.ui"), "MainForm", 16),
      Iniu(kInstalledVersionsFile, kVersionSection),
      iniversion("", kVersionSection) {
  Bind(db, "db");
  Bind(start, "start");
  Bind(closebtn, "closebtn");
  Bind(Image1, "Image1");
  Bind(ProgressBar1, "ProgressBar1");
  db.OnClick = [this] { dbClick(); };
  start.OnClick = [this] { startClick(); };
  closebtn.OnClick = [this] { closebtnClick(); };
  Timer1.SetInterval(1000);
  Timer1.OnTimer = [this] { Timer1Timer(); };
  if (Application.HasDisplay()) Image1.SetPicture(LoadPicture(FindResource("banner.jpg")));
}

void TMainForm::FormCreate() {
  DownloadBase = DownloadServer() + "/download/linux/";
  ExeDir = ExecutableDir();
  if (chdir(ExeDir.c_str()) != 0) {
    // The working directory stays as it was.
  }
  std::string name = ExecutableName();
  SetCaption(name);
  if (name == kInstallerName) {
    updinstaller();
  } else {
    ReplaceInstaller();
  }
  Timer1.SetEnabled(true);
}

void TMainForm::FormShow() { SetVisible(!SilentMode()); }

void TMainForm::Timer1Timer() {
  Timer1.SetEnabled(false);
  if (SilentMode()) {
    // A silent run ends also when the installation stops with an error; the exception
    // dialog reports it first.
    struct EndOnError {
      ~EndOnError() {
        if (std::uncaught_exceptions() > 0) Application.Terminate();
      }
    } end_on_error;
    instalation();
    return;
  }
  int answer = MessageDlg(Tr("Installing"), InstallQuestion(ExeDir), MsgDlgType::Confirmation,
                          {mrYes, mrNo, mrIgnore}, mrYes);
  if (answer == mrYes) instalation();
}

void TMainForm::startClick() {
  StartProcess(kApplicationName);
  Application.Terminate();
}

void TMainForm::closebtnClick() { Close(); }

void TMainForm::dbClick() { ConnectionForm->ShowModal(); }

namespace {
// The run's progress, shown on the main window's progress bar.
class ProgressOnForm : public InstallationProgress {
 public:
  explicit ProgressOnForm(TProgressBar& bar) : bar_(bar) {}
  void SetMax(int max) override { bar_.SetMax(max); }
  void SetPosition(int position) override { bar_.SetPosition(position); }
  void ProcessMessages() override { Application.ProcessMessages(); }

 private:
  TProgressBar& bar_;
};
}  // namespace

void TMainForm::instalation() {
  ProgressOnForm progress(ProgressBar1);
  RunInstallation(DownloadBase, Iniu, iniversion, progress);
  if (SilentMode()) {
    Application.Terminate();
  } else {
    start.SetEnabled(true);
    db.SetEnabled(true);
  }
}

void TMainForm::updinstaller() {
  // A silent run becomes the new installer in place, so that whoever started it (a script,
  // a service manager) waits for the whole run and gets its exit status.
  Handover handover = SilentMode() ? Handover::kReplaceProcess : Handover::kStartProcess;
  if (StartNewerInstaller(ExeDir, DownloadBase, ExitOption(), handover)) Application.Terminate();
}

void TMainForm::ReplaceInstaller() {
  std::string copy = ExeDir + kInstallerCopyName;
  std::string installer = ExeDir + kInstallerName;
  if (access(copy.c_str(), F_OK) != 0) return;
  bool installer_existed = access(installer.c_str(), F_OK) == 0;
  // The old installer ends right after starting this copy; a minute is ample for that even
  // on a loaded machine, and a copy that can never be written must not hang the run.
  if (OverwriteInstaller(copy, installer, std::chrono::minutes(1)) && !installer_existed)
    AddExecutePermission(installer);
}

}  // namespace zb
