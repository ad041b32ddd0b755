/*
 * Works out which version of each module a run takes, from the default manifest and an optional
 * beta one. Make reads and checks the release sections first, then gathers manifests, sections,
 * group, time and policy into one ReleaseOffer. Of builds the candidate offers from that stored
 * state each time it is asked, and Choose picks one under the policy. A ModuleOffer points into a
 * manifest the ReleaseOffer owns, so it must not outlive that object.
 */
#include "update/release_offer.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/errors.h"
#include "platform/files.h"
#include "update/rules/version.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

constexpr size_t kRolloutIdBytes = 16;  // 128 bits

// Upper-case digits or any other length fail, and FolderRolloutGroup then treats the identifier as
// missing.
bool IsRolloutId(const std::string& text) {
  return text.size() == 2 * kRolloutIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NewRolloutId() {
  unsigned char bytes[kRolloutIdBytes];
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the array is full.
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw Error(FileProblem("Unable to read the system's random source", "getrandom", errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

// Whether text is a version the version rule can compare.
bool IsVersionNumber(const std::string& text) { return !VersionNumberProblem(text); }

ModuleOffer OfferOf(const IniFile& manifest, const ReleaseSections& sections,
                    const std::string& module, int group, int64_t now) {
  OfferedModule offered = OfferedModuleOf(manifest, sections, module, group, now);
  ModuleOffer offer;
  offer.version = std::move(offered.version);
  offer.file = std::move(offered.file);
  // Stays valid when the ReleaseOffer is moved, since its unique_ptr keeps the IniFile at the same
  // address.
  offer.manifest = &manifest;
  offer.waiting = std::move(offered.waiting);
  offer.waits_until = offered.waits_until;
  return offer;
}

}  // namespace

int FolderRolloutGroup(RolloutPlace place, bool make) {
  if (place == RolloutPlace::kEarly) return 0;
  if (place == RolloutPlace::kLate) return kRolloutGroups - 1;
  std::string id;
  // Drops the one newline written below; any further whitespace makes the identifier unusable.
  if (ReadWholeFile(kRolloutIdFile, id) && id.ends_with('\n')) id.pop_back();
  if (!IsRolloutId(id)) {
    if (!make) return kRolloutGroups - 1;
    id = NewRolloutId();
    ReplaceFileContent(kRolloutIdFile, id + "\n", 0644);
  }
  return RolloutGroup(id);
}

Result<ReleaseOffer> ReleaseOffer::Make(std::unique_ptr<IniFile> manifest,
                                        std::unique_ptr<IniFile> beta,
                                        const std::function<int()>& group, int64_t now,
                                        const FolderPolicy& policy) {
  const auto sections_of = [](const IniFile& file, const char* name) -> Result<ReleaseSections> {
    Result<ReleaseSections, SectionProblem> sections = ReadReleaseSections(file);
    if (!sections) return Untrusted(name, SectionProblemText(sections.failure()));
    return std::move(*sections);
  };
  Result<ReleaseSections> sections = sections_of(*manifest, kManifestFile);
  if (!sections) return sections.failure();
  std::optional<ReleaseSections> beta_sections;
  if (beta) {
    Result<ReleaseSections> read = sections_of(*beta, kBetaManifestFile);
    if (!read) return read.failure();
    beta_sections = std::move(*read);
  }
  ReleaseOffer offer;
  // Only a rollout needs the folder's group (and so its identifier).
  if (sections->rollout || (beta_sections && beta_sections->rollout)) offer.group_ = group();
  offer.now_ = now;
  offer.policy_ = policy;
  offer.modules_ = ReadModuleList(*manifest);
  if (beta) {
    const std::unordered_set<std::string> listed(offer.modules_.begin(), offer.modules_.end());
    for (std::string& module : ReadModuleList(*beta)) {
      // The insert also drops a module the beta manifest lists twice, so modules_ gets it once, in
      // beta order.
      if (!listed.contains(module) && offer.only_beta_.insert(module).second)
        offer.modules_.push_back(std::move(module));
    }
  }
  // Moved only now, because the module lists above are still read through manifest and beta.
  offer.manifest_ = std::move(manifest);
  offer.sections_ = std::move(*sections);
  offer.beta_ = std::move(beta);
  offer.beta_sections_ = std::move(beta_sections);
  return offer;
}

ModuleOffer ReleaseOffer::Of(const std::string& module) const {
  // Dereferences both beta members, so it may run only when beta_ is set; a module in only_beta_
  // implies that.
  const auto beta_offer = [&] { return OfferOf(*beta_, *beta_sections_, module, group_, now_); };
  if (only_beta_.contains(module)) return Choose(module, {beta_offer()});
  std::vector<ModuleOffer> offers = {OfferOf(*manifest_, sections_, module, group_, now_)};
  if (beta_) offers.push_back(beta_offer());
  return Choose(module, std::move(offers));
}

ModuleOffer ReleaseOffer::Choose(const std::string& module, std::vector<ModuleOffer> offers) const {
  // False when either version is not a number, so such an offer neither replaces another nor is
  // replaced. It is also false for equal versions, which leaves a tie with the earlier offer, the
  // default release's.
  const auto above = [&](size_t a, size_t b) {
    return IsVersionNumber(offers[a].version) && IsVersionNumber(offers[b].version) &&
           ParseVersion(offers[a].version) > ParseVersion(offers[b].version);
  };
  // The higher of the two versions, so that leaving the channel never goes back.
  size_t highest = 0;
  for (size_t i = 1; i < offers.size(); ++i)
    if (above(i, highest)) highest = i;
  std::optional<size_t> allowed;
  for (size_t i = 0; i < offers.size(); ++i) {
    if (policy_.Allows(offers[i].version) && (!allowed || above(i, *allowed))) allowed = i;
  }
  // The held offer is the highest one even if the prefix rules it out, so the caller sees what is
  // being kept away.
  if (!allowed || policy_.Holds(module, now_)) {
    offers[highest].held = true;
    return std::move(offers[highest]);
  }
  // With 201020.0 by default, 201021.0 on beta and a policy that allows only the first, allowed is
  // 0 and highest is 1: the default is returned with held_back 201021.0.
  if (above(highest, *allowed)) offers[*allowed].held_back = offers[highest].version;
  return std::move(offers[*allowed]);
}

}  // namespace zb
