// Signed files as a run fetches them: the signature beside a file on the download server,
// the manifest checked against it, and the folder's record of the newest manifest accepted.
// The checks themselves take bytes (update/trust); fetching and the record are the run's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "update/manifest_acceptance.h"
#include "update/rules/release_sections.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"
#include "update/trust/trust.h"

namespace zb {

// In the application folder: the signing time of the newest manifest accepted so far from
// each key, so an older one that a server replays is refused. A key's record is the section
// "<record section>.<key id>"; the record section itself holding a time is the record of an
// installer that knew no key ids.
inline constexpr char kTrustStateFile[] = "signed_manifest.ini";
inline constexpr char kTrustStateSection[] = "MANIFEST";
inline constexpr char kTrustStateKey[] = "timestamp";
inline constexpr char kBetaTrustStateSection[] = "BETA_MANIFEST";

// In kTrustStateFile, the keys that accepted manifests announced as the next (TUF's root
// rotation): kAnnouncedKeysSection maps each such key's id to its public key line,
// kAnnouncersSection to the id of the key whose manifest announced it, and kRetiredKeysSection
// the id of each key no longer trusted in this folder to the key that replaced it (whose own
// manifest was accepted after it announced it).
inline constexpr char kAnnouncedKeysSection[] = "TRUSTED_KEYS";
inline constexpr char kAnnouncersSection[] = "ANNOUNCED_BY";
inline constexpr char kRetiredKeysSection[] = "RETIRED_KEYS";

// The keys files are checked with in this folder (the working directory): configured (the
// setting's), plus the keys accepted manifests announced, minus the keys those replaced.
TrustedKeys FolderTrustedKeys(std::span<const PublicKey> configured);

// A signed manifest on the download server and the section of kTrustStateFile that records
// the newest one accepted: the default release's and the beta channel's are kept apart, so
// that one signed later never makes the other look replayed.
struct SignedManifest {
  const char* file;
  const char* record_section;
};
inline constexpr SignedManifest kReleaseManifest{kManifestFile, kTrustStateSection};
inline constexpr SignedManifest kBetaManifest{kBetaManifestFile, kBetaTrustStateSection};

// The signature of file_name (its name + ".minisig") from servers (the one that gave the
// file), with the cap of a small file. progress is told as HttpGet says.
HttpAnswer FetchSignature(const DownloadServers& servers, std::string_view file_name,
                          const HttpSettings& http, const TransferObserver& progress = nullptr);

// The manifest's signature, or the Untrusted failure when no answer gives it.
Result<std::string> FetchManifestSignature(const DownloadServers& servers, const HttpSettings& http,
                                           const SignedManifest& which = kReleaseManifest);

// The signing time of the newest manifest accepted so far from the key of key_id
// (kTrustStateFile in the working directory); without a record of its own, the record with
// no key id. 0 when there is none or it is damaged, which includes a time in the future of
// now (left by such a release): the next accepted time replaces it.
int64_t AcceptedManifestTime(uint64_t key_id, int64_t now,
                             const SignedManifest& which = kReleaseManifest);

// Records signing as the newest manifest accepted from its key (when it is not already), the
// key it announces (unless known), and, when its key was announced, that the key which
// announced it is retired. A record with no key id becomes the record of each of keys that has
// none of its own. One rewrite of the file.
void RecordAcceptedManifestTime(const ManifestSigning& signing, std::span<const PublicKey> keys,
                                int64_t now, const SignedManifest& which = kReleaseManifest);

// Fetches the signature of manifest (the manifest's text as fetched) from servers (the one
// that gave it) and checks it with the folder's keys (FolderTrustedKeys of keys), then that the
// manifest is not older than the newest one accepted before from the same key (nor signed in the
// future of now), then its [TRUST] section (CheckManifestTrust). Gives the key, signing time and
// announced key, or the refusal saying why the manifest is not taken (older set for one signed
// before the one accepted, unsigned_here for a signature not fetched). Records nothing.
Result<ManifestSigning, ManifestFailure> CheckManifestSignature(
    std::span<const PublicKey> keys, const DownloadServers& servers, const HttpSettings& http,
    std::string_view manifest, int64_t now, const SignedManifest& which = kReleaseManifest);

// A manifest as a run takes it: its text, the server that gave it and, with a key, how it
// was signed.
struct TakenManifest {
  std::string text;
  std::string server;
  std::optional<ManifestSigning> signing;
};

// Fetches the manifest which from servers in the run's order (the first answer being first,
// when given: the same request made ahead) and, with keys, checks it with its signature from
// the server that gave it (CheckManifestSignature). A server whose manifest is older than the
// newest one accepted, or that does not give its signature, is given up while a server not
// given up is left: it goes last in the run's order, and the manifest is asked of the others;
// an older one is told by a line on standard error that names the server. Records nothing.
// Not fetched: why (missing when the last server asked answered 404).
Result<TakenManifest, ManifestFailure> TakeManifest(const DownloadServers& servers,
                                                    const HttpSettings& http,
                                                    const TrustedKeys* keys, int64_t now,
                                                    const SignedManifest& which,
                                                    std::optional<HttpAnswer> first = {});

}  // namespace zb
