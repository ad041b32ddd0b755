// The files of one installation run, each as a step: planned (decided from its version and,
// with a key, its bytes; its transfer started), then finished (waited for, put in place,
// recorded and told) in the manifest's order. Steps are planned ahead of the one being
// finished, so that their transfers run meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/settings_store.h"
#include "update/installation_run.h"
#include "update/installed_files.h"
#include "update/module_batch.h"
#include "update/release_offer.h"
#include "update/rules/update_files.h"
#include "update/transport/download.h"

namespace zb {

class ModuleSteps {
 public:
  // The modules are those offer gives, each brought to the version it offers from the file
  // it names; installed_versions is where their versions are recorded. With a key (verified),
  // every fetched file must have the digest its offer gives, and installed_files is the
  // record of the looks of the modules in place (null without a key). What happens to each
  // file goes to report.files.
  ModuleSteps(const DownloadServers& servers, const HttpSettings& http, const ReleaseOffer& offer,
              TIniPropStorage& installed_versions, bool verified, InstalledFiles* installed_files,
              InstallationProgress& progress, RunReport& report);
  // Deletes the files fetched ahead of a run that stopped early (an error, Close): the run
  // does not install them.
  ~ModuleSteps();
  ModuleSteps(const ModuleSteps&) = delete;
  ModuleSteps& operator=(const ModuleSteps&) = delete;

  // Finishes the client library, then every module in the manifest's order, until the run
  // is abandoned, and installs what is left in the batch. Throws what planning or finishing
  // a step throws, with report.files telling every file finished before it.
  void Run();
  // True when the download of target (a name as the folder lists it) failed in this run:
  // the partial file it kept stays for the next.
  bool DownloadBroke(const std::string& target) const;
  // Deletes the staged files that this run did not stage (again): those of modules put in
  // place, no longer listed or changed in the manifest, and every one without a key.
  void RemoveUnusedStagedFiles() const;

 private:
  // One file of the run (the client library, index -1, or a module), planned ahead of its
  // turn.
  struct Step {
    std::string name;
    int index = 0;
    std::string target;                  // where it is downloaded
    std::optional<FileOutcome> outcome;  // decided without a download
    std::optional<Downloads::Id> download;
    bool present = false;
    bool executable = false;  // present with an execute permission
    std::string version;
    // A newer version that the folder's rollout group is not offered yet.
    std::optional<std::string> waiting_version;
    FileOutcome::Kind kind = FileOutcome::Kind::kInstalled;  // how it is told once in place
    std::string signed_sha256;  // with a key: the digest its bytes must have
    // With a patch: download fetches the patch (of patch_bytes) into target, to make the
    // module's signed content (patch_result) from its bytes on disk.
    std::optional<uint64_t> patch_bytes;
    std::optional<ExpectedContent> patch_result;
    bool staged = false;  // its staged file (target) holds the signed bytes
    // In place with the signed bytes already: recorded as it is, told as outcome.
    std::optional<InspectedFile> confirmed;
    // An unexpected failure (a version text that is no number, a file that cannot be read)
    // met while the step was planned ahead of its turn: kept, and thrown when the step's
    // turn comes, so the run stops there as if the step had been planned then.
    std::exception_ptr error;
  };

  // Plans every step not planned yet up to lookahead_ past the index-th, stopping after one
  // that failed.
  void PlanAhead(int index);
  Step PlanClientLibrary();
  Step PlanModule(int index);
  // The outcome of a module that needs no download, nullopt for one that does: one that
  // needs no installing is current (made executable again when it lost that) or waiting
  // for its rollout group, one whose signed bytes are in place already is updated.
  static std::optional<FileOutcome> OutcomeInPlace(const Step& step, bool needs_installing);
  // Deletes what earlier runs left of a download into target (the file and its partial
  // file), as far as it is there.
  void RemoveLeftovers(const std::string& target) const;
  // With a key, the signed content that a present module's bytes are compared with; nullopt
  // when there is no key, no such file, or its listed version is not one.
  std::optional<ExpectedContent> ContentToCompare(const Step& step) const;
  // True when module is recorded at the version the manifest offers but its file was written
  // since the record (whatever wrote it).
  bool WrittenSinceRecorded(const Step& step, const std::string& recorded) const;
  // True when the module's staged file holds the bytes the signed manifest names: it is
  // installed from there (target). One that does not is deleted.
  bool UseStagedFile(Step& step);
  // Starts the download of the patch that the manifest offering the module lists from its
  // bytes on disk (base) to its signed content (expected); false when no patch is listed for
  // them.
  bool StartPatch(Step& step, const InspectedFile& base, const ExpectedContent& expected);
  // Starts the download of the file offered for step.name into step.target; with a key only
  // of a body the signed manifest vouches for (a file it gives no digest for is told as not
  // verified instead).
  void StartDownload(Step& step, Durability durability);
  void Finish(Step& step);
  // Applies the fetched patch; a patch that did not come or does not make the signed bytes
  // gives way to the whole module's download.
  void FinishPatch(Step& step);
  void FinishDownload(Step& step);
  // Tells in report the size of each file fetched whole, once its outcome is there.
  void TellFetchedBytes();
  // Tells progress how a transfer of the index-th file (name) goes; false (also kept in
  // report) when the run is abandoned.
  TransferObserver Observer(const std::string& name, int index);

  const DownloadServers& servers_;
  const HttpSettings& http_;
  const ReleaseOffer& offer_;
  const bool verified_;
  InstalledFiles* installed_files_;
  InstallationProgress& progress_;
  RunReport& report_;
  const std::vector<std::string> modules_;
  const int count_;
  // With a key: a module that a running program holds is staged, and its staged file
  // installed by a later run (unless a staged file's name is that of a listed module).
  const bool stage_in_use_;
  // Two of the files the run writes for its modules could be one file.
  const bool files_overlap_;
  // The file an update replaces is kept for --revert (unless the files overlap, or a kept
  // file's name is that of a listed module).
  const bool keep_previous_;
  // Steps planned ahead of the one being finished; 0 keeps the one-after-the-other order.
  const int lookahead_;
  // The temporaries and partial files in the folder when the steps began, all left by
  // earlier runs: only those are deleted for a module in place, so a run that finds its
  // modules current tries no deletions. nullopt (everything is deleted) when the files
  // overlap, as then another module's step may write them, or the folder cannot be listed.
  const std::optional<std::set<std::string>> leftovers_;
  // When no module's file can be the installed versions, only this run writes them: they
  // are held, without looking at the file again. Otherwise it is looked at for each module,
  // as a module put in place may have replaced it.
  InstalledVersions installed_versions_;
  // One set of transfers for the files, so that a connection the server keeps open carries
  // the next request.
  Downloads downloads_;
  // With keep_previous_: the record of the kept copies (kept_modules.h).
  const std::unique_ptr<IniFile> kept_;
  ModuleBatch batch_;
  std::set<std::string> broken_;                   // the targets whose downloads failed in this run
  std::map<std::string, uint64_t> fetched_bytes_;  // of the files fetched whole, by name
  std::deque<Step> planned_;
  int next_ = -1;  // the index of the next step to plan
};

}  // namespace zb
