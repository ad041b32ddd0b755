// The installer's main window: after a one-second delay it asks (or, silently, does not ask)
// and runs the module installation; then it offers to start the application.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "main/outcome.h"
#include "main/run_lock.h"
#include "main/run_report.h"
#include "main/settings.h"
#include "platform/gui/components.h"
#include "platform/gui/form.h"
#include "platform/settings_store.h"
#include "update/installation_run.h"

namespace zb {

class TMainForm : public TForm {
 public:
  // update: where updates come from and what they must prove; exit_option: the value of the
  // command line's exit option, read once at start-up; run_lock: the folder's run lock, which
  // the window takes (waiting for it if another run holds it) before anything else.
  // recorder, when given, reports the run's end; owners_folder, when given, is what a user
  // who cannot write the folder is told: the window tells it instead of a run and offers the
  // application.
  explicit TMainForm(UpdateSource update = {}, std::string exit_option = {},
                     RunLock* run_lock = nullptr, RunRecorder* recorder = nullptr,
                     std::optional<OwnersFolderText> owners_folder = std::nullopt);

  void FormCreate() override;
  void FormShow() override;
  void Timer1Timer();
  void startClick();
  void closebtnClick();
  void dbClick();

  // The module installation run.
  void instalation();
  // The installer proper: brings itself up to date from the download server.
  void updinstaller();
  // A replacement copy: overwrites the installer proper with itself.
  void ReplaceInstaller();

  // The exit option "1": no window, no question, the program ends after the run.
  bool SilentMode() const;

  // Database: what opens the connection dialog (wired by the program's entry).
  std::function<void()> ShowConnectionDialog;

  TToolButton db;
  TToolButton start;
  TToolButton closebtn;
  TImage Image1;
  TProgressBar ProgressBar1;
  TTimer Timer1;
  TIniPropStorage Iniu;
  TIniPropStorage iniversion;
  // While another run holds the folder's lock: asks again for it.
  TTimer LockTimer;
  // Fires once the window is up: the check for a newer installer runs in the shown window.
  TTimer InstallerCheckTimer;

 private:
  // The rest of the creation, once the run lock is held.
  void StartRun();
  // The check for a newer installer in the shown window, which answers meanwhile; the
  // question follows once it has ended.
  void CheckForInstallerInWindow();
  // Starts asking for the manifest while a silent run waits; the run takes its answer.
  void AskForManifestAhead();
  // A silent run's end: the program ends with the status of how the run ended.
  void EndSilentRun(RunEnd end, const RunReport& report);
  // Reports how the run ended (error: the line an error that stopped it told).
  void RecordRun(RunEnd end, const RunReport& report, std::optional<std::string> error);
  // The download servers of DownloadBase in the run's order, which every transfer of the run
  // shares (made anew only when DownloadBase is set anew).
  const DownloadServers& Servers();

  UpdateSource update_;
  std::string exit_option_;
  RunLock* run_lock_;
  // Why a newer installer was not taken; empty when none was offered or it was.
  std::string installer_not_replaced_;
  RunRecorder* recorder_;
  std::optional<OwnersFolderText> owners_folder_;
  // Set when this process is a newer installer that took the old one's place: the old one's
  // version ("" when unknown).
  std::optional<std::string> replaced_installer_;
  // A silent run's manifest, asked for while the run waits its second.
  std::optional<ManifestAhead> manifest_ahead_;
  // Why the folder's policy.ini cannot be used: the run installs nothing.
  std::string policy_problem_;
  // The installer, when the folder's policy holds it and a newer one is offered.
  std::optional<FileOutcome> installer_held_;
  std::optional<DownloadServers> servers_;
  std::string servers_made_of_;  // the DownloadBase that servers_ was made of
};

// The question asked before installing into folder.
std::string InstallQuestion(const std::string& folder);

}  // namespace zb
