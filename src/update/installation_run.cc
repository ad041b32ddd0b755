#include "update/installation_run.h"

#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "platform/files.h"
#include "platform/process.h"
#include "update/file_copy.h"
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

void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress,
                     const HttpSettings& http) {
  DeleteFile(kManifestFile);
  if (!DownloadFile(download_base + kManifestFile, kManifestFile, http)) return;

  manifest.SetIniFileName(kManifestFile);
  manifest.SetIniSection(kVersionSection);
  std::vector<std::string> modules = ReadModuleList(manifest);

  progress.SetMax(static_cast<int>(modules.size()) + 1);
  progress.SetPosition(1);

  // The client library is fetched once for the application and never replaced.
  std::string library = std::string("./") + kClientLibrary;
  // Its download is not checked: a missing library is fetched again by the next run.
  if (!FileExists(library)) std::ignore = DownloadFile(download_base + kClientLibrary, library, http);
  progress.SetPosition(3);

  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string& module = modules[i];
    progress.ProcessMessages();
    if (IsPlainFileName(module)) {
      std::string temporary = module + kTemporarySuffix;
      bool needs_installing =
          !FileExists(module) ||
          [&] {
            long double available = ParseVersion(ReadModuleVersion(manifest, module));
            long double installed = ParseVersion(ReadModuleVersion(installed_versions, module));
            return available > installed && available > 0;
          }();
      if (needs_installing && DownloadFile(download_base + module, temporary, http) &&
          CopyFileThroughMemory(temporary, module)) {
        installed_versions.WriteString(module, ReadModuleVersion(manifest, module));
        DeleteFile(temporary);
        // A module whose permission cannot be changed still counts as installed.
        std::ignore = AddExecutePermission(module);
      }
      DeleteFile(temporary);
    }
    progress.SetPosition(static_cast<int>(i) + 2);
  }

  if (!FileExists(kInstalledVersionsFile))
    std::ignore = CopyFileThroughMemory(kManifestFile, kInstalledVersionsFile);
  DeleteFile(kManifestFile);
}

}  // namespace zb
