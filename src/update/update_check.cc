/*
 * Works out what the download server offers the folder and compares it with the files there,
 * either by recorded versions, giving a list of pending changes, or by size and SHA-256 against
 * the signed manifest. Both ways go through FetchReleaseOffer, which takes the release manifest,
 * then on the beta channel the beta one, and joins them with the folder's policy and rollout
 * group. When that fails, the reason is copied into the answer and no module is looked at.
 * Manifests stay in memory; FetchBetaManifest records an accepted signing time when its caller
 * asks for that.
 */
#include "update/update_check.h"

#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "update/folder_policy.h"
#include "update/installation_run.h"
#include "update/installed_files.h"
#include "update/rules/update_files.h"
#include "update/signed_files.h"
#include "update/staged_modules.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

constexpr char kNone[] = "none";

// Tells in answer (an UpdateCheck or FolderVerification) whether the manifest was fetched and
// trusted; true when it can be used.
template <class T, class Answer>
bool TellManifestFailure(const Result<T, ManifestFailure>& manifest, Answer& answer) {
  // A refused manifest did arrive, so it counts as fetched and its reason goes to
  // manifest_refused; the reason for one that could not be had goes to manifest_problem. One of
  // the two texts is set, not both.
  answer.manifest_fetched = manifest.ok() || manifest.failure().refused;
  if (manifest.ok()) return true;
  answer.manifest_expired = manifest.failure().expired;
  (manifest.failure().refused ? answer.manifest_refused : answer.manifest_problem) =
      manifest.reason();
  return false;
}

// Whether a run with the key would install module from its staged file, by its note and size.
bool StagedForRun(const ModuleOffer& offer, const std::string& module) {
  // Without an expected content there is nothing to compare the staged file with, so the module
  // counts as not staged.
  const std::optional<ExpectedContent> expected = offer.Expected();
  return expected && IsStagedAs(module, *expected);
}

// "reports: 201106.0 waits for its rollout group (3 of 7) until 2027-01-12 08:00 UTC".
std::string WaitingLine(const std::string& module, const ModuleOffer& offer, int group) {
  // Both waiting and waits_until must be set, as they are dereferenced unchecked; call this for an
  // offer with a waiting version.
  return module + ": " + offer.waiting->version + " waits for its rollout group (" +
         RolloutGroupText(group) + ") until " + RolloutTimeText(*offer.waits_until);
}

}  // namespace

