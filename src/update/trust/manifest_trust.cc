/*
 * Converts the [TRUST] section of a manifest to a ManifestTrust and back, and words the messages
 * about expiry. Reading is strict: the first bad entry ends it with a SectionProblem that carries
 * the entry's line. PublicKeyText undoes ParsePublicKey, so a next key that is written out reads
 * back as the same key. Nothing here looks at the clock; callers pass in the current time.
 */
#include "update/trust/manifest_trust.h"

#include "update/rules/update_files.h"

namespace zb {
namespace {

// The latest expiry a manifest may name (9999-12-31T23:59:59Z), as for a rollout's times.
constexpr int64_t kLatestExpiry = 253402300799;

SectionProblem TrustProblem(const IniFile& manifest, const std::string& key, std::string reason) {
  SectionProblem problem;
  problem.reason = std::move(reason);
  problem.section = kTrustSection;
  problem.line = manifest.LineOf(kTrustSection, key);
  return problem;
}

std::optional<int64_t> UnixTime(const std::string& text) {
  // Digits only and at most 12 of them means stoll can neither throw nor overflow. The limit
  // itself has 12 digits, so 253402300800 gets past this line and is caught by the comparison
  // below.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  const int64_t time = std::stoll(text);
  if (time > kLatestExpiry) return std::nullopt;
  return time;
}

}  // namespace

Result<ManifestTrust, SectionProblem> ReadManifestTrust(const IniFile& manifest) {
  ManifestTrust trust;
  for (const std::string& key : manifest.Keys(kTrustSection)) {
    const std::string value = manifest.ReadString(kTrustSection, key, "");
    if (CaseBlindEqual()(key, kTrustExpiresKey)) {
      trust.expires = UnixTime(value);
      if (!trust.expires)
        return TrustProblem(manifest, key, key + "=" + QuotedName(value) + " is no unix time");
    } else if (CaseBlindEqual()(key, kTrustNextKeyKey)) {
      Result<PublicKey> next = ParsePublicKey(value);
      if (!next) {
        return TrustProblem(
            manifest, key,
            key + "=" + QuotedName(value) + " is no minisign public key (" + next.reason() + ")");
      }
      trust.next_key = *next;
    } else {
      // Refused, not skipped: otherwise a misspelt expires= would silently leave the manifest
      // without an expiry.
      return TrustProblem(manifest, key,
                          "unknown key " + QuotedName(key) + ": [TRUST] holds only " +
                              kTrustExpiresKey + "= and " + kTrustNextKeyKey + "=");
    }
  }
  return trust;
}

std::vector<IniFile::Value> ManifestTrustEntries(const ManifestTrust& trust) {
  std::vector<IniFile::Value> entries;
  // An unset field writes no entry, so an empty trust gives an empty list.
  if (trust.expires)
    entries.push_back({kTrustSection, kTrustExpiresKey, std::to_string(*trust.expires)});
  if (trust.next_key)
    entries.push_back({kTrustSection, kTrustNextKeyKey, PublicKeyText(*trust.next_key)});
  return entries;
}

std::string PublicKeyText(const PublicKey& key) {
  minisign::PublicKeyLayout layout;
  // The 42 bytes of the layout encode to 56 base64 characters without padding.
  layout.signature_algorithm = minisign::AlgorithmTag::Of(minisign::kEd25519);
  layout.key_id = minisign::LittleEndian64::Of(key.key_id);
  layout.public_key = key.key;
  return minisign::EncodeLayout(layout);
}

std::optional<std::string> ExpiryProblem(std::string_view manifest_file, int64_t expires,
                                         int64_t now) {
  // The slack is 86400 seconds: with expires at 1000000, a now of 1086400 still passes and 1086401
  // does not.
  if (!ExpiredBeyondSlack(expires, now)) return std::nullopt;
  return std::string(manifest_file) + ": expired on " + RolloutTimeText(expires) +
         "; the server may be serving an old copy";
}

Result<int64_t> ParseExpiryDuration(std::string_view text) {
  Result<int64_t> seconds = ParseRolloutInterval(text);
  if (seconds) return seconds;
  // Replaces the reason given by ParseRolloutInterval with one that lists the accepted units and
  // range.
  return Failed(QuotedName(text) +
                " is no duration: write a whole number and its unit, s, m, h or d (30d, 12h, "
                "90m, 3600s), from 1 second to " +
                RolloutIntervalText(kLongestRolloutInterval));
}

}  // namespace zb
