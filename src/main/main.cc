// The installer's entry: process-wide settings, the three windows, the event loop.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "connection/connection_form.h"
#include "forms/resources.h"
#include "install/instalation_form.h"
#include "main/folder_owner.h"
#include "main/main_form.h"
#include "main/outcome.h"
#include "main/run_lock.h"
#include "main/run_report.h"
#include "main/settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/pictures.h"
#include "platform/options.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/translator.h"
#include "update/folder_policy.h"
#include "update/revert.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/transport/curl_library.h"
#include "update/update_check.h"

namespace {

constexpr char kUsage[] = R"(Usage: Zembrant_installer [-x 1 | --exit=1]
       Zembrant_installer --check
       Zembrant_installer --verify
       Zembrant_installer --revert MODULE | --revert all
       Zembrant_installer --version | --help

Brings the Zembrant application in this program's folder up to date from the download
server: first the installer itself, then every module the server's manifest lists. One
run at a time per folder: a second one waits for the first to end.

  -x 1, --exit=1   silent: no window and no question; one line per file installed or
                   updated on standard output, one per file that could not be (or a
                   newer installer that was not taken) on standard error. Exit status 0
                   all current, 1 the run stopped with an error, 2 some file could not
                   be installed or a newer installer was not taken, 3 the manifest
                   could not be fetched.
  --check          change nothing: fetch only the server's installer version and the
                   manifest and print one line per file a run would install or update,
                   as "reports: 201020.0 -> 201105.2" ("none" when missing). Exit status
                   0 nothing to do, 100 something would be installed or updated, 1 an
                   error (a refused manifest too), 3 the manifest could not be fetched.
  --verify         change nothing: fetch the signed manifest (needs ZEMBRANT_PUBLIC_KEY)
                   and compare every listed module's bytes with it; print one line per
                   module that is not the signed one, as "reports: missing" or
                   "reports: differs from the signed release". Exit status 0 all match,
                   100 some differ, 1 an error (a refused manifest too), 3 the manifest
                   could not be fetched.
  --revert MODULE  put back the file that the last update of MODULE replaced (kept
                   aside by the installer) with its recorded version, and hold MODULE
                   in policy.ini so that runs leave it as it is; "all" reverts every
                   module with a kept file. One line per module reverted, as
                   "reports: reverted to 201020.0". Exit status 0 done, 1 nothing kept
                   to put back (or another reason, on standard error).
  --version        print the installer's version (the number compared with the
                   server's) and exit
  --help           print this text and exit

Settings (environment variables; empty counts as unset):
  ZEMBRANT_SERVER        scheme, host and port of the download server; several,
                         separated by blanks, are mirrors asked for each file in turn
  ZEMBRANT_PUBLIC_KEY    minisign public key that downloads must be signed with
  ZEMBRANT_CA_FILE       extra CA certificates (PEM) for an https server
  ZEMBRANT_MAX_DOWNLOAD  largest download, in bytes
  ZEMBRANT_PARALLEL      transfers at once (1: one after the other; 8, over HTTP/2 128)
  ZEMBRANT_MAX_RATE      most bytes a second for all transfers together (8M, 512k)
  ZEMBRANT_HTTP          HTTP version of the requests: 1.0, 1.1 or 2
  ZEMBRANT_ROLLOUT       place in a phased rollout: normal, early or late
  ZEMBRANT_CHANNEL       release channel: default or beta
  ZEMBRANT_REPORT        file that every run and --check replaces with a JSON report
  ZEMBRANT_METRICS_DIR   folder where every run replaces zembrant_installer.prom (Prometheus)

policy.ini in this program's folder, section [POLICY], is the folder's own: hold= lists
modules that runs keep as they are (* for all, the installer too), hold_until=YYYY-MM-DD
ends those holds when that day begins (UTC), version_prefix= lets only versions whose
text starts so be installed. A held module is told, as in: reports: held by policy.ini
(201106.0 offered). A malformed policy.ini stops every run at its start.
)";

// --version and --help answer without a window and without the server. They are looked for
// as whole arguments, apart from the exit option's own rules.
bool Requested(int argc, char** argv, std::string_view option) {
  return std::any_of(argv + 1, argv + argc, [option](const char* arg) { return arg == option; });
}

void SayWaiting() {
  std::fprintf(stderr, "%s\n", zb::kWaitingForRunText);
  std::fflush(stderr);
}

// Tells the manifest that could not be fetched as a silent run does.
int NoManifest(const std::string& problem) {
  zb::RunReport report;
  report.manifest_problem = problem;
  std::fprintf(stderr, "%s\n", zb::ManifestLine(report).c_str());
  return zb::kExitNoManifest;
}