UpdateCheck CheckForUpdates(const DownloadServers& servers, const std::string& local_version,
                            const HttpSettings& http, const TrustedKeys* key, int64_t now,
                            const ReleaseChoice& choice) {
  UpdateCheck check;
  // The installer, by the same rule as its self-update; no answer means no update.
  const HttpAnswer answer =
      HttpGet(servers, kRemoteVersionFile, SettingsFor(http, kRemoteVersionFile));
  const HttpResponse& version = AnswerOf(answer);
  // An incomplete answer counts for nothing, since a number cut short could pass for another
  // version. Failing here does not stop the check: the manifest is still tried.
  if (std::optional<std::string> offered = OfferedInstallerVersion(version.body);
      version.complete && offered && IsNewerInstallerVersion(*offered, local_version)) {
    if (choice.policy.Holds(kInstallerName, now)) {
      check.notes.push_back(HeldLine(kInstallerName, *offered));
      check.files.push_back({kInstallerName, FileOutcome::Kind::kHeld, *offered, ""});
    } else {
      check.changes.push_back(std::string(kInstallerName) + ": " + local_version + " -> " +
                              *offered);
      check.files.push_back({kInstallerName, FileOutcome::Kind::kWaiting, *offered, ""});
    }
  }

  bool no_beta_manifest = false;
  const Result<ReleaseOffer, ManifestFailure> offer =
      FetchReleaseOffer(servers, http, key, now, choice, no_beta_manifest, &check.manifest);
  // What was found about the installer stays in the answer even when the manifest fails.
  if (!TellManifestFailure(offer, check)) return check;
  if (no_beta_manifest) check.notes.push_back(kNoBetaManifestText);

  const IniFile installed(kInstalledVersionsFile);
  // Judged by presence alone: a library that is there gets no line and no outcome, and a missing
  // one is told without a version.
  if (!FileExists(std::string("./") + kClientLibrary)) {
    check.changes.push_back(std::string(kClientLibrary) + ": " + kNone + " -> present");
    check.files.push_back({kClientLibrary, FileOutcome::Kind::kWaiting, "", ""});
  }
  for (const std::string& module : offer->Modules()) {
    // Skipped before the name is used as a path in the folder.
    if (RefusedModuleReason(module)) continue;
    const ModuleOffer offered = offer->Of(module);
    const bool present = FileExists(module);
    const std::string& available = offered.version;
    const std::string recorded = ReadModuleVersion(installed, module);
    const bool needs_installing = NeedsInstalling(present, available, recorded);
    // What the folder's policy keeps off: told, but no update.
    std::optional<std::string> held;
    // Two ways to be held: the offered version itself is kept off, or the module needs nothing
    // from the offer while a further version is held back. The second asks NeedsInstalling about
    // that version too, so one the folder has no need of is not told as held.
    if (needs_installing && offered.held) {
      held = available;
    } else if (!needs_installing && offered.held_back &&
               NeedsInstalling(present, *offered.held_back, recorded)) {
      held = *offered.held_back;
    }
    // A held module is made executable again like a current one.
    if (!needs_installing || (held && present)) {
      if (!HasExecutePermission(module))
        check.changes.push_back(module + ": not executable -> executable");
    } else if (!held) {
      // Without a key the staged file is not looked at. The recorded version is shown for a
      // present file only, so a record left behind by a deleted module reads "none".
      check.changes.push_back(key && StagedForRun(offered, module)
                                  ? module + ": staged " + available
                                  : module + ": " + (present ? recorded : kNone) + " -> " +
                                        available);
    }
    if (held) check.notes.push_back(HeldLine(module, *held));
    if (offered.waiting) check.notes.push_back(WaitingLine(module, offered, offer->Group()));
    // One outcome per module, the first that fits. If 201105.2 is to be installed now while
    // 201106.0 waits for its group, the outcome names 201105.2 and the note above tells of
    // 201106.0. A module lacking just its execute permission counts as current here, though it has
    // a change line.
    if (held) {
      check.files.push_back({module, FileOutcome::Kind::kHeld, *held, ""});
    } else if (needs_installing) {
      check.files.push_back({module, FileOutcome::Kind::kWaiting, available, ""});
    } else if (offered.waiting) {
      check.files.push_back({module, FileOutcome::Kind::kWaiting, offered.waiting->version, ""});
    } else {
      check.files.push_back({module, FileOutcome::Kind::kCurrent, "", ""});
    }
  }
  return check;
}

Result<std::string, ManifestFailure> FetchManifest(const DownloadServers& servers,
                                                   const HttpSettings& http, const TrustedKeys* key,
                                                   int64_t now, ManifestOrigin* origin) {
  Result<TakenManifest, ManifestFailure> taken =
      TakeManifest(servers, http, key, now, kReleaseManifest);
  if (!taken) return taken.failure();
  // origin is written on success alone, and signed_at keeps its earlier value when the manifest
  // came without signing details.
  if (origin) {
    origin->server = taken->server;
    if (taken->signing) origin->signed_at = taken->signing->signed_at;
  }
  return std::move(taken->text);
}

