// Signed files as a run fetches them: the signature beside a file on the download server,
// the manifest checked against it, and the folder's record of the newest manifest accepted.
// The checks themselves take bytes (update/trust); fetching and the record are the run's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// In the application folder: the signing time of the newest manifest accepted so far, so an
// older one that a server replays is refused.
inline constexpr char kTrustStateFile[] = "signed_manifest.ini";
inline constexpr char kTrustStateSection[] = "MANIFEST";
inline constexpr char kTrustStateKey[] = "timestamp";

// The signature of file_name (its name + ".minisig") from download_base, with the cap of a
// small file: the answer as it came (IsSuccessfulAnswer tells whether it gives it). progress
// is told as HttpGet says.
HttpResponse FetchSignature(const std::string& download_base, std::string_view file_name,
                            const HttpSettings& http, const TransferObserver& progress = nullptr);

// The manifest's signature; throws SignatureError when no answer gives it.
std::string FetchManifestSignature(const std::string& download_base, const HttpSettings& http);

// The signing time of the newest manifest accepted so far (kTrustStateFile in the working
// directory); 0 when there is none or it is damaged, which includes a time in the future
// of now (left by such a release): the next accepted time replaces it.
int64_t AcceptedManifestTime(int64_t now);

// Fetches the signature of the downloaded manifest (kManifestFile in the working directory)
// from download_base and checks it, then that it is not older than the newest manifest
// accepted before (nor signed in the future), whose signing time it then records. Throws
// SignatureError saying why the manifest cannot be trusted.
void VerifyManifest(const PublicKey& key, const std::string& download_base,
                    const HttpSettings& http);

}  // namespace zb
