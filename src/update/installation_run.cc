#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "update/file_copy.h"
#include "update/installed_files.h"
#include "update/module_steps.h"
#include "update/rules/update_files.h"
#include "update/signed_files.h"
#include "update/update_check.h"

namespace zb {
namespace {

// Deletes the fetched manifest (or the one an earlier run left); a file not there is no error.
void DeleteManifest() { unlink(kManifestFile); }

// What an interrupted earlier run was writing when it stopped (runs in one folder never
// overlap, so none is another run's), and the manifest it fetched.
void RemoveEarlierRunFiles() {
  RemoveTemporaryFiles(".");
  DeleteManifest();
}

// Fetches the manifest from servers (or takes the answer asked for ahead) and, with a key,
// checks it with its signature (TakeManifest); one that can be trusted is written to
// kManifestFile and, with a key, its signing time recorded. False, with report saying why,
// when it cannot be had or trusted: nothing is installed. The manifest is never flushed: this
// run deletes it at its end and the next one at its start, so no run relies on it after a
// crash.
bool TakeRunManifest(const DownloadServers& servers, const HttpSettings& http,
                     const TrustedKeys* key, ManifestAhead* ahead, RunReport& report) {
  const int64_t now = std::time(nullptr);
  Result<TakenManifest, ManifestFailure> taken =
      TakeManifest(servers, http, key, now, kReleaseManifest,
                   ahead ? std::optional<HttpAnswer>(ahead->Take()) : std::nullopt);
  if (!taken) {
    if (taken.failure().refused) {
      report.manifest_fetched = true;
      report.manifest_refused = taken.reason();
      report.manifest_expired = taken.failure().expired;
    } else {
      report.manifest_problem = taken.reason();
    }
    return false;
  }
  report.manifest_fetched = true;
  report.manifest_server = taken->server;
  FileReplacement manifest(kManifestFile);
  if (!WriteAll(manifest.Fd(), taken->text)) manifest.ThrowWriteError(errno);
  manifest.CommitUnflushed();
  if (taken->signing) {
    RecordAcceptedManifestTime(*taken->signing, *key, now);
    report.manifest_signed_at = taken->signing->signed_at;
  }
  return true;
}

// What the run offers each module, from the fetched manifest and, on the beta channel, the
// beta one; nullopt, with report saying why, when the run stops there: nothing is installed.
std::optional<ReleaseOffer> OfferOfRun(const DownloadServers& servers, const HttpSettings& http,
                                       const TrustedKeys* key, const ReleaseChoice& choice,
                                       RunReport& report) {
  const int64_t now = std::time(nullptr);
  std::unique_ptr<IniFile> beta;
  if (choice.beta) {
    Result<std::optional<std::string>, ManifestFailure> text =
        FetchBetaManifest(servers, http, key, now, /*record=*/true);
    if (!text) {
      if (text.failure().refused) {
        report.manifest_refused = text.reason();
        report.manifest_expired = text.failure().expired;
      } else {
        report.manifest_fetched = false;
        report.manifest_problem = text.reason();
      }
      return std::nullopt;
    }
    if (*text) {
      beta = std::make_unique<IniFile>(kBetaManifestFile, std::move(**text), 0666);
    } else {
      report.no_beta_manifest = true;
    }
  }
  Result<ReleaseOffer> offer = ReleaseOffer::Make(
      std::make_unique<IniFile>(kManifestFile), std::move(beta),
      [&] { return FolderRolloutGroup(choice.rollout, /*make=*/true); }, now, choice.policy);
  if (!offer) {
    report.manifest_refused = offer.reason();
    return std::nullopt;
  }
  return std::move(*offer);
}

// A first run (no installed_versions yet) that put every module in place records the
// manifest's versions as installed; one that left any out records nothing more, since their
// bytes would count as current for good.
void RecordFirstRun(const RunReport& report) {
  if (!FileExists(kInstalledVersionsFile) && report.AllInstalled())
    std::ignore = CopyFileThroughMemory(kManifestFile, kInstalledVersionsFile);
}

// Partial files of files this run did not try to fetch, or fetched, are of no use.
void RemoveUnusedPartialFiles(const ModuleSteps& steps) {
  RemovePartialFiles(".", [&](const std::string& target) {
    return steps.DownloadBroke(target) || target == kInstallerCopyName;
  });
}

}  // namespace

bool FileOutcome::InPlace() const {
  return kind == Kind::kInstalled || kind == Kind::kUpdated || kind == Kind::kCurrent ||
         kind == Kind::kMadeExecutable || kind == Kind::kRepaired || kind == Kind::kHeld ||
         kind == Kind::kWaiting;
}

bool RunReport::AllInstalled() const {
  return manifest_fetched && manifest_refused.empty() && !abandoned &&
         std::all_of(files.begin(), files.end(),
                     [](const FileOutcome& file) { return file.InPlace(); });
}

ManifestAhead::ManifestAhead(const DownloadServers& servers, const HttpSettings& http)
    : answer_(
          std::async(std::launch::async, [servers, settings = SettingsFor(http, kManifestFile)] {
            return HttpGet(servers, kManifestFile, settings);
          })) {}

ManifestAhead::~ManifestAhead() {
  if (answer_.valid()) answer_.wait();
}

HttpAnswer ManifestAhead::Take() { return answer_.get(); }

void RunInstallation(const DownloadServers& servers, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress, RunReport& report,
                     const HttpSettings& http, const TrustedKeys* key, ManifestAhead* ahead,
                     const ReleaseChoice& choice) {
  RemoveEarlierRunFiles();
  // With a key, every other file must match the size and digest the signed manifest gives.
  if (!TakeRunManifest(servers, http, key, ahead, report)) return;
  std::optional<ReleaseOffer> offer;
  try {
    offer = OfferOfRun(servers, http, key, choice, report);
  } catch (...) {
    DeleteManifest();
    throw;
  }
  if (!offer) {
    DeleteManifest();
    return;
  }
  std::optional<InstalledFiles> installed_files;
  if (key) installed_files.emplace();
  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  ModuleSteps steps(servers, http, *offer, installed_versions, key != nullptr,
                    installed_files ? &*installed_files : nullptr, progress, report);
  steps.Run();
  // An abandoned run records nothing more: the manifest's versions would claim modules it
  // never installed.
  if (!report.abandoned) {
    RecordFirstRun(report);
    RemoveUnusedPartialFiles(steps);
    steps.RemoveUnusedStagedFiles();
  }
  DeleteManifest();
}

}  // namespace zb
