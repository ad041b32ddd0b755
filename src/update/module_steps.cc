#include "update/module_steps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/kept_modules.h"
#include "update/patch.h"
#include "update/rules/patch_names.h"
#include "update/rules/version.h"
#include "update/staged_modules.h"

namespace zb {
namespace {

using Kind = FileOutcome::Kind;

constexpr char kTemporarySuffix[] = "_upd";
// Steps planned ahead of the one being finished, per transfer that may run at once: their
// downloads run meanwhile.
constexpr int kLookaheadPerTransfer = 4;

// A file that cannot be deleted (or is not there) is left as it is.
void DeleteFile(const std::string& name) { unlink(name.c_str()); }

// True when two of the files a run writes for its modules could be one file (a module
// named like another's temporary, a module listed twice, a module named like a file the
// run reads): such a run keeps the one-after-the-other order, which handles them.
bool FilesOverlap(const std::vector<std::string>& modules, const std::string& versions_file) {
  std::set<std::string> files = {kManifestFile, versions_file, kClientLibrary,
                                 PartialFileOf(kClientLibrary), PartialNoteOf(kClientLibrary)};
  for (const std::string& module : modules) {
    if (RefusedModuleReason(module)) continue;  // writes no file
    const std::string temporary = module + kTemporarySuffix;
    for (const std::string& file :
         {module, temporary, PartialFileOf(temporary), PartialNoteOf(temporary)}) {
      if (!files.insert(file).second) return true;
    }
  }
  return false;
}

// The names in the current folder that a module's download would write (temporaries and
// partial files); nullopt when the folder cannot be listed.
std::optional<std::set<std::string>> DownloadLeftovers() {
  std::set<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return std::nullopt;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(kTemporarySuffix) || IsPartialFileName(name)) names.emplace(name);
  }
  return names;
}

// True when the staged file (or its note) of a listed module would be another listed module.
bool StagedNamesTaken(const std::vector<std::string>& modules) {
  const std::set<std::string> listed(modules.begin(), modules.end());
  return std::any_of(modules.begin(), modules.end(), [&](const std::string& module) {
    return listed.contains(StagedFileOf(module)) || listed.contains(StagedNoteOf(module));
  });
}

// What a resumable download of a file is: its signed digest, else its version text.
std::string ResumeText(const ExpectedContent* expected, const std::string& version) {
  return expected ? "sha256 " + expected->sha256 : "version " + version;
}

// Makes module's new bytes (expected) in temporary, which holds the patch from its bytes on
// disk: read through its descriptor from here on (so that a kill leaves no patch behind), its
// name then taken by the result. False when anything about it fails: the caller then fetches
// the whole module.
bool ApplyFetchedPatch(const std::string& module, const std::string& temporary,
                       const ExpectedContent& expected) {
  const FileDescriptor patch_fd = OpenToRead(temporary);
  DeleteFile(temporary);
  const FileDescriptor module_fd = OpenToRead(module);
  if (!patch_fd.IsOpen() || !module_fd.IsOpen()) return false;
  FileReplacement result(temporary);
  if (!ApplyPatch(module_fd.Get(), patch_fd.Get(), result.Fd(), expected)) return false;
  result.CommitUnflushed();
  return true;
}

}  // namespace

ModuleSteps::ModuleSteps(const DownloadServers& servers, const HttpSettings& http,
                         const ReleaseOffer& offer, TIniPropStorage& installed_versions,
                         bool verified, InstalledFiles* installed_files,
                         InstallationProgress& progress, RunReport& report)
    : servers_(servers),
      http_(http),
      offer_(offer),
      verified_(verified),
      installed_files_(installed_files),
      progress_(progress),
      report_(report),
      modules_(offer.Modules()),
      count_(static_cast<int>(modules_.size())),
      stage_in_use_(verified && !StagedNamesTaken(modules_)),
      files_overlap_(FilesOverlap(modules_, installed_versions.IniFileName())),
      keep_previous_(!files_overlap_ && !KeptNamesTaken(modules_)),
      lookahead_(http.parallel > 1 && !files_overlap_ ? kLookaheadPerTransfer * http.parallel : 0),
      leftovers_(files_overlap_ ? std::nullopt : DownloadLeftovers()),
      installed_versions_(installed_versions, !files_overlap_),
      downloads_(http),
      kept_(keep_previous_ ? std::make_unique<IniFile>(kKeptFile, 0644) : nullptr),
      batch_(installed_versions_, report.files, installed_files, stage_in_use_, kept_.get()) {}

