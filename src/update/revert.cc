#include "update/revert.h"

#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "update/file_copy.h"
#include "update/folder_policy.h"
#include "update/installed_files.h"
#include "update/kept_modules.h"
#include "update/rules/update_files.h"
#include "update/staged_modules.h"

namespace zb {

Result<RevertReport> RevertModules(const std::string& module, int64_t now) {
  Result<FolderPolicy> policy = ReadFolderPolicy();
  if (!policy) return policy.failure();
  IniFile versions(kInstalledVersionsFile);
  IniFile kept(kKeptFile, 0644);
  const bool all = module == kRevertAll;
  std::vector<std::string> asked = {module};
  if (all) asked = kept.Keys(kKeptSection);
  const auto recorded = [&](const std::string& name) { return ReadModuleVersion(versions, name); };

  // What a run or revert stopped midway left is settled first.
  std::vector<IniFile::Value> settled;
  for (const std::string& name : asked)
    if (IsPlainFileName(name)) SettleKeptModule(kept, name, recorded(name), settled);
  kept.SetStrings(settled);

  RevertReport report;
  std::vector<std::string> reverting;
  for (const std::string& name : asked) {
    if (!IsPlainFileName(name) || !HasKeptCopy(kept, name)) {
      if (!all)
        report.not_reverted.push_back(name + ": no previous version kept; nothing reverted");
    } else if (!CanBeHeld(name)) {
      report.not_reverted.push_back(name +
                                    ": not reverted: policy.ini cannot hold a module of this name");
    } else if (!MayReplace(name)) {
      const ReplaceFailure cannot = CannotReplace(errno);
      report.not_reverted.push_back(
          name + ": not reverted: " + cannot.reason +
          (cannot.error == ETXTBSY ? "; close it, then revert again" : ""));
    } else {
      reverting.push_back(name);
    }
  }
  if (all && reverting.empty() && report.not_reverted.empty())
    report.not_reverted.push_back("no module has a previous version kept; nothing reverted");
  if (reverting.empty()) {
    if (!settled.empty()) WriteKeptRecords(kept, settled);
    return report;
  }

  // Held first, so that no run puts the release back meanwhile; then each kept copy leaves its
  // name, its version is recorded, and it takes the module's place: a kill between two steps
  // leaves what SettleKeptModule finishes or undoes.
  if (Done held = AddHolds(reverting); !held) return held.failure();
  std::vector<IniFile::Value> records;
  for (const std::string& name : reverting) {
    const KeptEntry entry = *ReadKeptEntry(kept, name);
    if (rename(KeptFileOf(name).c_str(), PendingKeptFileOf(name).c_str()) != 0)
      throw FileError(FileProblem("Unable to rename file", KeptFileOf(name), errno));
    records.push_back({kVersionSection, name, entry.version});
    report.reverted.push_back(name + ": reverted to " + entry.version);
  }
  versions.WriteStrings(records);
  std::vector<IniFile::Value> put_back, looks;
  for (const std::string& name : reverting) {
    SettleKeptModule(kept, name, recorded(name), put_back);  // puts the copy back
    RemoveStagedFile(name);
    looks.push_back({kInstalledFilesSection, name, ""});
  }
  WriteKeptRecords(kept, put_back);
  if (FileExists(kInstalledFilesFile)) IniFile(kInstalledFilesFile).WriteStrings(looks);
  if (!policy->HoldsInForce(now)) {
    report.warnings.push_back(std::string(kPolicyFile) +
                              ": hold_until has passed, so its holds are not in force: the next "
                              "run installs the newer release again unless that line goes");
  } else if (policy->hold_until) {
    // The revert's hold ends with the others, not when the admin removes it: said, so that the
    // release reverted does not come back unexpected.
    const time_t until = static_cast<time_t>(*policy->hold_until);
    tm day{};
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", gmtime_r(&until, &day));
    report.warnings.push_back(std::string(kPolicyFile) + ": hold_until ends its holds when " +
                              text +
                              " begins: from then on runs install the newer release again "
                              "unless that line goes");
  }
  return report;
}

}  // namespace zb
