#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "update/file_copy.h"
#include "update/installed_files.h"
#include "update/module_batch.h"
#include "update/patch.h"
#include "update/rules/patch_names.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/signed_files.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

constexpr char kTemporarySuffix[] = "_upd";
// After a module's temporary: the patch it is made from, while that is fetched.
constexpr char kPatchSuffix[] = ".zpatch";

// A file that cannot be deleted (or is not there) is left as it is.
void DeleteFile(const std::string& name) { unlink(name.c_str()); }

// Makes module's new bytes (expected) in temporary from the patch that the signed manifest
// lists for the bytes it has on disk, whose digest is base. Returns the patch's size, or
// nullopt when there is no such patch or anything about it fails: the caller then fetches
// the whole module.
std::optional<uint64_t> PatchModule(const std::string& download_base, const HttpSettings& http,
                                    const IniFile& signed_manifest, const std::string& module,
                                    const std::string& base, const std::string& temporary,
                                    const ExpectedContent& expected,
                                    const TransferObserver& progress) {
  const std::vector<std::string> bases = ListedPatchBases(signed_manifest, module);
  if (std::find(bases.begin(), bases.end(), base) == bases.end()) return std::nullopt;
  const std::string patch_file = temporary + kPatchSuffix;
  try {
    const std::string name = PatchFileName(module, base);
    const std::optional<ExpectedContent> patch = SignedContent(signed_manifest, name);
    if (!patch) return std::nullopt;
    DownloadOptions options;
    options.expected = &*patch;
    options.progress = progress;
    options.durability = Durability::kUnflushed;
    if (!DownloadFile(download_base + name, patch_file, http, options)) return std::nullopt;
    // Read through its descriptor from here on, so that a kill leaves no patch behind.
    const FileDescriptor patch_fd = OpenToRead(patch_file);
    DeleteFile(patch_file);
    const FileDescriptor module_fd = OpenToRead(module);
    if (!patch_fd.IsOpen() || !module_fd.IsOpen()) return std::nullopt;
    FileReplacement result(temporary);
    if (!ApplyPatch(module_fd.Get(), patch_fd.Get(), result.Fd(), expected, nullptr))
      return std::nullopt;
    result.CommitUnflushed();
    return patch->size;
  } catch (const Error&) {
    // A patch is only a shortcut: whatever stops it, the whole module still can come.
    DeleteFile(patch_file);
    return std::nullopt;
  }
}

}  // namespace

bool FileOutcome::InPlace() const {
  return kind == Kind::kInstalled || kind == Kind::kUpdated || kind == Kind::kCurrent ||
         kind == Kind::kMadeExecutable || kind == Kind::kRepaired;
}

bool RunReport::AllInstalled() const {
  return manifest_fetched && !abandoned &&
         std::all_of(files.begin(), files.end(),
                     [](const FileOutcome& file) { return file.InPlace(); });
}

namespace {

// Steps planned ahead of the one being finished, per transfer that may run at once: their
// downloads run meanwhile.
constexpr int kLookaheadPerTransfer = 4;

// True when two of the files a run writes for its modules could be one file (a module
// named like another's temporary, a module listed twice, a module named like a file the
// run reads): such a run keeps the one-after-the-other order, which handles them.
bool FilesOverlap(const std::vector<std::string>& modules, const std::string& versions_file) {
  std::set<std::string> files = {kManifestFile, versions_file, kClientLibrary,
                                 PartialFileOf(kClientLibrary), PartialNoteOf(kClientLibrary)};
  for (const std::string& module : modules) {
    if (RefusedModuleReason(module)) continue;  // writes no file
    const std::string temporary = module + kTemporarySuffix;
    for (const std::string& file :
         {module, temporary, PartialFileOf(temporary), PartialNoteOf(temporary)}) {
      if (!files.insert(file).second) return true;
    }
  }
  return false;
}

// What a resumable download of a file is: its signed digest, else its version text.
std::string ResumeText(const ExpectedContent* expected, const std::string& version) {
  return expected ? "sha256 " + expected->sha256 : "version " + version;
}

}  // namespace

