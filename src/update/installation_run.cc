#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <optional>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "update/file_copy.h"
#include "update/module_batch.h"
#include "update/patch.h"
#include "update/trust.h"
#include "update/update_files.h"
#include "update/version.h"

namespace zb {
namespace {

constexpr char kTemporarySuffix[] = "_upd";
// After a module's temporary: the patch it is made from, while that is fetched.
constexpr char kPatchSuffix[] = ".zpatch";

// A file that cannot be deleted (or is not there) is left as it is.
void DeleteFile(const std::string& name) { unlink(name.c_str()); }

// Makes module's new bytes (expected) in temporary from the patch that the signed manifest
// lists for the bytes it has on disk. Returns the patch's size, or nullopt when there is no
// such patch or anything about it fails: the caller then fetches the whole module.
std::optional<uint64_t> PatchModule(const std::string& download_base, const HttpSettings& http,
                                    const IniFile& signed_manifest, const std::string& module,
                                    const std::string& temporary, const ExpectedContent& expected,
                                    const TransferObserver& progress) {
  const std::vector<std::string> bases = ListedPatchBases(signed_manifest, module);
  if (bases.empty() || !IsRegularFile(module)) return std::nullopt;
  const std::string patch_file = temporary + kPatchSuffix;
  try {
    const std::string base = ContentOfFile(module).sha256;
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) return std::nullopt;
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
         kind == Kind::kMadeExecutable;
}

bool RunReport::AllInstalled() const {
  return manifest_fetched && !abandoned &&
         std::all_of(files.begin(), files.end(), [](const FileOutcome& file) { return file.InPlace(); });
}

void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress, RunReport& report,
                     const HttpSettings& http, const PublicKey* key) {
  using Kind = FileOutcome::Kind;
  // What an interrupted earlier run was writing when it stopped (runs in one folder never
  // overlap, so none is another run's).
  RemoveTemporaryFiles(".");
  DeleteFile(kManifestFile);
  DownloadFailure failure;
  DownloadOptions manifest_options;
  manifest_options.failure = &failure;
  if (!DownloadFile(download_base + kManifestFile, kManifestFile,
                    SettingsFor(http, kManifestFile), manifest_options)) {
    report.manifest_problem = failure.reason;
    return;
  }
  report.manifest_fetched = true;
  // With a key, every other file must match the size and digest the signed manifest gives.
  std::optional<IniFile> signed_manifest;
  if (key) {
    try {
      VerifyManifest(*key, download_base, http);
    } catch (...) {
      DeleteFile(kManifestFile);
      throw;
    }
    signed_manifest.emplace(kManifestFile);
  }

  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  std::vector<std::string> modules = ReadModuleList(manifest);
  const int count = static_cast<int>(modules.size());

  // Shows the transfer of name (a patch's under its module's name); closing the window
  // abandons the run.
  auto observer = [&](const std::string& name, int index) -> TransferObserver {
    return [&, name, index](uint64_t received, std::optional<uint64_t> total) {
      report.abandoned = !progress.FileProgress(name, index, count, received, total);
      return !report.abandoned;
    };
  };
  // Downloads name into target, with a key only a body the signed manifest vouches for. A
  // file that cannot be had goes into the report; false then.
  auto download = [&](const std::string& name, int index, const std::string& target,
                      Durability durability = Durability::kFlushed) {
    DownloadOptions options;
    options.failure = &failure;
    options.durability = durability;
    options.progress = observer(name, index);
    std::optional<ExpectedContent> expected;
    if (signed_manifest) {
      expected = SignedContent(*signed_manifest, name);
      if (!expected) {
        report.files.push_back(
            {name, Kind::kNotVerified, "", "the signed manifest gives no digest for it"});
        return false;
      }
      options.expected = &*expected;
    }
    if (DownloadFile(download_base + name, target, http, options)) return true;
    if (report.abandoned) return false;
    report.files.push_back(
        {name, failure.unverified ? Kind::kNotVerified : Kind::kNotFetched, "", failure.reason});
    return false;
  };

  progress.SetMax(count + 1);
  progress.SetPosition(1);

  // The client library is fetched once for the application and never replaced; when it
  // cannot be had the next run tries again.
  std::string library = std::string("./") + kClientLibrary;
  if (!FileExists(library) && download(kClientLibrary, -1, library))
    report.files.push_back({kClientLibrary, Kind::kInstalled, "", ""});
  progress.SetPosition(3);

  ModuleBatch batch(installed_versions, report.files);
  for (int i = 0; i < count && !report.abandoned; ++i) {
    const std::string& module = modules[i];
    progress.ProcessMessages();
    if (!IsPlainFileName(module)) {
      report.files.push_back({module, Kind::kUnsafeName, "", "its name is not a plain file name"});
    } else if (module == kRunLockFile) {
      // Replaced, it would let a second run into the folder.
      report.files.push_back({module, Kind::kUnsafeName, "", "its name is the installer's lock file"});
    } else {
      std::string temporary = module + kTemporarySuffix;
      if (batch.Touches(module, temporary)) batch.Install();
      const bool present = FileExists(module);
      const bool needs_installing =
          NeedsInstalling(present, ReadModuleVersion(manifest, module),
                          ReadModuleVersion(installed_versions, module));
      // The module is complete, executable and on disk under its name before its version is
      // recorded, so no kill or power loss leaves a record for bytes that are not there; the
      // batch does that for many modules with shared flushes.
      if (!needs_installing) {
        // A module that lost its execute permission (or was put in place without it) would
        // stay unusable for good, since it is never installed again.
        const bool made_executable = !HasExecutePermission(module) && AddExecutePermission(module);
        report.files.push_back({module, made_executable ? Kind::kMadeExecutable : Kind::kCurrent, "", ""});
        DeleteFile(temporary);
      } else {
        std::optional<uint64_t> patch_bytes;
        std::optional<ExpectedContent> expected;
        if (signed_manifest && present && (expected = SignedContent(*signed_manifest, module))) {
          patch_bytes = PatchModule(download_base, http, *signed_manifest, module, temporary,
                                    *expected, observer(module, i));
        }
        if (patch_bytes ||
            (!report.abandoned && download(module, i, temporary, Durability::kUnflushed))) {
          batch.Add(module, temporary, ReadModuleVersion(manifest, module), present, patch_bytes);
        } else {
          DeleteFile(temporary);
        }
      }
    }
    progress.SetPosition(i + 2);
  }
  batch.Install();

  // An abandoned run records nothing more: the manifest's versions would claim modules it
  // never installed.
  if (!report.abandoned && !FileExists(kInstalledVersionsFile))
    std::ignore = CopyFileThroughMemory(kManifestFile, kInstalledVersionsFile);
  DeleteFile(kManifestFile);
}

}  // namespace zb
