// The module installation run: brings every module that the server's manifest lists up to
// the version the server offers, in the working directory.
#pragma once

#include <string>

#include "platform/settings_store.h"
#include "update/download.h"
#include "update/signature.h"

namespace zb {

// What the run shows while it goes.
class InstallationProgress {
 public:
  virtual ~InstallationProgress() = default;
  virtual void SetMax(int max) = 0;
  virtual void SetPosition(int position) = 0;
  // Lets pending GUI messages (repaints, clicks) be handled; called once per module.
  virtual void ProcessMessages() = 0;
};

// True for a name that stays a plain file in the application folder: not empty, not "." or
// "..", no "/" and no control character. Module names come from the server and become local
// file names, so no other name is ever used as a path.
[[nodiscard]] bool IsPlainFileName(const std::string& name);

// The number a recorded (installed) version text stands for: one that cannot be read, or
// is not finite, counts as 0, so a damaged record makes the module install again instead of
// stopping every run.
long double InstalledVersion(const std::string& recorded);

// Runs the installation: the manifest is fetched from download_base, every missing or
// outdated module is downloaded, copied over its file, recorded in installed_versions
// ("uupdate.ini") and made executable. manifest is pointed at the downloaded manifest.
// Exceptions (a version text that is not a number, a file that cannot be written) escape
// and leave the manifest on disk.
// With key, the manifest must be signed by it (else SignatureError escapes, the manifest is
// deleted and nothing is installed) and every other file must have the size and digest the
// manifest gives for it (else it is skipped like a failed download).
void RunInstallation(const std::string& download_base, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress,
                     const HttpSettings& http = {}, const PublicKey* key = nullptr);

}  // namespace zb