void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress, RunReport& report,
                     const HttpSettings& http, const PublicKey* key) {
  using Kind = FileOutcome::Kind;
  // What an interrupted earlier run was writing when it stopped (runs in one folder never
  // overlap, so none is another run's).
  RemoveTemporaryFiles(".");
  DeleteFile(kManifestFile);
  DownloadFailure failure;
  // The manifest has a smaller cap than the modules.
  DownloadOptions manifest_options;
  manifest_options.failure = &failure;
  if (!DownloadFile(download_base + kManifestFile, kManifestFile, SettingsFor(http, kManifestFile),
                    manifest_options)) {
    report.manifest_problem = failure.reason;
    return;
  }
  report.manifest_fetched = true;
  // With a key, every other file must match the size and digest the signed manifest gives.
  std::optional<IniFile> signed_manifest;
  std::optional<InstalledFiles> installed_files;
  if (key) {
    try {
      VerifyManifest(*key, download_base, http);
    } catch (...) {
      DeleteFile(kManifestFile);
      throw;
    }
    signed_manifest.emplace(kManifestFile);
    installed_files.emplace();
  }

  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  std::vector<std::string> modules = ReadModuleList(manifest);
  const int count = static_cast<int>(modules.size());
  // One set of transfers for the other files, so that a connection the server keeps open
  // carries the next request.
  Downloads downloads(http);

  // One file of the run (the client library, index -1, or a module), planned ahead of its
  // turn so that its transfer runs while earlier files are finished.
  struct Step {
    std::string name;
    int index = 0;
    std::string target;                  // where it is downloaded
    std::optional<FileOutcome> outcome;  // decided without a download
    std::optional<Downloads::Id> download;
    bool present = false;
    std::string version;
    Kind kind = Kind::kInstalled;         // how it is told once in place
    std::string signed_sha256;            // with a key: the digest its bytes must have
    std::optional<uint64_t> patch_bytes;  // made from a patch of that size, in target
    // In place with the signed bytes already: recorded as it is, told as outcome.
    std::optional<InspectedFile> confirmed;
    std::exception_ptr error;  // the run stops at this step
  };
  ModuleBatch batch(installed_versions, report.files,
                    installed_files ? &*installed_files : nullptr);
  // Starts the download of step.name into step.target; with a key only a body the signed
  // manifest vouches for.
  auto start_download = [&](Step& step, Durability durability, const std::string& version) {
    std::optional<ExpectedContent> expected;
    if (signed_manifest) {
      expected = SignedContent(*signed_manifest, step.name);
      if (!expected) {
        step.outcome = {step.name, Kind::kNotVerified, "",
                        "the signed manifest gives no digest for it"};
        return;
      }
      step.signed_sha256 = expected->sha256;
    }
    DownloadOptions options;
    options.expected = expected ? &*expected : nullptr;
    options.durability = durability;
    options.resume_as = ResumeText(options.expected, version);
    step.download = downloads.Add(download_base + step.name, step.target, options);
  };
  auto plan = [&](int index) {
    Step step;
    step.index = index;
    if (index < 0) {
      // The client library is fetched once for the application and never replaced; when it
      // cannot be had the next run tries again.
      step.name = kClientLibrary;
      step.target = std::string("./") + kClientLibrary;
      if (!FileExists(step.target)) start_download(step, Durability::kFlushed, "");
      return step;
    }
    step.name = modules[index];
    const std::string& module = step.name;
    if (std::optional<std::string> refused = RefusedModuleReason(module)) {
      step.outcome = {module, Kind::kUnsafeName, "", *refused};
      return step;
    }
    step.target = module + kTemporarySuffix;
    if (batch.Touches(module, step.target)) batch.Install();
    step.present = FileExists(module);
    try {
      step.version = ReadModuleVersion(manifest, module);
      const std::string recorded = ReadModuleVersion(installed_versions, module);
      // The versions are only parsed when the file exists.
      bool needs_installing = NeedsInstalling(step.present, step.version, recorded);
      step.kind = step.present ? Kind::kUpdated : Kind::kInstalled;
      // With a key, a present module is compared with the signed bytes when a run is about to
      // replace it, or when it is recorded at the signed version but its file was written
      // since (whatever wrote it): one that has them is in place, one recorded as current
      // that has not is installed again.
      std::optional<ExpectedContent> expected;
      if (signed_manifest && step.present && !ListedVersionProblem(step.version))
        expected = SignedContent(*signed_manifest, module);
      std::optional<InspectedFile> inspected;
      if (expected &&
          (needs_installing || (InstalledVersion(recorded) == ParseVersion(step.version) &&
                                !installed_files->Unchanged(module)))) {
        inspected = InspectFile(module);
        if (inspected && HasContent(*expected, inspected->look.size, inspected->sha256)) {
          step.confirmed = inspected;
        } else if (!needs_installing) {
          needs_installing = true;
          step.kind = Kind::kRepaired;
        }
      }
      if (!needs_installing) {
        // A module that lost its execute permission (or was put in place without it) would
        // stay unusable for good, since it is never installed again.
        const bool made_executable = !HasExecutePermission(module) && AddExecutePermission(module);
        step.outcome = {module, made_executable ? Kind::kMadeExecutable : Kind::kCurrent, "", ""};
      } else if (step.confirmed) {
        // The signed bytes are there already (copied in by hand, or the same as the version
        // before): they need only their version recorded, and to be executable.
        std::ignore = HasExecutePermission(module) || AddExecutePermission(module);
        step.outcome = {module, Kind::kUpdated, step.version, ""};
      }
      if (step.outcome) {
        DeleteFile(step.target);
        RemovePartialFile(step.target);
        return step;
      }
      // With a key, a module whose bytes are the base of a listed patch is made from the old
      // file and the patch; anything else (or a patch that fails) fetches it whole.
      if (inspected) {
        TransferObserver told = [&, module, index](uint64_t received,
                                                   std::optional<uint64_t> total) {
          report.abandoned = !progress.FileProgress(module, index, count, received, total);
          return !report.abandoned;
        };
        step.signed_sha256 = expected->sha256;
        step.patch_bytes = PatchModule(download_base, http, *signed_manifest, module,
                                       inspected->sha256, step.target, *expected, told);
        if (step.patch_bytes || report.abandoned) return step;
      }
    } catch (...) {
      step.error = std::current_exception();
      return step;
    }
    start_download(step, Durability::kUnflushed, step.version);
    return step;
  };
  // The targets whose downloads failed in this run: what they kept stays for the next.
  std::set<std::string> broken;
  auto finish = [&](Step& step) {
    if (step.error) std::rethrow_exception(step.error);
    if (step.confirmed) {
      batch.Confirm(std::move(*step.outcome), *step.confirmed);
      return;
    }
    if (step.outcome) {
      batch.Tell(std::move(*step.outcome));
      return;
    }
    if (step.patch_bytes) {
      batch.Add(step.name, step.target, step.version, step.kind, step.patch_bytes,
                step.signed_sha256);
      return;
    }
    if (!step.download) return;
    TransferObserver observer = [&](uint64_t received, std::optional<uint64_t> total) {
      report.abandoned = !progress.FileProgress(step.name, step.index, count, received, total);
      return !report.abandoned;
    };
    if (downloads.Wait(*step.download, observer, &failure)) {
      // The module is complete, executable and on disk under its name before its version
      // is recorded, so no kill or power loss leaves a record for bytes that are not there;
      // the batch does that for many modules with shared flushes.
      if (step.index < 0) {
        batch.Tell({step.name, Kind::kInstalled, "", ""});
      } else {
        batch.Add(step.name, step.target, step.version, step.kind, std::nullopt,
                  step.signed_sha256);
      }
      return;
    }
    broken.insert(step.target);
    if (step.index >= 0) DeleteFile(step.target);
    if (report.abandoned) return;
    batch.Tell({step.name, failure.unverified ? Kind::kNotVerified : Kind::kNotFetched, "",
                failure.reason});
  };

  progress.SetMax(count + 1);
  progress.SetPosition(1);
  // Files are finished, recorded and told in the manifest's order, however their transfers
  // interleave.
  const int lookahead =
      http.parallel > 1 && !FilesOverlap(modules, installed_versions.IniFileName())
          ? kLookaheadPerTransfer * http.parallel
          : 0;
  std::deque<Step> planned;
  // Files fetched ahead of a run that stops early (an error, Close) are not installed by it.
  struct DropFetchedAhead {
    std::deque<Step>& steps;
    ~DropFetchedAhead() {
      for (const Step& step : steps)
        if (step.index >= 0 && (step.download || step.patch_bytes)) DeleteFile(step.target);
    }
  } drop_fetched_ahead{planned};
  int next = -1;
  for (int i = -1; i < count && !report.abandoned; ++i) {
    while (next <= std::min(i + lookahead, count - 1) &&
           (planned.empty() || !planned.back().error)) {
      planned.push_back(plan(next++));
    }
    Step step = std::move(planned.front());
    planned.pop_front();
    if (i >= 0) progress.ProcessMessages();
    finish(step);
    progress.SetPosition(i < 0 ? 3 : i + 2);
  }
  batch.Install();

  // An abandoned run records nothing more: the manifest's versions would claim modules it
  // never installed. Nor does a first run that left any module out of place: its bytes
  // would count as current for good.
  if (!report.abandoned) {
    if (!FileExists(kInstalledVersionsFile) && report.AllInstalled())
      std::ignore = CopyFileThroughMemory(kManifestFile, kInstalledVersionsFile);
    // Partial files of files this run did not try to fetch, or fetched, are of no use.
    RemovePartialFiles(".", [&](const std::string& target) {
      return broken.contains("./" + target) || broken.contains(target) ||
             target == kInstallerCopyName;
    });
  }
  DeleteFile(kManifestFile);
}

}  // namespace zb
