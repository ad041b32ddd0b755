// What a run offers each module, settled before its steps: the default release's manifest
// and, on the beta channel, the beta one's, each read with its release sections (checked
// once, up front) for the folder's rollout group at one moment, so every step that asks gets
// the same answer; module by module the higher version of the two.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/ini_file.h"
#include "platform/result.h"
#include "update/folder_policy.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"

namespace zb {

// ZEMBRANT_ROLLOUT: where the folder stands in a rollout.
enum class RolloutPlace {
  kNormal,  // the group its identifier gives
  kEarly,   // the first group, for the admin's test machines
  kLate,    // the last group
};

// Which releases a folder takes, as the settings say.
struct ReleaseChoice {
  RolloutPlace rollout = RolloutPlace::kNormal;
  bool beta = false;    // ZEMBRANT_CHANNEL=beta: the beta channel's manifest too
  FolderPolicy policy;  // the folder's policy.ini, read at the start of the run
};

// On the beta channel, when the server has no beta manifest (404): the run takes the default
// release alone.
inline constexpr char kNoBetaManifestText[] =
    "version_zmb.beta.ini: not on the server: the default release alone is taken";

// In the application folder: the random identifier (hex) that gives the folder its rollout
// group. It never leaves the machine.
inline constexpr char kRolloutIdFile[] = "rollout.id";

// The folder's rollout group (in the working directory): the first for early, the last for
// late, else the group of the identifier in kRolloutIdFile. Without a usable identifier, make
// writes a new one (128 random bits, crash-safe); otherwise the folder counts as the last
// group, which every rollout reaches last. Throws FileError when the identifier cannot be
// written.
int FolderRolloutGroup(RolloutPlace place, bool make);

// What the run does with one module.
struct ModuleOffer {
  std::string version;
  std::string file;  // the name fetched from the download server
  // The manifest that offers it: its patches, and the digest of file.
  const IniFile* manifest = nullptr;
  // A newer version rolled out to groups whose turn has not come for this folder: it is not
  // installed, and when the folder's turn comes.
  std::optional<RolledOutModule> waiting;
  std::optional<int64_t> waits_until;
  // The folder's policy keeps the module as it is (a hold in force, or no version offered that
  // its prefix allows): version is the one offered, which a run does not install.
  bool held = false;
  // A higher version offered that the policy's prefix does not allow, while version is one it
  // allows.
  std::optional<std::string> held_back;

  // The size and digest of file, as manifest gives them (looked up when asked, so that an
  // offer of many modules holds no digests).
  std::optional<ExpectedContent> Expected() const { return SignedContent(*manifest, file); }
};

class ReleaseOffer {
 public:
  // The offers of manifest and, when given, of beta (the beta channel's manifest) at now to
  // the group that group() gives, asked only when a rollout concerns the folder, within what
  // policy allows at now. A release section that breaks the rules is the failure, naming its
  // manifest and the section line.
  static Result<ReleaseOffer> Make(std::unique_ptr<IniFile> manifest, std::unique_ptr<IniFile> beta,
                                   const std::function<int()>& group, int64_t now,
                                   const FolderPolicy& policy = {});

  // The modules of the default release in its order (as it lists them), then those only the
  // beta manifest lists.
  const std::vector<std::string>& Modules() const { return modules_; }
  // The default release's manifest (its digest of the client library, for one).
  const IniFile* Manifest() const { return manifest_.get(); }
  // The offer for a module of Modules(): the default release's, or the beta one's where that
  // is higher, of the versions the policy allows (held when it allows none, or holds the
  // module). Worked out when asked, so that an offer of many modules holds nothing more
  // than its manifests.
  ModuleOffer Of(const std::string& module) const;
  // The folder's rollout group the offers are for (0 when no rollout concerns the folder).
  int Group() const { return group_; }

 private:
  ReleaseOffer() = default;
  // Of offers (the default release's, then the beta one's), the one the run takes.
  ModuleOffer Choose(const std::string& module, std::vector<ModuleOffer> offers) const;

  std::unique_ptr<IniFile> manifest_;
  ReleaseSections sections_;
  std::unique_ptr<IniFile> beta_;
  std::optional<ReleaseSections> beta_sections_;
  std::unordered_set<std::string> only_beta_;  // the modules only beta_ lists
  std::vector<std::string> modules_;
  int group_ = 0;
  int64_t now_ = 0;
  FolderPolicy policy_;
};

}  // namespace zb