ModuleSteps::~ModuleSteps() {
  TellFetchedBytes();
  for (const Step& step : planned_)
    if (step.index >= 0 && (step.download || step.patch_bytes)) DeleteFile(step.target);
}

void ModuleSteps::Run() {
  // What an earlier run (or revert) stopped midway left of the kept copies is settled first.
  if (kept_)
    SettleKeptModules(*kept_, modules_, [this](const std::string& module) {
      return installed_versions_.Read(module);
    });
  progress_.SetMax(count_ + 1);
  progress_.SetPosition(1);
  // Files are finished, recorded and told in the manifest's order, however their transfers
  // interleave.
  for (int i = -1; i < count_ && !report_.abandoned; ++i) {
    PlanAhead(i);
    Step step = std::move(planned_.front());
    planned_.pop_front();
    if (i >= 0) progress_.ProcessMessages();
    Finish(step);
    progress_.SetPosition(i < 0 ? 3 : i + 2);
  }
  batch_.Install();
  TellFetchedBytes();
}

void ModuleSteps::TellFetchedBytes() {
  for (FileOutcome& file : report_.files) {
    if (auto fetched = fetched_bytes_.find(file.name); fetched != fetched_bytes_.end())
      file.fetched_bytes = fetched->second;
  }
}

bool ModuleSteps::DownloadBroke(const std::string& target) const {
  return broken_.contains("./" + target) || broken_.contains(target);
}

void ModuleSteps::RemoveUnusedStagedFiles() const {
  // Made at the first staged file: most folders have none.
  std::optional<std::set<std::string_view>> listed;
  RemoveStagedFiles([&](const std::string& file, const std::string& module) {
    if (!listed) listed.emplace(modules_.begin(), modules_.end());
    return listed->contains(file) ||
           std::any_of(report_.files.begin(), report_.files.end(), [&](const FileOutcome& told) {
             return told.kind == Kind::kStaged && told.name == module;
           });
  });
}

void ModuleSteps::PlanAhead(int index) {
  while (next_ <= std::min(index + lookahead_, count_ - 1) &&
         (planned_.empty() || !planned_.back().error)) {
    planned_.push_back(next_ < 0 ? PlanClientLibrary() : PlanModule(next_));
    ++next_;
  }
}

ModuleSteps::Step ModuleSteps::PlanClientLibrary() {
  // The client library is fetched once for the application and never replaced; when it
  // cannot be had the next run tries again.
  Step step;
  step.name = kClientLibrary;
  step.index = -1;
  step.target = std::string("./") + kClientLibrary;
  if (!FileExists(step.target)) StartDownload(step, Durability::kFlushed);
  return step;
}