// Tells an expired manifest as a silent run does.
int ExpiredManifest(const std::string& expired) {
  std::fprintf(stderr, "%s\n", zb::ExpiredManifestLine(expired).c_str());
  return zb::kExitNoManifest;
}

// Tells a manifest that cannot be trusted as a silent run does.
int RefusedManifest(const std::string& refused) {
  std::fprintf(stderr, "%s\n", zb::WithFullStop(refused).c_str());
  return zb::kExitStopped;
}

// answer, in the folder (the working directory by then) once the run lock is held (a run in
// it is waited for; make_lock: the lock file is made where missing), prints what it finds or
// does and gives the exit status.
int AnswerInFolder(bool make_lock, const std::function<int()>& answer) {
  using namespace zb;
  const std::string folder = ExecutableDir();
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", FileProblem("Unable to open folder", folder, errno).c_str());
    return kExitStopped;
  }
  std::optional<RunLock> lock;
  try {
    lock.emplace(folder, make_lock);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitStopped;
  }
  lock->Acquire(SayWaiting);
  std::setlocale(LC_NUMERIC, "C");
  DefaultFormatSettings() = FormatSettings{};
  try {
    return answer();
  } catch (const std::exception& e) {
    // As a silent run tells an error.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", WithFullStop(e.what()).c_str());
    return kExitStopped;
  }
}

// The folder's policy.ini (in the working directory) read into release; when it cannot be
// used, the line that says why, told on standard error: nothing is done then.
std::optional<std::string> ReadPolicyInto(zb::ReleaseChoice& release) {
  zb::Result<zb::FolderPolicy> policy = zb::ReadFolderPolicy();
  if (!policy) {
    std::fprintf(stderr, "%s\n", policy.reason().c_str());
    return policy.reason();
  }
  release.policy = std::move(*policy);
  return std::nullopt;
}

// --check and --verify: nothing in the folder is made or changed.
int AnswerUnchanged(const std::function<int()>& answer) {
  return AnswerInFolder(/*make_lock=*/false, answer);
}

// --revert MODULE (or --revert=MODULE): the module asked for, "" when none follows; nullopt
// when not asked for.
std::optional<std::string> RevertAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--revert") return i + 1 < argc ? argv[i + 1] : "";
    if (arg.starts_with("--revert=")) return std::string(arg.substr(9));
  }
  return std::nullopt;
}

// --revert: puts back the kept previous file of module (or of all), held in policy.ini.
int RevertModule(const std::string& module, const zb::RunRecorder& recorder) {
  using namespace zb;
  if (module.empty()) {
    std::fprintf(stderr, "%s: --revert needs the name of a module, or all\n", kInstallerName);
    return kExitStopped;
  }
  // A user who may not write the folder leaves reverts, like runs, to its owner.
  if (std::optional<std::string> owner = OwnerOfUnwritableFolder(ExecutableDir())) {
    const std::optional<LastRun> last = ReadLastRun(recorder.Settings().report_file);
    std::fprintf(stderr, "%s\n", TellOwnersFolder(ExecutableDir(), *owner, last).line.c_str());
    return kExitStopped;
  }
  return AnswerInFolder(/*make_lock=*/true, [&] {
    Result<RevertReport> report = RevertModules(module, std::time(nullptr));
    if (!report) {
      std::fprintf(stderr, "%s\n", report.reason().c_str());
      return kExitStopped;
    }
    for (const std::string& line : report->reverted) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (const std::string& line : report->not_reverted) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& line : report->warnings) std::fprintf(stderr, "%s\n", line.c_str());
    return report->not_reverted.empty() ? kExitSuccess : kExitStopped;
  });
}

// --check: what a run would install or update; the report tells it too.
int PrintUpdateCheck(const zb::InstallerSettings& settings, const zb::RunRecorder& recorder) {
  using namespace zb;
  UpdateCheck check;
  std::optional<std::string> error;
  const int status = AnswerUnchanged([&] {
    ReleaseChoice release = settings.update.release;
    if (std::optional<std::string> problem = ReadPolicyInto(release)) {
      error = *problem;
      return kExitStopped;
    }
    std::string local_version;
    try {
      local_version = GetVersionString();
    } catch (const Error&) {
      // No version of its own: no installer update can be told.
    }
    try {
      check = CheckForUpdates(DownloadServers(settings.update.servers, kDownloadPath),
                              local_version, settings.update.http,
                              settings.update.key ? &*settings.update.key : nullptr,
                              std::time(nullptr), release);
    } catch (const std::exception& e) {
      error = WithFullStop(e.what());
      throw;
    }
    if (!check.manifest_refused.empty() && !check.manifest_expired) {
      error = WithFullStop(check.manifest_refused);
      return RefusedManifest(check.manifest_refused);
    }
    // A manifest not had leaves what the check for a newer installer found.
    for (const std::string& line : check.changes) std::printf("%s\n", line.c_str());
    for (const std::string& line : check.notes) std::printf("%s\n", line.c_str());
    if (check.manifest_expired) {
      error = ExpiredManifestLine(check.manifest_refused);
      return ExpiredManifest(check.manifest_refused);
    }
    if (!check.manifest_fetched) {
      RunReport not_fetched;
      not_fetched.manifest_problem = check.manifest_problem;
      error = ManifestLine(not_fetched);
      return NoManifest(check.manifest_problem);
    }
    return check.changes.empty() ? kExitCurrent : kExitUpdatesAvailable;
  });
  recorder.Checked(check, status, error);
  return status;
}

