// Modules installed together: each module's bytes reach the disk, then its name, then its
// record, as when it is installed alone, but the flushes are shared, so that installing many
// small modules costs a few disk flushes instead of several per module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "update/file_copy.h"
#include "update/installation_run.h"
#include "update/installed_files.h"

namespace zb {

class ModuleBatch {
 public:
  // installed_versions: where the versions of installed modules are recorded; outcomes:
  // where each module's outcome goes once the batch is installed; installed_files (with a
  // key only): where the look and digest of each module put in place is recorded, after
  // its version. stage_in_use (with a key only): a verified module that a running program
  // holds is staged for the next run instead of deleted.
  ModuleBatch(TIniPropStorage& installed_versions, std::vector<FileOutcome>& outcomes,
              InstalledFiles* installed_files = nullptr, bool stage_in_use = false)
      : installed_versions_(installed_versions),
        outcomes_(outcomes),
        installed_files_(installed_files),
        stage_in_use_(stage_in_use) {}
  // Installs what was added, ignoring any error: an exception is on its way already.
  ~ModuleBatch();
  ModuleBatch(const ModuleBatch&) = delete;
  ModuleBatch& operator=(const ModuleBatch&) = delete;

  // True when a module added and not installed yet has one of the two names as its name or
  // its temporary: whatever looks at those files or records must Install first.
  bool Touches(const std::string& name, const std::string& other_name) const;
  // Adds module, downloaded completely (not necessarily flushed) to temporary (or its
  // staged file), to be installed with version and told as kind (kInstalled, kUpdated or
  // kRepaired; patch_bytes when made from a patch of that size); sha256: its verified
  // digest, with a key. Installs the batch when it has grown large.
  void Add(const std::string& module, const std::string& temporary, const std::string& version,
           FileOutcome::Kind kind, std::optional<uint64_t> patch_bytes = std::nullopt,
           const std::string& sha256 = "");
  // Records a module found in place with the signed bytes (file) as it is, and
  // outcome.version for it unless that is empty; tells outcome.
  void Confirm(FileOutcome outcome, const InspectedFile& file);
  // Tells outcome (of a file that is not added) after those of the modules added before it,
  // so that outcomes keep the order in which files came.
  void Tell(FileOutcome outcome);
  // Installs every module added: flushes their temporaries, renames each over its module
  // (made executable) unless it cannot be replaced (a running program: staged, or deleted
  // like any other that cannot), flushes the folder, records the versions of the modules
  // put in place with one rewrite of installed_versions (and their looks in
  // installed_files) and deletes the temporaries that are left. Throws FileError when a
  // record cannot be written.
  void Install();

 private:
  struct Module {
    std::string name, temporary, version;
    FileOutcome::Kind kind;
    std::optional<uint64_t> patch_bytes;
    std::string sha256;
    std::optional<FileOutcome> told;  // not a module to install: an outcome told in its place
    std::optional<InspectedFile> confirmed;  // in place already: recorded as it is
  };
  // The outcome of module, which could not be put in place for error: staged, or its
  // temporary deleted.
  FileOutcome NotPlaced(const Module& module, const ReplaceFailure& failure) const;

  TIniPropStorage& installed_versions_;
  std::vector<FileOutcome>& outcomes_;
  InstalledFiles* installed_files_;
  const bool stage_in_use_;
  std::vector<Module> modules_;
  uint64_t bytes_ = 0;
};

}  // namespace zb