ModuleSteps::Step ModuleSteps::PlanModule(int index) {
  Step step;
  step.name = modules_[index];
  step.index = index;
  const std::string& module = step.name;
  if (std::optional<std::string> refused = RefusedModuleReason(module)) {
    step.outcome = {module, Kind::kUnsafeName, "", *refused};
    return step;
  }
  step.target = module + kTemporarySuffix;
  if (batch_.Touches(module, step.target)) batch_.Install();
  // One look tells whether the module is there and executable.
  struct stat st;
  step.present = stat(module.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  step.executable = step.present && (st.st_mode & 0111) != 0;
  try {
    const ModuleOffer offered = offer_.Of(module);
    step.version = offered.version;
    if (offered.waiting) step.waiting_version = offered.waiting->version;
    const std::string recorded = installed_versions_.Read(module);
    // The versions are only parsed when the file exists.
    bool needs_installing = NeedsInstalling(step.present, step.version, recorded);
    step.kind = step.present ? Kind::kUpdated : Kind::kInstalled;
    // The folder's policy keeps a held module as it is: missing, or at its recorded version.
    if (offered.held && needs_installing) {
      // A hold keeps a release off, not the module's use: a lost execute permission comes back.
      if (step.present && !step.executable) std::ignore = AddExecutePermission(module);
      step.outcome = {module, Kind::kHeld, step.version, ""};
      RemoveLeftovers(step.target);
      return step;
    }
    // With a key, a present module is compared with the signed bytes when a run is about to
    // replace it, or when its file was written since it was recorded as current: one that
    // has them is in place, one recorded as current that has not is installed again.
    const std::optional<ExpectedContent> expected = ContentToCompare(step);
    std::optional<InspectedFile> inspected;
    if (expected && (needs_installing || WrittenSinceRecorded(step, recorded))) {
      inspected = installed_files_->Inspect(module);
      if (inspected && HasContent(*expected, inspected->look.size, inspected->sha256)) {
        step.confirmed = inspected;
      } else if (!needs_installing) {
        needs_installing = true;
        step.kind = Kind::kRepaired;
      }
    }
    step.outcome = OutcomeInPlace(step, needs_installing);
    if (step.outcome) {
      // Current as far as the policy allows: the higher version it keeps off is told.
      if (step.outcome->kind == Kind::kCurrent && offered.held_back &&
          NeedsInstalling(step.present, *offered.held_back, recorded))
        step.outcome = {module, Kind::kHeld, *offered.held_back, ""};
      RemoveLeftovers(step.target);
      return step;
    }
    if (UseStagedFile(step)) return step;
    if (inspected && StartPatch(step, *inspected, *expected)) return step;
  } catch (...) {
    step.error = std::current_exception();
    return step;
  }
  StartDownload(step, Durability::kUnflushed);
  return step;
}

std::optional<FileOutcome> ModuleSteps::OutcomeInPlace(const Step& step, bool needs_installing) {
  const std::string& module = step.name;
  if (!needs_installing) {
    // A module that lost its execute permission (or was put in place without it) would
    // stay unusable for good, since it is never installed again.
    const bool made_executable = !step.executable && AddExecutePermission(module);
    if (made_executable) return FileOutcome{module, Kind::kMadeExecutable, "", ""};
    if (step.waiting_version) return FileOutcome{module, Kind::kWaiting, *step.waiting_version, ""};
    return FileOutcome{module, Kind::kCurrent, "", ""};
  }
  if (!step.confirmed) return std::nullopt;
  // The signed bytes are there already (copied in by hand, or the same as the version
  // before): they need only their version recorded, and to be executable.
  std::ignore = step.executable || AddExecutePermission(module);
  return FileOutcome{module, Kind::kUpdated, step.version, ""};
}

void ModuleSteps::RemoveLeftovers(const std::string& target) const {
  const auto left = [&](const std::string& name) {
    return !leftovers_ || leftovers_->contains(name);
  };
  if (left(target)) DeleteFile(target);
  if (left(PartialFileOf(target)) || left(PartialNoteOf(target))) RemovePartialFile(target);
}

std::optional<ExpectedContent> ModuleSteps::ContentToCompare(const Step& step) const {
  if (!verified_ || !step.present || ListedVersionProblem(step.version)) return std::nullopt;
  return offer_.Of(step.name).Expected();
}

bool ModuleSteps::WrittenSinceRecorded(const Step& step, const std::string& recorded) const {
  return InstalledVersion(recorded) == ParseVersion(step.version) &&
         !installed_files_->Unchanged(step.name);
}

bool ModuleSteps::UseStagedFile(Step& step) {
  if (!stage_in_use_) return false;
  const std::optional<ExpectedContent> expected = offer_.Of(step.name).Expected();
  // Counted against the cap like the bytes a resumed download holds already.
  if (!expected || !TakeStagedFile(step.name, *expected, http_.max_body)) return false;
  step.staged = true;
  step.target = StagedFileOf(step.name);
  step.signed_sha256 = expected->sha256;
  return true;
}

bool ModuleSteps::StartPatch(Step& step, const InspectedFile& base,
                             const ExpectedContent& expected) {
  // A module whose bytes are the base of a listed patch is made from the old file and the
  // patch; anything else fetches it whole.
  const IniFile& manifest = *offer_.Of(step.name).manifest;
  const std::vector<std::string> bases = ListedPatchBases(manifest, step.name);
  if (std::find(bases.begin(), bases.end(), base.sha256) == bases.end()) return false;
  const std::string name = PatchFileName(step.name, base.sha256);
  const std::optional<ExpectedContent> patch = SignedContent(manifest, name);
  if (!patch) return false;
  // Fetched with the other transfers into the module's temporary, and applied when the
  // step finishes.
  DownloadOptions options;
  options.expected = &*patch;
  options.durability = Durability::kUnflushed;
  step.download = downloads_.Add(servers_, name, step.target, options);
  step.patch_bytes = patch->size;
  step.signed_sha256 = expected.sha256;
  step.patch_result = expected;
  return true;
}

void ModuleSteps::StartDownload(Step& step, Durability durability) {
  // The client library is no module: fetched under its own name.
  const std::optional<ModuleOffer> offer =
      step.index < 0 ? std::nullopt : std::optional(offer_.Of(step.name));
  std::optional<ExpectedContent> expected;
  if (verified_) {
    expected = offer ? offer->Expected() : SignedContent(*offer_.Manifest(), step.name);
    if (!expected) {
      step.outcome = {step.name, Kind::kNotVerified, step.version,
                      "the signed manifest gives no digest for it"};
      return;
    }
    step.signed_sha256 = expected->sha256;
  }
  DownloadOptions options;
  options.expected = expected ? &*expected : nullptr;
  options.durability = durability;
  options.resume_as = ResumeText(options.expected, step.version);
  step.download = downloads_.Add(servers_, offer ? offer->file : step.name, step.target, options);
}

void ModuleSteps::Finish(Step& step) {
  if (step.error) std::rethrow_exception(step.error);
  if (step.confirmed) {
    batch_.Confirm(std::move(*step.outcome), *step.confirmed);
  } else if (step.outcome) {
    batch_.Tell(std::move(*step.outcome));
  } else if (step.staged) {
    batch_.Add(step.name, step.target, step.version, step.kind, std::nullopt, step.signed_sha256);
  } else if (step.patch_result) {
    FinishPatch(step);
  } else if (step.download) {
    FinishDownload(step);
  }
}

void ModuleSteps::FinishPatch(Step& step) {
  try {
    if (const Downloaded patch = downloads_.Wait(*step.download, Observer(step.name, step.index));
        patch && ApplyFetchedPatch(step.name, step.target, *step.patch_result)) {
      batch_.Add(step.name, step.target, step.version, step.kind, step.patch_bytes,
                 step.signed_sha256, patch->server);
      return;
    }
  } catch (const Error&) {
    // A patch is only a shortcut: whatever stops it, the whole module still can come.
  }
  DeleteFile(step.target);
  if (report_.abandoned) return;
  step.patch_bytes.reset();
  StartDownload(step, Durability::kUnflushed);
  FinishDownload(step);
}

void ModuleSteps::FinishDownload(Step& step) {
  const Downloaded downloaded = downloads_.Wait(*step.download, Observer(step.name, step.index));
  if (downloaded) {
    if (struct stat st; stat(step.target.c_str(), &st) == 0) fetched_bytes_[step.name] = st.st_size;
    // The module is complete, executable and on disk under its name before its version is
    // recorded, so no kill or power loss leaves a record for bytes that are not there; the
    // batch does that for many modules with shared flushes.
    if (step.index < 0) {
      batch_.Tell({step.name, Kind::kInstalled, "", "", std::nullopt, downloaded->server});
    } else {
      batch_.Add(step.name, step.target, step.version, step.kind, std::nullopt, step.signed_sha256,
                 downloaded->server);
    }
    return;
  }
  broken_.insert(step.target);
  if (step.index >= 0) DeleteFile(step.target);
  if (report_.abandoned) return;
  batch_.Tell({step.name, downloaded.failure().unverified ? Kind::kNotVerified : Kind::kNotFetched,
               step.version, downloaded.reason()});
}

TransferObserver ModuleSteps::Observer(const std::string& name, int index) {
  return [this, name, index](uint64_t received, std::optional<uint64_t> total) {
    report_.abandoned = !progress_.FileProgress(name, index, count_, received, total);
    return !report_.abandoned;
  };
}

}  // namespace zb
