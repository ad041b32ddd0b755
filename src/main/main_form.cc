#include "main/main_form.h"

#include <unistd.h>

#include <exception>
#include <tuple>
#include <utility>

#include "forms/resources.h"
#include "main/globals.h"
#include "main/self_replacement.h"
#include "platform/gui/application.h"
#include "platform/files.h"
#include "platform/gui/dialogs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/translator.h"
#include "update/installation_run.h"
#include "update/update_files.h"

namespace zb {

namespace {
constexpr char kApplicationName[] = "Zembrant";

}  // namespace

std::string InstallQuestion(const std::string& folder) {
  return Tr("This software will be installed in current folder:") + "\n" + folder + "\n" +
         Tr("Do you want to proceed?");
}

TMainForm::TMainForm(UpdateSource update, std::string exit_option)
    : TForm(FindResource("main_form.ui"), "MainForm", 16),
      Iniu(kInstalledVersionsFile, kVersionSection),
      iniversion("", kVersionSection),
      update_(std::move(update)),
      exit_option_(std::move(exit_option)) {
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
  if (Application.HasDisplay()) Image1.SetPicture(FindResource("banner.jpg"));
}

void TMainForm::FormCreate() {
  DownloadBase = update_.server + kDownloadPath;
  ExeDir = ExecutableDir();
  // When the change fails the working directory stays as it was.
  std::ignore = chdir(ExeDir.c_str());
  std::string name = ExecutableName();
  SetCaption(name);
  if (name == kInstallerName) {
    updinstaller();
  } else {
    ReplaceInstaller();
  }
  Timer1.SetEnabled(true);
}

bool TMainForm::SilentMode() const { return exit_option_ == "1"; }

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
  // A program that is found but cannot run fails on its own; the installer ends either way.
  std::ignore = StartProcess(kApplicationName);
  Application.Terminate();
}

void TMainForm::closebtnClick() { Close(); }

void TMainForm::dbClick() {
  if (ShowConnectionDialog) ShowConnectionDialog();
}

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
  RunInstallation(DownloadBase, Iniu, iniversion, progress, update_.http,
                  update_.key ? &*update_.key : nullptr);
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
  if (StartNewerInstaller(ExeDir, DownloadBase, exit_option_, handover, update_.http,
                          update_.key ? &*update_.key : nullptr)) Application.Terminate();
}

void TMainForm::ReplaceInstaller() {
  std::string copy = ExeDir + kInstallerCopyName;
  std::string installer = ExeDir + kInstallerName;
  if (!FileExists(copy)) return;
  bool installer_existed = FileExists(installer);
  // The old installer ends right after starting this copy; a minute is ample for that even
  // on a loaded machine, and a copy that can never be written must not hang the run.
  if (OverwriteInstaller(copy, installer, std::chrono::minutes(1)) && !installer_existed) {
    // Without execute permission the installer can still be started by hand as a program
    // argument; nothing better can be done here.
    std::ignore = AddExecutePermission(installer);
  }
}

}  // namespace zb
