#include "main/main_form.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "forms/resources.h"
#include "main/globals.h"
#include "main/outcome.h"
#include "main/progress_text.h"
#include "main/self_replacement.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/translator.h"
#include "platform/version_resource.h"
#include "update/folder_policy.h"
#include "update/installation_run.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"

namespace zb {

namespace {
constexpr char kApplicationName[] = "Zembrant";

}  // namespace

std::string InstallQuestion(const std::string& folder) {
  return Tr("This software will be installed in current folder:") + "\n" + folder + "\n" +
         Tr("Do you want to proceed?");
}

TMainForm::TMainForm(UpdateSource update, std::string exit_option, RunLock* run_lock,
                     RunRecorder* recorder, std::optional<OwnersFolderText> owners_folder)
    : TForm(FindResource("main_form.ui"), "MainForm", 16),
      Iniu(kInstalledVersionsFile, kVersionSection),
      iniversion("", kVersionSection),
      update_(std::move(update)),
      exit_option_(std::move(exit_option)),
      run_lock_(run_lock),
      recorder_(recorder),
      owners_folder_(std::move(owners_folder)) {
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
  InstallerCheckTimer.SetInterval(1);
  InstallerCheckTimer.OnTimer = [this] { CheckForInstallerInWindow(); };
  LockTimer.SetInterval(200);
  LockTimer.OnTimer = [this] {
    if (!run_lock_->TryAcquire()) return;
    LockTimer.SetEnabled(false);
    ProgressBar1.SetText("");
    StartRun();
  };
  if (Application.HasDisplay()) Image1.SetPicture(FindResource("banner.jpg"));
}

void TMainForm::FormCreate() {
  DownloadBase = DownloadServers(update_.servers, kDownloadPath).BasesText();
  ExeDir = ExecutableDir();
  // When the change fails the working directory stays as it was.
  std::ignore = chdir(ExeDir.c_str());
  SetCaption(ExecutableName());
  // Its owner's runs keep it up to date: the application can be started as it is. The whole
  // story comes in place of the question.
  if (owners_folder_) {
    ProgressBar1.SetText(owners_folder_->short_line);
    start.SetEnabled(true);
    db.SetEnabled(true);
    Timer1.SetEnabled(true);
    return;
  }
  // Nothing in the folder is touched before the run lock is held. Meanwhile the window is
  // shown and says why it waits, and Close ends it.
  if (!run_lock_ || run_lock_->TryAcquire()) {
    StartRun();
  } else {
    ProgressBar1.SetText(Tr(kWaitingForRunText));
    LockTimer.SetEnabled(true);
  }
}

void TMainForm::StartRun() {
  // The folder's policy is read once, before anything is fetched or changed; one that cannot
  // be used stops the run: silently at once, in the window in place of the question.
  if (Result<FolderPolicy> policy = ReadFolderPolicy(); !policy) {
    policy_problem_ = policy.reason();
    if (recorder_) recorder_->Stopped(kExitStopped, policy_problem_);
    if (SilentMode()) {
      std::fprintf(stderr, "%s\n", policy_problem_.c_str());
      Application.SetExitStatus(kExitStopped);
      Application.Terminate();
    } else {
      Timer1.SetEnabled(true);
    }
    return;
  } else {
    update_.release.policy = std::move(*policy);
  }
  if (ExecutableName() != kInstallerName) {
    ReplaceInstaller();
  } else if (!SilentMode()) {
    // The window comes first, whatever the network does; the check follows in it.
    ProgressBar1.SetText(Tr(kCheckingForInstallerText));
    InstallerCheckTimer.SetEnabled(true);
    return;
  } else {
    updinstaller();
    AskForManifestAhead();
  }
  Timer1.SetEnabled(true);
}

void TMainForm::CheckForInstallerInWindow() {
  InstallerCheckTimer.SetEnabled(false);
  updinstaller();
  // Closed meanwhile, or the newer installer has taken over.
  if (Application.Terminated()) return;
  ProgressBar1.SetText("");
  Timer1.SetEnabled(true);
}

void TMainForm::AskForManifestAhead() {
  try {
    manifest_ahead_.emplace(Servers(), update_.http);
  } catch (const std::system_error&) {
    // No thread to spare: the run asks for the manifest itself.
  }
}

const DownloadServers& TMainForm::Servers() {
  if (!servers_ || servers_made_of_ != DownloadBase) {
    servers_.emplace(DownloadBase);
    servers_made_of_ = DownloadBase;
  }
  return *servers_;
}

bool TMainForm::SilentMode() const { return exit_option_ == "1"; }

void TMainForm::FormShow() { SetVisible(!SilentMode()); }

void TMainForm::Timer1Timer() {
  Timer1.SetEnabled(false);
  if (owners_folder_) {
    MessageDlg(ExecutableName(), owners_folder_->line, MsgDlgType::Information, {mrOk}, mrOk);
    return;
  }
  if (!policy_problem_.empty()) {
    MessageDlg(Tr("Installing"), NothingTrustedText(policy_problem_), MsgDlgType::Error, {mrOk},
               mrOk);
    start.SetEnabled(true);
    db.SetEnabled(true);
    return;
  }
  if (SilentMode()) {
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

// A file on its way, told on the bar: its name, its bytes and the time it still needs.
class TransferOnBar {
 public:
  explicit TransferOnBar(TProgressBar& bar) : bar_(bar) {}
  void Show(const std::string& name, uint64_t received, std::optional<uint64_t> total) {
    const std::string text = TransferText(
        name, received, total, time_left_.Update(name, received, total, TimeLeft::Clock::now()));
    if (text != bar_.Text()) bar_.SetText(text);
  }

 private:
  TProgressBar& bar_;
  TimeLeft time_left_;
};

// The run's progress on the main window's progress bar and, in a silent run whose standard
// error is a terminal, as one line there. Events are handled while files arrive, so the
// window repaints and Close is answered; Close abandons the run.
class ProgressOnForm : public InstallationProgress {
 public:
  ProgressOnForm(TProgressBar& bar, bool on_terminal)
      : bar_(bar), transfer_(bar), on_terminal_(on_terminal) {}
  ~ProgressOnForm() override { ClearTerminalLine(); }

  // The terminal's progress line goes when the run ends, before anything else is written.
  void ClearTerminalLine() {
    if (on_terminal_) std::fputs("\r\033[K", stderr);
    on_terminal_ = false;
  }

  void SetMax(int max) override { bar_.SetMax(max); }
  void SetPosition(int position) override {
    bar_.SetPosition(position);
    if (position >= bar_.Max()) bar_.SetText("");
  }
  void ProcessMessages() override { Application.ProcessMessages(); }

  bool FileProgress(const std::string& name, int index, int count, uint64_t received,
                    std::optional<uint64_t> total) override {
    transfer_.Show(name, received, total);
    // The terminal's line counts the modules instead.
    const std::string line = index < 0 ? name
                                       : name + " (" + std::to_string(index + 1) + " " + Tr("of") +
                                             " " + std::to_string(count) + ")";
    // Between the positions the run sets at module boundaries: module i fills i+1 to i+2.
    if (total && *total > 0) {
      double fraction = static_cast<double>(received) / static_cast<double>(*total);
      if (index >= 0) bar_.ShowBetween(index + 1, fraction);
      if (on_terminal_)
        std::fprintf(stderr, "\r\033[K%s %d%%", line.c_str(), static_cast<int>(fraction * 100));
    } else {
      bar_.Pulse();
      if (on_terminal_) std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }
    Application.ProcessMessages();
    return !Application.Terminated();
  }

 private:
  TProgressBar& bar_;
  TransferOnBar transfer_;
  bool on_terminal_;
};

}  // namespace

void TMainForm::instalation() {
  ProgressOnForm progress(ProgressBar1, SilentMode() && isatty(STDERR_FILENO));
  RunReport report;
  // Scripts and service managers read what happened from the lines and the status: the
  // files installed before an error are told too, before the error.
  auto tell = [&] {
    progress.ClearTerminalLine();
    if (!SilentMode()) return;
    if (!report.manifest_fetched && !report.manifest_problem.empty())
      std::fprintf(stderr, "%s\n", ManifestLine(report).c_str());
    if (!report.manifest_refused.empty())
      std::fprintf(stderr, "%s\n", RefusedManifestLine(report).c_str());
    if (report.no_beta_manifest) std::printf("%s\n", Tr(kNoBetaManifestText).c_str());
    for (const FileOutcome& file : report.files) {
      std::string line = OutcomeLine(file);
      if (!line.empty()) std::fprintf(!file.InPlace() ? stderr : stdout, "%s\n", line.c_str());
    }
    std::fflush(nullptr);
  };
  if (recorder_) recorder_->NoteRecordedVersions();
  if (installer_held_) report.files.push_back(*installer_held_);
  try {
    RunInstallation(Servers(), Iniu, iniversion, progress, report, update_.http,
                    update_.key ? &*update_.key : nullptr,
                    manifest_ahead_ ? &*manifest_ahead_ : nullptr, update_.release);
  } catch (...) {
    tell();
    std::string line = "An unexpected error.";
    try {
      throw;
    } catch (const std::exception& e) {
      line = WithFullStop(e.what());
    } catch (...) {
      // Told as it is: the run stops with it all the same.
    }
    RecordRun(RunEnd::kStoppedByError, report, line);
    // A silent run ends also when the installation stops with an error; the exception
    // dialog reports the error.
    if (SilentMode()) EndSilentRun(RunEnd::kStoppedByError, report);
    throw;
  }
  tell();
  std::optional<std::string> error;
  if (!report.manifest_fetched && !report.manifest_problem.empty()) error = ManifestLine(report);
  if (!report.manifest_refused.empty()) error = RefusedManifestLine(report);
  if (report.abandoned) error = "the window was closed during the run";
  RecordRun(RunEnd::kFinished, report, error);
  if (report.abandoned) return;  // the window was closed: the program is ending
  if (SilentMode()) {
    EndSilentRun(RunEnd::kFinished, report);
    return;
  }
  start.SetEnabled(true);
  db.SetEnabled(true);
  ProgressBar1.SetText(RunEndText(report, installer_not_replaced_));
  // The modules that are there can be started; the user learns what is missing, and a
  // download that cannot be trusted is an error of its own, not a program fault.
  if (std::string warning = WarningText(report, installer_not_replaced_); !warning.empty()) {
    MessageDlg(Tr("Installing"), warning,
               report.manifest_refused.empty() ? MsgDlgType::Warning : MsgDlgType::Error, {mrOk},
               mrOk);
  }
}

void TMainForm::RecordRun(RunEnd end, const RunReport& report, std::optional<std::string> error) {
  // An interactive run is reported with the status a silent one would have ended with.
  if (recorder_)
    recorder_->RunEnded(report, ExitStatus(end, report, installer_not_replaced_), std::move(error),
                        replaced_installer_, installer_not_replaced_);
}

void TMainForm::EndSilentRun(RunEnd end, const RunReport& report) {
  Application.SetExitStatus(ExitStatus(end, report, installer_not_replaced_));
  Application.Terminate();
}

void TMainForm::updinstaller() {
  // A silent run becomes the new installer in place, so that whoever started it (a script,
  // a service manager) waits for the whole run and gets its exit status.
  Handover handover = SilentMode() ? Handover::kReplaceProcess : Handover::kStartProcess;
  // In the window, which answers while the check goes; Close abandons it.
  TransferOnBar transfer(ProgressBar1);
  CheckProgress progress;
  if (!SilentMode()) {
    progress = [&](std::string_view file, uint64_t received, std::optional<uint64_t> total) {
      if (file == kInstallerName) {
        transfer.Show(kInstallerName, received, total);
      } else if (ProgressBar1.Text() != Tr(kCheckingForInstallerText)) {
        ProgressBar1.SetText(Tr(kCheckingForInstallerText));
      }
      ProgressBar1.Pulse();
      Application.ProcessMessages();
      return !Application.Terminated();
    };
  }
  InstallerCheck check = StartNewerInstaller(
      ExeDir, Servers(), exit_option_, handover, update_.http,
      update_.key ? &*update_.key : nullptr, run_lock_ ? run_lock_->Fd() : -1, progress,
      update_.release.policy.Holds(kInstallerName, std::time(nullptr)));
  if (check.started) Application.Terminate();
  if (!check.held.empty())
    installer_held_ = FileOutcome{kInstallerName, FileOutcome::Kind::kHeld, check.held, ""};
  installer_not_replaced_ = check.not_replaced;
  // Told at once: the run may still stop with an error. A version check without an answer
  // leaves the status as it is: no newer installer was offered.
  if (SilentMode() && !check.version_not_fetched.empty()) {
    std::fprintf(stderr, "%s: %s: %s; %s\n", kRemoteVersionFile, Tr("not fetched").c_str(),
                 Tr(check.version_not_fetched).c_str(),
                 Tr("the installer was not checked for a newer version").c_str());
  }
  if (SilentMode() && !installer_not_replaced_.empty())
    std::fprintf(stderr, "%s\n", InstallerLine(installer_not_replaced_).c_str());
  std::fflush(stderr);
}

void TMainForm::ReplaceInstaller() {
  std::string copy = ExeDir + kInstallerCopyName;
  std::string installer = ExeDir + kInstallerName;
  if (!FileExists(copy)) return;
  bool installer_existed = FileExists(installer);
  // Its version goes with it: the report tells it.
  std::string old_version;
  try {
    if (installer_existed) old_version = VersionStringFromFileVersion(ReadFileVersion(installer));
  } catch (const Error&) {
    // An installer without a readable stamp is reported without its version.
  }
  // The old installer ends right after starting this copy; a minute is ample for that even
  // on a loaded machine, and a copy that can never be written must not hang the run.
  if (!OverwriteInstaller(copy, installer, std::chrono::minutes(1))) return;
  replaced_installer_ = old_version;
  // Without execute permission the installer can still be started by hand as a program
  // argument; nothing better can be done here.
  if (!installer_existed) std::ignore = AddExecutePermission(installer);
}

}  // namespace zb
