/*
 * Reads the trust section out of a manifest's text and turns a malformed section or a passed
 * expiry into a refusal; otherwise the section is handed back.
 */
#include "update/manifest_acceptance.h"

#include <optional>
#include <string>

#include "platform/ini_file.h"
#include "update/trust/manifest_trust.h"
#include "update/trust/trust.h"

namespace zb {

Result<ManifestTrust, ManifestFailure> CheckManifestTrust(std::string_view file_name,
                                                          std::string_view manifest, int64_t now) {
  const IniFile file{std::string(file_name), std::string(manifest), 0666};
  const Result<ManifestTrust, SectionProblem> trust = ReadManifestTrust(file);
  if (!trust) return Refused(Untrusted(file_name, SectionProblemText(trust.failure())));
  if (!trust->expires) return *trust;
  if (std::optional<std::string> expired = ExpiryProblem(file_name, *trust->expires, now)) {
    ManifestFailure failure = Refused(Failed(std::move(*expired)));
    // Lets callers tell a validly signed but old manifest from a damaged one.
    failure.expired = true;
    return failure;
  }
  return *trust;
}

}  // namespace zb
