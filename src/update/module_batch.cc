#include "update/module_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "update/file_copy.h"
#include "update/rules/update_files.h"
#include "update/staged_modules.h"

namespace zb {
namespace {

// Modules are made executable as chmod +x does (the file-creation mask applies).
constexpr mode_t kExecutePermission = 0111;
// A batch is installed once it holds this many bytes, so that a kill loses at most that
// much downloading and the page cache holds at most that much unwritten; or once it holds as
// many modules as the records hold, so that each rewrite of the records is paid for by as
// many modules as it rewrites, within bounds: at least a few for the first modules, at most
// so many that the batch's own bookkeeping stays small beside the run's.
constexpr size_t kFewestModules = 128;
constexpr size_t kMostModules = 4096;
constexpr uint64_t kMostBytes = uint64_t{64} << 20;

}  // namespace

// The held file is read and written in the versions section, as the rules read it.
InstalledVersions::InstalledVersions(TIniPropStorage& store, bool held)
    : store_(store), hold_(held && store.IniSection() == kVersionSection) {}

IniFile* InstalledVersions::Held() const {
  if (hold_ && !held_) held_.emplace(store_.IniFileName(), store_.NewFileMode());
  return held_ ? &*held_ : nullptr;
}

std::string InstalledVersions::Read(const std::string& module) const {
  const IniFile* held = Held();
  return held ? ReadModuleVersion(*held, module) : ReadModuleVersion(store_, module);
}

void InstalledVersions::Record(const std::vector<std::pair<std::string, std::string>>& versions) {
  IniFile* held = Held();
  if (!held) {
    store_.WriteStrings(versions);
    return;
  }
  std::vector<IniFile::Value> values;
  values.reserve(versions.size());
  for (const auto& [module, version] : versions)
    values.push_back({kVersionSection, module, version});
  try {
    held->WriteStrings(values);
  } catch (...) {
    held_.reset();  // holds what was not written: read the file again when next needed
    throw;
  }
}

size_t InstalledVersions::Count() const { return held_ ? held_->KeyCount(kVersionSection) : 0; }

ModuleBatch::~ModuleBatch() {
  try {
    Install();
  } catch (...) {
    // The modules put in place stay unrecorded; the next run installs them again.
  }
}

bool ModuleBatch::Touches(const std::string& name, const std::string& other_name) const {
  return files_.contains(name) || files_.contains(other_name);
}

void ModuleBatch::Add(const std::string& module, const std::string& temporary,
                      const std::string& version, FileOutcome::Kind kind,
                      std::optional<uint64_t> patch_bytes, const std::string& sha256,
                      const std::string& server) {
  modules_.push_back(
      {module, temporary, version, kind, patch_bytes, sha256, std::nullopt, std::nullopt, server});
  for (const std::string& file : {module, temporary})
    if (!file.empty()) files_.insert(file);
  struct stat st;
  if (stat(temporary.c_str(), &st) == 0) bytes_ += st.st_size;
  // A module in the place of a file the run reads goes there before the run reads on.
  const bool read_by_the_run = module == installed_versions_.FileName() || module == kManifestFile;
  const size_t most_modules = std::clamp(installed_versions_.Count(), kFewestModules, kMostModules);
  if (read_by_the_run || modules_.size() >= most_modules || bytes_ >= kMostBytes) Install();
}

void ModuleBatch::Confirm(FileOutcome outcome, const InspectedFile& file) {
  files_.insert(outcome.name);
  modules_.push_back({outcome.name, "", outcome.version, outcome.kind, std::nullopt, file.sha256,
                      std::nullopt, file});
}

void ModuleBatch::Tell(FileOutcome outcome) {
  if (modules_.empty()) {
    outcomes_.push_back(std::move(outcome));
  } else {
    modules_.push_back(
        {"", "", "", outcome.kind, std::nullopt, "", std::move(outcome), std::nullopt});
  }
}

void ModuleBatch::Install() {
  if (modules_.empty()) return;
  std::vector<Module> modules = std::move(modules_);
  modules_.clear();
  files_.clear();
  bytes_ = 0;
  auto moved = [](const Module& module) { return !module.told && !module.confirmed; };
  std::vector<FileMove> moves;
  std::vector<const Module*> moved_modules;  // by move
  for (const Module& module : modules) {
    if (!moved(module)) continue;
    moves.push_back({module.temporary, module.name});
    moved_modules.push_back(&module);
  }
  const KeptCopies kept = KeepPrevious(moved_modules);
  std::vector<Result<void, ReplaceFailure>> moved_over = MoveFilesOver(moves, kExecutePermission);
  std::vector<std::pair<std::string, std::string>> versions;
  std::vector<std::pair<std::string, InspectedFile>> looks;
  std::vector<FileOutcome> outcomes;
  size_t next_move = 0;
  for (const Module& module : modules) {
    if (module.told) {
      outcomes.push_back(*module.told);
      continue;
    }
    if (module.confirmed) {
      if (!module.version.empty()) versions.emplace_back(module.name, module.version);
      looks.emplace_back(module.name, *module.confirmed);
      outcomes.push_back({module.name, module.kind, module.version, ""});
      continue;
    }
    if (const Result<void, ReplaceFailure>& move = moved_over[next_move++]; !move) {
      outcomes.push_back(NotPlaced(module, move.failure()));
      continue;
    }
    // A staged file that took the module's name leaves its note behind.
    if (module.temporary == StagedFileOf(module.name)) unlink(StagedNoteOf(module.name).c_str());
    versions.emplace_back(module.name, module.version);
    outcomes.push_back(
        {module.name, module.kind, module.version, "", module.patch_bytes, module.server});
    // The look of the file as it now is in place: the module's name took its inode.
    struct stat st;
    if (installed_files_ && !module.sha256.empty() && stat(module.name.c_str(), &st) == 0)
      looks.emplace_back(module.name, InspectedFile{FileLook(st), module.sha256});
  }
  if (!versions.empty()) installed_versions_.Record(versions);
  if (kept_) SettleKept(moved_modules, moved_over, kept);
  // Told once recorded: a module whose record failed is not installed.
  outcomes_.insert(outcomes_.end(), outcomes.begin(), outcomes.end());
  // After the versions: a module recorded without its look is only hashed once more.
  if (installed_files_) installed_files_->Record(looks);
}

ModuleBatch::KeptCopies ModuleBatch::KeepPrevious(const std::vector<const Module*>& moved) const {
  KeptCopies kept;
  std::vector<IniFile::Value> records;
  for (const Module* module : moved) {
    kept.earlier.push_back(kept_ ? kept_->ReadString(kKeptSection, module->name, "") : "");
    kept.entries.emplace_back();
    if (!Keeps(*module)) continue;
    // Only a file with a recorded version is a release to go back to.
    const std::string recorded = installed_versions_.Read(module->name);
    if (InstalledVersion(recorded) > 0)
      kept.entries.back() = LinkPendingCopy(module->name, recorded);
    const std::string entry = kept.entries.back() ? KeptEntryText(*kept.entries.back()) : "";
    if (entry != kept.earlier.back()) records.push_back({kKeptSection, module->name, entry});
  }
  if (!records.empty()) WriteKeptRecords(*kept_, records);
  return kept;
}

void ModuleBatch::SettleKept(const std::vector<const Module*>& moved,
                             const std::vector<Result<void, ReplaceFailure>>& moved_over,
                             const KeptCopies& kept) const {
  std::vector<IniFile::Value> restored;
  for (size_t i = 0; i < moved.size(); ++i) {
    const std::string& name = moved[i]->name;
    if (!Keeps(*moved[i])) continue;
    if (moved_over[i]) {
      if (kept.entries[i]) {
        TakeKeptName(name);
      } else {
        unlink(KeptFileOf(name).c_str());
      }
      continue;
    }
    if (kept.entries[i]) unlink(PendingKeptFileOf(name).c_str());
    if (kept_->ReadString(kKeptSection, name, "") != kept.earlier[i])
      restored.push_back({kKeptSection, name, kept.earlier[i]});
  }
  if (!restored.empty()) WriteKeptRecords(*kept_, restored);
}

FileOutcome ModuleBatch::NotPlaced(const Module& module, const ReplaceFailure& failure) const {
  const int error = failure.error;
  const std::string& reason = failure.reason;
  // With a key, the verified bytes of a module that a running program holds are kept for
  // the next run, which then needs not fetch them again.
  struct stat st;
  if (error == ETXTBSY && !module.sha256.empty() && stage_in_use_ &&
      stat(module.temporary.c_str(), &st) == 0) {
    const StagedNote note{{static_cast<uint64_t>(st.st_size), module.sha256}, module.version};
    if (module.temporary == StagedFileOf(module.name) ||
        StageModule(module.name, module.temporary, note))
      return {module.name,  FileOutcome::Kind::kStaged, module.version, reason, std::nullopt,
              module.server};
  }
  // What could not be put in place goes.
  unlink(module.temporary.c_str());
  if (module.temporary == StagedFileOf(module.name)) RemoveStagedFile(module.name);
  return {module.name,  FileOutcome::Kind::kNotReplaced, module.version, reason, std::nullopt,
          module.server};
}

}  // namespace zb
