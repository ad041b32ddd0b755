#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/ini_file.h"
#include "update/file_copy.h"
#include "update/module_batch.h"
#include "update/trust.h"
#include "update/update_files.h"
#include "update/version.h"

namespace zb {
namespace {

constexpr char kTemporarySuffix[] = "_upd";

// A file that cannot be deleted (or is not there) is left as it is.
void DeleteFile(const std::string& name) { unlink(name.c_str()); }

}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) {
    return c == '/' || c < 0x20 || c == 0x7f;
  });
}

long double InstalledVersion(const std::string& recorded) {
  long double version;
  if (!TryStrToFloat(recorded, version) || !std::isfinite(version)) return 0;
  return version;
}

void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress,
                     const HttpSettings& http, const PublicKey* key) {
  // What an interrupted earlier run was writing when it stopped.
  RemoveTemporaryFiles(".");
  DeleteFile(kManifestFile);
  if (!DownloadFile(download_base + kManifestFile, kManifestFile, http)) return;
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
  // Downloads name into target; with a key only a body the signed manifest vouches for.
  auto download = [&](const std::string& name, const std::string& target,
                      Durability durability = Durability::kFlushed) {
    if (!signed_manifest)
      return DownloadFile(download_base + name, target, http, nullptr, durability);
    std::optional<ExpectedContent> expected = SignedContent(*signed_manifest, name);
    return expected && DownloadFile(download_base + name, target, http, &*expected, durability);
  };

  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  std::vector<std::string> modules = ReadModuleList(manifest);

  progress.SetMax(static_cast<int>(modules.size()) + 1);
  progress.SetPosition(1);

  // The client library is fetched once for the application and never replaced.
  std::string library = std::string("./") + kClientLibrary;
  // Its download is not checked: a missing library is fetched again by the next run.
  if (!FileExists(library)) std::ignore = download(kClientLibrary, library);
  progress.SetPosition(3);

  ModuleBatch batch(installed_versions);
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string& module = modules[i];
    progress.ProcessMessages();
    if (IsPlainFileName(module)) {
      std::string temporary = module + kTemporarySuffix;
      if (batch.Touches(module, temporary)) batch.Install();
      bool needs_installing =
          !FileExists(module) ||
          [&] {
            long double available = ParseVersion(ReadModuleVersion(manifest, module));
            long double installed = InstalledVersion(ReadModuleVersion(installed_versions, module));
            return available > installed && available > 0;
          }();
      // The module is complete, executable and on disk under its name before its version is
      // recorded, so no kill or power loss leaves a record for bytes that are not there; the
      // batch does that for many modules with shared flushes.
      if (needs_installing && download(module, temporary, Durability::kUnflushed)) {
        batch.Add(module, temporary, ReadModuleVersion(manifest, module));
      } else {
        DeleteFile(temporary);
      }
    }
    progress.SetPosition(static_cast<int>(i) + 2);
  }
  batch.Install();

  if (!FileExists(kInstalledVersionsFile))
    std::ignore = CopyFileThroughMemory(kManifestFile, kInstalledVersionsFile);
  DeleteFile(kManifestFile);
}

}  // namespace zb
