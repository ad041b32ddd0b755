// What a run would install or update, found without changing anything in the application
// folder: the answer of `Zembrant_installer --check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

struct UpdateCheck {
  bool manifest_fetched = false;
  std::string manifest_problem;  // when not fetched: why
  std::string manifest_refused;  // with a key, when fetched: why it cannot be trusted
  // One line per file a run would install or update, in the order a run would:
  // "Zembrant_installer: 201031.0 -> 201105.0", "libmysqlclient.so: none -> present",
  // "reports: 201020.0 -> 201105.2" ("none" for a module not yet installed), and
  // "reports: not executable -> executable" for a current module without execute permission,
  // and, with a key, "reports: staged 201106.0" for one a run would install from its staged
  // file.
  std::vector<std::string> changes;
};

// Compares the server's installer version with local_version (empty when unknown) and the
// server's manifest with the working directory, fetching only those two (and, with key, the
// manifest's signature), in memory. A manifest a run would refuse (checked against the
// recorded signing time, which is not changed) is told in manifest_refused, with no changes.
// Throws ConvertError for a version text that is not a number; now is the clock's time in
// unix seconds.
UpdateCheck CheckForUpdates(const std::string& download_base, const std::string& local_version,
                            const HttpSettings& http, const PublicKey* key, int64_t now);

// Why the server's manifest cannot be had: it could not be fetched, or (refused) with a key
// it cannot be trusted.
struct ManifestFailure : Failure {
  bool refused = false;
};

// The server's manifest, fetched into memory; with key, its signature too, checked as a run
// checks it (against the recorded signing time, which is not changed).
Result<std::string, ManifestFailure> FetchManifest(const std::string& download_base,
                                                   const HttpSettings& http, const PublicKey* key,
                                                   int64_t now);

// Whether the modules in the working directory are the signed release's bytes: the answer
// of `Zembrant_installer --verify`. Reads the modules and changes nothing.
struct FolderVerification {
  bool manifest_fetched = false;
  std::string manifest_problem;  // when not fetched: why
  std::string manifest_refused;  // when fetched: why it cannot be trusted
  // One line per listed module whose file is not the signed one, in the manifest's order:
  // "reports: missing", "reports: differs from the signed release", or "reports: the signed
  // manifest gives no digest for it".
  std::vector<std::string> differences;
};
FolderVerification VerifyFolder(const std::string& download_base, const HttpSettings& http,
                                const PublicKey& key, int64_t now);

}  // namespace zb
