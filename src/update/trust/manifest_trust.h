// What a signed manifest says about how long it may be trusted and which key comes next: its
// [TRUST] section, which zembrant-publish writes and installers read with this code.
//
//   [TRUST]
//   expires=1801382400     (unix time: the signing time plus the vendor's duration)
//   next_key=RWQ...        (the public key that will sign later releases, as minisign -G
//                           prints it)
//
// An expiry keeps a frozen server (a mirror, a proxy or an attacker serving an old, validly
// signed manifest for ever) from hiding later releases: installers refuse the manifest once
// the expiry has passed by more than kExpirySlack. Installers that predate the section never
// read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"
#include "platform/result.h"
#include "update/rules/release_sections.h"
#include "update/trust/signature.h"

namespace zb {

inline constexpr char kTrustSection[] = "TRUST";
inline constexpr char kTrustExpiresKey[] = "expires";
inline constexpr char kTrustNextKeyKey[] = "next_key";

// How long after its expiry a manifest is still taken: clocks of machines in the field may
// run that far behind.
inline constexpr int64_t kExpirySlack = 24 * 60 * 60;

struct ManifestTrust {
  std::optional<int64_t> expires;     // unix seconds
  std::optional<PublicKey> next_key;  // the key the manifest announces
};

// Reads the [TRUST] section of manifest; a manifest without it reads as empty. An expiry that
// is no unix time, a next key that is no minisign public key, and a key the section does not
// know are the failure, with the line.
Result<ManifestTrust, SectionProblem> ReadManifestTrust(const IniFile& manifest);

// The entries of a [TRUST] section for trust, as ReadManifestTrust reads them back.
std::vector<IniFile::Value> ManifestTrustEntries(const ManifestTrust& trust);

// The public key line minisign -G prints for key ("RWQ...").
std::string PublicKeyText(const PublicKey& key);

// Whether a manifest that expires at expires is refused at now: its expiry passed by more
// than kExpirySlack.
[[nodiscard]] inline bool ExpiredBeyondSlack(int64_t expires, int64_t now) {
  return now > expires && now - expires > kExpirySlack;
}

// Why the manifest manifest_file that expires at expires is refused at now ("version_zmb.ini:
// expired on 2027-02-01 08:00 UTC; the server may be serving an old copy"), or nullopt while
// it may be taken.
std::optional<std::string> ExpiryProblem(std::string_view manifest_file, int64_t expires,
                                         int64_t now);

// How long a manifest stays valid after its signing: a whole number with its unit, "30d",
// "12h", "90m" or "3600s" (the grammar of a rollout's interval), at least 1 second and at
// most kLongestRolloutInterval. The number of seconds.
Result<int64_t> ParseExpiryDuration(std::string_view text);

}  // namespace zb
