#include "update/update_check.h"

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "update/installation_run.h"
#include "update/installed_files.h"
#include "update/rules/update_files.h"
#include "update/signed_files.h"
#include "update/staged_modules.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

constexpr char kNone[] = "none";

// Tells in answer (an UpdateCheck or FolderVerification) whether the manifest was fetched and
// trusted; true when it can be used.
template <class Answer>
bool TellManifestFailure(const Result<std::string, ManifestFailure>& manifest, Answer& answer) {
  answer.manifest_fetched = manifest.ok() || manifest.failure().refused;
  if (manifest.ok()) return true;
  (manifest.failure().refused ? answer.manifest_refused : answer.manifest_problem) =
      manifest.reason();
  return false;
}

// Whether a run with the key would install module from its staged file, by its note and size.
bool StagedForRun(const IniFile& signed_manifest, const std::string& module) {
  const std::optional<ExpectedContent> expected = SignedContent(signed_manifest, module);
  return expected && IsStagedAs(module, *expected);
}

}  // namespace

UpdateCheck CheckForUpdates(const std::string& download_base, const std::string& local_version,
                            const HttpSettings& http, const PublicKey* key, int64_t now) {
  UpdateCheck check;
  // The installer, by the same rule as its self-update; no answer means no update.
  const HttpAnswer answer =
      HttpGet(download_base + kRemoteVersionFile, SettingsFor(http, kRemoteVersionFile));
  const HttpResponse& version = AnswerOf(answer);
  if (std::optional<std::string> offered = OfferedInstallerVersion(version.body);
      version.complete && offered && IsNewerInstallerVersion(*offered, local_version)) {
    check.changes.push_back(std::string(kInstallerName) + ": " + local_version + " -> " + *offered);
  }

  Result<std::string, ManifestFailure> manifest_text = FetchManifest(download_base, http, key, now);
  if (!TellManifestFailure(manifest_text, check)) return check;

  const IniFile manifest(kManifestFile, std::move(*manifest_text), 0666);
  const IniFile installed(kInstalledVersionsFile);
  if (!FileExists(std::string("./") + kClientLibrary))
    check.changes.push_back(std::string(kClientLibrary) + ": " + kNone + " -> present");
  for (const std::string& module :
       SplitModuleList(manifest.ReadRawString(kVersionSection, kModulesKey, ""))) {
    if (RefusedModuleReason(module)) continue;
    const bool present = FileExists(module);
    const std::string available = ReadModuleVersion(manifest, module);
    const std::string recorded = ReadModuleVersion(installed, module);
    if (!NeedsInstalling(present, available, recorded)) {
      if (!HasExecutePermission(module))
        check.changes.push_back(module + ": not executable -> executable");
    } else if (key && StagedForRun(manifest, module)) {
      check.changes.push_back(module + ": staged " + available);
    } else {
      check.changes.push_back(module + ": " + (present ? recorded : kNone) + " -> " + available);
    }
  }
  return check;
}

Result<std::string, ManifestFailure> FetchManifest(const std::string& download_base,
                                                   const HttpSettings& http, const PublicKey* key,
                                                   int64_t now) {
  HttpAnswer manifest = HttpGet(download_base + kManifestFile, SettingsFor(http, kManifestFile));
  if (!manifest) return ManifestFailure{{manifest.reason()}};
  if (key) {
    if (Result<int64_t> signed_at =
            CheckManifestSignature(*key, download_base, http, manifest->body, now);
        !signed_at)
      return ManifestFailure{signed_at.failure(), /*refused=*/true};
  }
  return std::move(manifest->body);
}

FolderVerification VerifyFolder(const std::string& download_base, const HttpSettings& http,
                                const PublicKey& key, int64_t now) {
  FolderVerification verification;
  Result<std::string, ManifestFailure> manifest_text =
      FetchManifest(download_base, http, &key, now);
  if (!TellManifestFailure(manifest_text, verification)) return verification;
  const IniFile manifest(kManifestFile, std::move(*manifest_text), 0666);
  for (const std::string& module : ReadModuleList(manifest)) {
    if (RefusedModuleReason(module)) continue;
    const std::optional<ExpectedContent> expected = SignedContent(manifest, module);
    std::string difference;
    if (!expected) {
      difference = "the signed manifest gives no digest for it";
    } else if (!FileExists(module)) {
      difference = "missing";
    } else if (const std::optional<InspectedFile> file = InspectFile(module);
               !file || !HasContent(*expected, file->look.size, file->sha256)) {
      difference = "differs from the signed release";
    }
    if (!difference.empty()) verification.differences.push_back(module + ": " + difference);
  }
  return verification;
}

}  // namespace zb
