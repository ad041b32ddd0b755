#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "update/file_copy.h"
#include "update/installed_files.h"
#include "update/module_steps.h"
#include "update/rules/update_files.h"
#include "update/signed_files.h"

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
bool TrustManifest(const PublicKey& key, const std::string& download_base, const HttpSettings& http,
                   RunReport& report) {
  try {
    if (Done trusted = VerifyManifest(key, download_base, http); !trusted) {
      report.manifest_refused = trusted.reason();
      DeleteManifest();
      return false;
    }
  } catch (...) {
    DeleteManifest();
    throw;
  }
  return true;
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
         kind == Kind::kMadeExecutable || kind == Kind::kRepaired;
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
                     const HttpSettings& http, const PublicKey* key, ManifestAhead* ahead) {
  RemoveEarlierRunFiles();
  if (!DownloadManifest(download_base, http, ahead, report)) return;
  // With a key, every other file must match the size and digest the signed manifest gives.
  std::optional<IniFile> signed_manifest;
  std::optional<InstalledFiles> installed_files;
  if (key) {
    if (!TrustManifest(*key, download_base, http, report)) return;
    signed_manifest.emplace(kManifestFile);
    installed_files.emplace();
  }
  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  ModuleSteps steps(download_base, http, manifest, installed_versions,
                    signed_manifest ? &*signed_manifest : nullptr,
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
