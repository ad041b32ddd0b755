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

// Fetches the manifest from download_base (or takes it from ahead), with the smaller cap of
// a small file; false, with report saying why, when it cannot be had. The manifest is never
// flushed: this run deletes it at its end and the next one at its start, so no run relies on
// it after a crash.
bool DownloadManifest(const std::string& download_base, const HttpSettings& http,
                      ManifestAhead* ahead, RunReport& report) {
  DownloadOptions options;
  options.durability = Durability::kUnflushed;
  if (ahead) {
    HttpAnswer answer = ahead->Take();
    if (!answer) {
      report.manifest_problem = answer.reason();
      return false;
    }
    FileReplacement manifest(kManifestFile);
    if (!WriteAll(manifest.Fd(), answer->body)) manifest.ThrowWriteError(errno);
    manifest.CommitUnflushed();
  } else if (Downloaded manifest = DownloadFile(download_base + kManifestFile, kManifestFile,
                                                SettingsFor(http, kManifestFile), options);
             !manifest) {
    report.manifest_problem = manifest.reason();
    return false;
  }
  report.manifest_fetched = true;
  return true;
}

// Checks the fetched manifest's signature; one that cannot be trusted is deleted, and false
// with report saying why: nothing is installed. A manifest whose check stopped with an error
// is deleted too.
bool TrustManifest(const TrustedKeys& key, const std::string& download_base,
                   const HttpSettings& http, RunReport& report) {
  try {
    Result<ManifestSigning, ManifestFailure> trusted = VerifyManifest(key, download_base, http);
    if (!trusted) {
      report.manifest_refused = trusted.reason();
      report.manifest_expired = trusted.failure().expired;
      DeleteManifest();
      return false;
    }
    report.manifest_signed_at = trusted->signed_at;
  } catch (...) {
    DeleteManifest();
    throw;
  }
  return true;
}

// What the run offers each module, from the fetched manifest and, on the beta channel, the
// beta one; nullopt, with report saying why, when the run stops there: nothing is installed.
std::optional<ReleaseOffer> OfferOfRun(const std::string& download_base, const HttpSettings& http,
                                       const TrustedKeys* key, const ReleaseChoice& choice,
                                       RunReport& report) {
  const int64_t now = std::time(nullptr);
  std::unique_ptr<IniFile> beta;
  if (choice.beta) {
    Result<std::optional<std::string>, ManifestFailure> text =
        FetchBetaManifest(download_base, http, key, now, /*record=*/true);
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
      [&] { return FolderRolloutGroup(choice.rollout, /*make=*/true); }, now);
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

ManifestAhead::ManifestAhead(const std::string& download_base, const HttpSettings& http)
    : answer_(std::async(std::launch::async, [url = download_base + kManifestFile,
                                              settings = SettingsFor(http, kManifestFile)] {
        return HttpGet(url, settings);
      })) {}

ManifestAhead::~ManifestAhead() {
  if (answer_.valid()) answer_.wait();
}

HttpAnswer ManifestAhead::Take() { return answer_.get(); }

void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress, RunReport& report,
                     const HttpSettings& http, const TrustedKeys* key, ManifestAhead* ahead,
                     const ReleaseChoice& choice) {
  RemoveEarlierRunFiles();
  if (!DownloadManifest(download_base, http, ahead, report)) return;
  // With a key, every other file must match the size and digest the signed manifest gives.
  if (key && !TrustManifest(*key, download_base, http, report)) return;
  std::optional<ReleaseOffer> offer;
  try {
    offer = OfferOfRun(download_base, http, key, choice, report);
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
  ModuleSteps steps(download_base, http, *offer, installed_versions, key != nullptr,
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