Result<std::optional<std::string>, ManifestFailure> FetchBetaManifest(
    const DownloadServers& servers, const HttpSettings& http, const TrustedKeys* key, int64_t now,
    bool record) {
  Result<TakenManifest, ManifestFailure> taken =
      TakeManifest(servers, http, key, now, kBetaManifest);
  if (!taken) {
    // The order matters: a missing beta manifest is a success with no text, and a refusal is
    // passed on whole. Other failures get the file's name in front, so they are not taken for the
    // release manifest's.
    if (taken.failure().missing) return std::optional<std::string>();
    if (taken.failure().refused) return taken.failure();
    return ManifestFailure{{QuotedName(kBetaManifestFile) + ": " + taken.reason()}};
  }
  // Signing details must come only with a key, as key is dereferenced here.
  if (taken->signing && record)
    RecordAcceptedManifestTime(*taken->signing, *key, now, kBetaManifest);
  return std::optional<std::string>(std::move(taken->text));
}

Result<ReleaseOffer, ManifestFailure> FetchReleaseOffer(
    const DownloadServers& servers, const HttpSettings& http, const TrustedKeys* key, int64_t now,
    const ReleaseChoice& choice, bool& no_beta_manifest, ManifestOrigin* origin) {
  Result<std::string, ManifestFailure> manifest = FetchManifest(servers, http, key, now, origin);
  // The release manifest is needed on either channel, so the beta one is not asked for when this
  // fails.
  if (!manifest) return manifest.failure();
  std::unique_ptr<IniFile> beta;
  if (choice.beta) {
    Result<std::optional<std::string>, ManifestFailure> beta_text =
        FetchBetaManifest(servers, http, key, now, /*record=*/false);
    // A beta manifest that is refused or cannot be fetched fails the whole offer; there is no
    // falling back to the release alone, as there is for a missing one.
    if (!beta_text) return beta_text.failure();
    // Written on the beta channel alone and after a successful fetch, so callers must set it to
    // false beforehand.
    no_beta_manifest = !*beta_text;
    if (*beta_text)
      beta = std::make_unique<IniFile>(kBetaManifestFile, std::move(**beta_text), 0666);
  }
  // beta is null off the beta channel or when the server has none. The group is looked up with
  // make false, so that asking for an offer gives the folder no rollout identifier.
  Result<ReleaseOffer> offer = ReleaseOffer::Make(
      std::make_unique<IniFile>(kManifestFile, std::move(*manifest), 0666), std::move(beta),
      [&] { return FolderRolloutGroup(choice.rollout, /*make=*/false); }, now, choice.policy);
  // The manifest arrived but no offer can be made of it, so it is marked refused and
  // TellManifestFailure reports it as fetched.
  if (!offer) return ManifestFailure{offer.failure(), /*refused=*/true};
  return std::move(*offer);
}

FolderVerification VerifyFolder(const DownloadServers& servers, const HttpSettings& http,
                                const TrustedKeys& key, int64_t now, const ReleaseChoice& choice) {
  FolderVerification verification;
  bool no_beta_manifest = false;
  const Result<ReleaseOffer, ManifestFailure> offer =
      FetchReleaseOffer(servers, http, &key, now, choice, no_beta_manifest);
  if (!TellManifestFailure(offer, verification)) return verification;
  for (const std::string& module : offer->Modules()) {
    if (RefusedModuleReason(module)) continue;
    const ModuleOffer offered = offer->Of(module);
    const std::optional<ExpectedContent> expected = offered.Expected();
    std::string difference;
    // The digest is asked for first, so a module that has none and is missing too is told as
    // lacking its digest.
    if (!expected) {
      difference = "the signed manifest gives no digest for it";
    } else if (!FileExists(module)) {
      difference = "missing";
    } else if (const std::optional<InspectedFile> file = InspectFile(module);
               !file || !HasContent(*expected, file->look.size, file->sha256)) {
      difference = "differs from the signed release";
    }
    // A module that matches is left out even when the policy holds it.
    if (difference.empty()) continue;
    // A held module stays as it is on purpose: it is told, but is no difference.
    if (offered.held) {
      // This stands in for whichever difference was found, so a held module that is missing is
      // told as held as well.
      verification.held.push_back(HeldLine(module, offered.version));
    } else {
      verification.differences.push_back(module + ": " + difference);
    }
  }
  return verification;
}

}  // namespace zb