// --verify: which modules are not the signed release's bytes.
int PrintFolderVerification(const zb::InstallerSettings& settings) {
  using namespace zb;
  if (!settings.update.key) {
    std::fprintf(stderr,
                 "%s: --verify needs ZEMBRANT_PUBLIC_KEY: without the vendor's key there are no "
                 "signed bytes to compare the modules with\n",
                 kInstallerName);
    return kExitStopped;
  }
  return AnswerUnchanged([&] {
    ReleaseChoice release = settings.update.release;
    if (ReadPolicyInto(release)) return kExitStopped;
    FolderVerification verification =
        VerifyFolder(DownloadServers(settings.update.servers, kDownloadPath), settings.update.http,
                     *settings.update.key, std::time(nullptr), release);
    if (verification.manifest_expired) return ExpiredManifest(verification.manifest_refused);
    if (!verification.manifest_refused.empty())
      return RefusedManifest(verification.manifest_refused);
    if (!verification.manifest_fetched) return NoManifest(verification.manifest_problem);
    for (const std::string& line : verification.differences) std::printf("%s\n", line.c_str());
    for (const std::string& line : verification.held) std::printf("%s\n", line.c_str());
    return verification.differences.empty() ? kExitCurrent : kExitModulesDiffer;
  });
}

// The settings as a start reads them, and why they cannot be used.
struct StartSettings {
  zb::InstallerSettings settings;
  std::optional<zb::Error> cannot_start;
  bool key_unusable = false;  // the window tells it as an untrusted download, not a fault
};

StartSettings ReadStartSettings() {
  StartSettings start;
  try {
    start.settings = zb::ReadInstallerSettings();
  } catch (const zb::SignatureError& e) {
    start.cannot_start = e;
    start.key_unusable = true;
  } catch (const zb::Error& e) {
    start.cannot_start = e;
  }
  return start;
}

// --check and --verify, which answer without a window; nullopt when neither is asked for.
std::optional<int> AnswerWithoutWindow(int argc, char** argv, StartSettings& start,
                                       const zb::RunRecorder& recorder) {
  using namespace zb;
  const bool check = Requested(argc, argv, "--check");
  const bool verify = Requested(argc, argv, "--verify");
  if (check && verify) {
    std::fprintf(stderr, "%s: --check and --verify cannot be asked for at once\n", kInstallerName);
    return kExitStopped;
  }
  if (!check && !verify) return std::nullopt;
  if (!start.cannot_start && !Curl()) start.cannot_start = Error(CurlMissingMessage());
  if (!start.cannot_start) {
    return check ? PrintUpdateCheck(start.settings, recorder)
                 : PrintFolderVerification(start.settings);
  }
  std::fprintf(stderr, "%s\n", start.cannot_start->what());
  if (check) recorder.Checked({}, kExitStopped, start.cannot_start->what());
  return kExitStopped;
}

