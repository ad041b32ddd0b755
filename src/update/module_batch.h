// Modules installed together: each module's bytes reach the disk, then its name, then its
// record, as when it is installed alone, but the flushes are shared, so that installing many
// small modules costs a few disk flushes instead of several per module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ini_file.h"
#include "platform/settings_store.h"
#include "update/file_copy.h"
#include "update/installation_run.h"
#include "update/installed_files.h"
#include "update/kept_modules.h"

namespace zb {

// The installed versions as a run reads and records them. When only the run's records can
// change the file (no module's file can be it), it is read once, at the first read or record,
// and held: each record rewrites it from what is held, and no read looks at the file again.
// Otherwise every read and write goes through store, which looks at the file each time.
class InstalledVersions {
 public:
  InstalledVersions(TIniPropStorage& store, bool held);

  const std::string& FileName() const { return store_.IniFileName(); }
  // The version text recorded for module; "0" when there is none. Throws FileError when the
  // file cannot be read.
  std::string Read(const std::string& module) const;
  // Records each module's version with one rewrite of the file. Throws FileError; the file
  // then stays as it was.
  void Record(const std::vector<std::pair<std::string, std::string>>& versions);
  // How many modules the held file records (0 when it is not held): what a rewrite costs.
  size_t Count() const;

 private:
  // The held file, read when first needed; null when the file is not held.
  IniFile* Held() const;

  TIniPropStorage& store_;
  const bool hold_;
  mutable std::optional<IniFile> held_;
};

class ModuleBatch {
 public:
  // installed_versions: where the versions of installed modules are recorded; outcomes:
  // where each module's outcome goes once the batch is installed; installed_files (with a
  // key only): where the look and digest of each module put in place is recorded, after
  // its version. stage_in_use (with a key only): a verified module that a running program
  // holds is staged for the next run instead of deleted. kept: the record of kept copies
  // (kept_modules.h) when the file an update replaces is kept, else null.
  ModuleBatch(InstalledVersions& installed_versions, std::vector<FileOutcome>& outcomes,
              InstalledFiles* installed_files = nullptr, bool stage_in_use = false,
              IniFile* kept = nullptr)
      : installed_versions_(installed_versions),
        outcomes_(outcomes),
        installed_files_(installed_files),
        stage_in_use_(stage_in_use),
        kept_(kept) {}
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
  // digest, with a key; server: the server it came from. Installs the batch when it has grown
  // large: as large as the records it rewrites, so that the rewrites of a run add up to a few
  // times the final records.
  void Add(const std::string& module, const std::string& temporary, const std::string& version,
           FileOutcome::Kind kind, std::optional<uint64_t> patch_bytes = std::nullopt,
           const std::string& sha256 = "", const std::string& server = "");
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
  // installed_files) and deletes the temporaries that are left. With kept, each updated
  // module's file of a recorded version is kept, as kept_modules.h says. Throws FileError when
  // a record cannot be written.
  void Install();

 private:
  struct Module {
    std::string name, temporary, version;
    FileOutcome::Kind kind;
    std::optional<uint64_t> patch_bytes;
    std::string sha256;
    std::optional<FileOutcome> told;  // not a module to install: an outcome told in its place
    std::optional<InspectedFile> confirmed;  // in place already: recorded as it is
    std::string server = {};                 // fetched: the server it came from
  };
  // The outcome of module, which could not be put in place for error: staged, or its
  // temporary deleted.
  FileOutcome NotPlaced(const Module& module, const ReplaceFailure& failure) const;

  InstalledVersions& installed_versions_;
  std::vector<FileOutcome>& outcomes_;
  InstalledFiles* installed_files_;
  // The previous files that the moves of updates replace, linked aside and recorded before
  // the moves (see kept_modules.h): by move, the entry recorded (none: nothing linked) and the
  // record it had before, which a move that fails gets back.
  struct KeptCopies {
    std::vector<std::optional<KeptEntry>> entries;
    std::vector<std::string> earlier;
  };
  KeptCopies KeepPrevious(const std::vector<const Module*>& moved) const;
  // After the moves were recorded: each link takes its kept name, an update that kept nothing
  // leaves no older copy, and a failed move's record is put back.
  void SettleKept(const std::vector<const Module*>& moved,
                  const std::vector<Result<void, ReplaceFailure>>& moved_over,
                  const KeptCopies& kept) const;
  // Whether module is an update whose replaced file is kept.
  bool Keeps(const Module& module) const {
    return kept_ && module.kind == FileOutcome::Kind::kUpdated;
  }

  const bool stage_in_use_;
  IniFile* kept_;
  std::vector<Module> modules_;
  std::unordered_set<std::string> files_;  // the names and temporaries of modules_
  uint64_t bytes_ = 0;
};

}  // namespace zb
