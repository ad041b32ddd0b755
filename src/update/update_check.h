// What a run would install or update, found without changing anything in the application
// folder: the answer of `Zembrant_installer --check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/installation_run.h"
#include "update/manifest_acceptance.h"
#include "update/release_offer.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// Where a manifest taken came from: the server that gave it and, with a key, when it was signed.
struct ManifestOrigin {
  std::string server;
  std::optional<int64_t> signed_at;
};

struct UpdateCheck {
  bool manifest_fetched = false;
  std::string manifest_problem;   // when not fetched: why
  std::string manifest_refused;   // with a key, when fetched: why it cannot be trusted
  bool manifest_expired = false;  // manifest_refused says it has expired
  // One line per file a run would install or update, in the order a run would:
  // "Zembrant_installer: 201031.0 -> 201105.0", "libmysqlclient.so: none -> present",
  // "reports: 201020.0 -> 201105.2" ("none" for a module not yet installed), and
  // "reports: not executable -> executable" for a current module without execute permission,
  // and, with a key, "reports: staged 201106.0" for one a run would install from its staged
  // file.
  std::vector<std::string> changes;
  // Lines that change nothing: "reports: 201106.0 waits for its rollout group (3 of 7) until
  // 2027-01-12 08:00 UTC" for a version rolled out to groups this folder is not in yet,
  // "reports: held by policy.ini (201106.0 offered)" for a module (or the installer) that
  // the folder's policy keeps as it is, and NoBetaManifestText.
  std::vector<std::string> notes;
  // Each file as a report tells it: current, or waiting (with the version offered) for one a
  // run would install or update and for one whose newer version waits for its rollout
  // group; the installer when a newer one is offered. In the order of changes.
  std::vector<FileOutcome> files;
  ManifestOrigin manifest;  // of the manifest taken
};

// Compares the server's installer version with local_version (empty when unknown) and what
// the server's manifest offers the folder (as choice says: its rollout group, and on the
// beta channel the beta manifest too) with the working directory, fetching only those (and,
// with key, the manifests' signatures), in memory. A manifest a run would refuse (checked
// against the recorded signing time, which is not changed) is told in manifest_refused, with
// no changes. A folder without a rollout identifier yet counts as the last group. Throws
// ConvertError for a version text that is not a number; now is the clock's time in unix
// seconds.
UpdateCheck CheckForUpdates(const DownloadServers& servers, const std::string& local_version,
                            const HttpSettings& http, const TrustedKeys* key, int64_t now,
                            const ReleaseChoice& choice = {});

// The server's manifest, fetched into memory; with key, its signature too, checked as a run
// checks it (against the recorded signing time, which is not changed).
// origin, when given, is set to where it came from.
Result<std::string, ManifestFailure> FetchManifest(const DownloadServers& servers,
                                                   const HttpSettings& http, const TrustedKeys* key,
                                                   int64_t now, ManifestOrigin* origin = nullptr);

// The beta channel's manifest, fetched into memory; with key, its signature too, checked as
// the manifest's but against a signing time recorded apart (and recorded when record is
// set). nullopt when the server has none (404).
Result<std::optional<std::string>, ManifestFailure> FetchBetaManifest(
    const DownloadServers& servers, const HttpSettings& http, const TrustedKeys* key, int64_t now,
    bool record);

// What the server's manifests offer the folder (choice), fetched into memory as a check
// fetches them; no_beta_manifest is set when the beta channel's is not on the server, and
// origin (when given) to where the manifest came from.
Result<ReleaseOffer, ManifestFailure> FetchReleaseOffer(
    const DownloadServers& servers, const HttpSettings& http, const TrustedKeys* key, int64_t now,
    const ReleaseChoice& choice, bool& no_beta_manifest, ManifestOrigin* origin = nullptr);

// Whether the modules in the working directory are the signed release's bytes: the answer
// of `Zembrant_installer --verify`. Reads the modules and changes nothing.
struct FolderVerification {
  bool manifest_fetched = false;
  std::string manifest_problem;   // when not fetched: why
  std::string manifest_refused;   // when fetched: why it cannot be trusted
  bool manifest_expired = false;  // manifest_refused says it has expired
  // One line per listed module whose file is not the signed one, in the manifest's order:
  // "reports: missing", "reports: differs from the signed release", or "reports: the signed
  // manifest gives no digest for it".
  std::vector<std::string> differences;
  // "reports: held by policy.ini (201106.0 offered)" for a module that differs because the
  // folder's policy keeps it as it is: no difference.
  std::vector<std::string> held;
};
// The modules are compared with the bytes the manifests offer the folder (choice).
FolderVerification VerifyFolder(const DownloadServers& servers, const HttpSettings& http,
                                const TrustedKeys& key, int64_t now,
                                const ReleaseChoice& choice = {});

}  // namespace zb