// A start that cannot go on: a setting that cannot be used (nothing runs rather than without
// its protection), no libcurl, or a lock file that cannot be used. Told in the window when
// there is one.
int TellCannotStart(const StartSettings& start, const zb::RunRecorder& recorder) {
  using namespace zb;
  recorder.Stopped(kExitStopped, WithFullStop(start.cannot_start->what()));
  if (start.key_unusable && Application.HasDisplay()) {
    MessageDlg(ExecutableName(), NothingTrustedText(start.cannot_start->what()), MsgDlgType::Error,
               {mrOk}, mrOk);
  } else {
    Application.ShowException(*start.cannot_start);
  }
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zb;
  RunRecorder recorder(ReadRunRecordSettings());
  if (Requested(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return kExitSuccess;
  }
  if (Requested(argc, argv, "--version")) {
    try {
      std::printf("%s\n", GetVersionString().c_str());
      return kExitSuccess;
    } catch (const Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return kExitStopped;
    }
  }
  // A root run gives root up before it reads or writes anything in the folder.
  try {
    WorkAsFolderOwner(ExecutableDir(), ExecutableFile());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitStopped;
  }
  // A revert works in the folder alone: no setting, server or window is needed.
  if (std::optional<std::string> module = RevertAsked(argc, argv))
    return RevertModule(*module, recorder);
  // Read before the toolkit starts: --check and --verify answer without it. A setting that
  // cannot be used is reported once the toolkit can show it.
  StartSettings start = ReadStartSettings();
  std::optional<Error>& cannot_start = start.cannot_start;
  const InstallerSettings& settings = start.settings;
  if (std::optional<int> status = AnswerWithoutWindow(argc, argv, start, recorder)) return *status;
  const char* display = std::getenv("DISPLAY");
  const bool silent = FindOptionValue({argv + 1, argv + argc}, "x", "exit") == "1";
  const bool interactive = !silent && display && *display;
  // A user who may not write the folder leaves it to its owner's runs: told before anything
  // is fetched or written, and the application can still be started from the window.
  std::optional<OwnersFolderText> owners_folder;
  if (std::optional<std::string> owner = OwnerOfUnwritableFolder(ExecutableDir())) {
    owners_folder =
        TellOwnersFolder(ExecutableDir(), *owner, ReadLastRun(recorder.Settings().report_file));
    std::fprintf(stderr, "%s\n", owners_folder->line.c_str());
    if (!interactive) return kExitStopped;
  }
  // Without libcurl nothing can be downloaded: the run stops before it touches the folder. An
  // interactive run tells its absence in a window.
  if (!interactive && !Curl()) {
    std::fprintf(stderr, "%s\n", CurlMissingMessage().c_str());
    recorder.Stopped(kExitStopped, CurlMissingMessage());
    return kExitStopped;
  }
  // Without the toolkit an interactive start has no windows: it says which package brings
  // them and ends before anything is fetched.
  if (!silent) {
    if (Done toolkit = LoadToolkit(); !toolkit) {
      std::fprintf(stderr, "%s\n", toolkit.reason().c_str());
      return kExitStopped;
    }
    // libcurl's libraries load while the toolkit starts and the window is built (after the
    // toolkit's own: the system's loader takes one library at a time).
    if (!cannot_start && !owners_folder) StartLoadingCurl();
  }

  // A silent run never opens the display, so it never shows a window: its errors go to
  // standard error.
  Application.Initialize(argc, argv, /*open_display=*/!silent);
  Application.SetExitStatuses(
      {.success = kExitSuccess, .error = kExitStopped, .aborted = kExitSuccess});
  const std::string exit_option = Application.GetOptionValue("x", "exit");
  if (!Application.HasDisplay() && exit_option != "1") {
    std::fprintf(stderr,
                 "%s: cannot open the display; use -x 1 to install silently without windows\n",
                 ExecutableName().c_str());
    return kExitStopped;
  }
  if (!cannot_start && !Curl()) cannot_start = Error(CurlMissingMessage());
  // One run at a time in the folder: a silent one waits below, an interactive one in its
  // window, which can be closed meanwhile.
  std::optional<RunLock> run_lock;
  if (!cannot_start && !owners_folder) {
    try {
      run_lock.emplace(ExecutableDir(), /*create=*/true);
    } catch (const Error& e) {
      // A lock file that cannot be used stops the run before it touches the folder.
      if (!Application.HasDisplay()) {
        std::fprintf(stderr, "%s\n", e.what());
        recorder.Stopped(kExitStopped, e.what());
        return kExitStopped;
      }
      cannot_start = e;
    }
  }
  if (cannot_start && !owners_folder) return TellCannotStart(start, recorder);
  // Numbers are read with "." whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  DefaultFormatSettings() = FormatSettings{};
  SetDefaultLang(ExecutableDir(), ExecutableName(), "en");
  if (Application.HasDisplay()) LoadImageList(FindResource);

  if (exit_option == "1" && run_lock) run_lock->Acquire(SayWaiting);

  // The windows know nothing of each other; what one needs of another is wired here. The
  // database dialog and the script window serve only once a run has ended: they are made
  // right after the main window is up, so they do not delay it.
  auto* main_form = Application.CreateForm<TMainForm>(
      settings.update, exit_option, run_lock ? &*run_lock : nullptr, &recorder, owners_folder);
  return Application.Run([main_form, &settings] {
    auto* connection_form = Application.CreateForm<TConnectionForm>(settings.test_server);
    auto* instalation_form = Application.CreateForm<TInstalationForm>();
    main_form->ShowConnectionDialog = [connection_form] { connection_form->ShowModal(); };
    connection_form->InstallScript = [instalation_form] { return instalation_form->ScriptLines(); };
    instalation_form->SQLScript1.SetTransaction(&connection_form->SQLTransaction1);
  });
}
