// `Zembrant_installer --revert MODULE` (or all): puts back the kept copy of a module's previous
// file (see kept_modules.h) and its recorded version, and holds the module in policy.ini, so
// that the next run does not install the release that was reverted again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zb {

// --revert's argument for every module that has a kept copy.
inline constexpr char kRevertAll[] = "all";

struct RevertReport {
  std::vector<std::string> reverted;      // "reports: reverted to 201020.0"
  std::vector<std::string> not_reverted;  // "reports: no previous version kept; nothing reverted"
  std::vector<std::string> warnings;      // about the holds that were added
};

// Reverts module (kRevertAll: each one with a kept copy) in the working directory at now:
// adds it to hold= of policy.ini, then puts its kept copy back under its name with its version
// recorded in uupdate.ini, its record in installed_files.ini dropped (the next run with a key
// looks at the file afresh) and any staged file of it deleted. A module without a kept copy,
// one that hold= cannot list, and one that a running program holds are not reverted (told in
// not_reverted). The failure, with nothing changed: a policy.ini that cannot be used or
// written. Throws FileError when a file cannot be put back or recorded; the next run then
// finishes the revert (see kept_modules.h).
Result<RevertReport> RevertModules(const std::string& module, int64_t now);

}  // namespace zb
