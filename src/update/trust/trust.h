// What makes a download trusted when the installer has the vendor's public key: the
// manifest and the installer come with minisign signatures, and the signed manifest lists
// the size and SHA-256 of every other file. Without a key nothing here is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "platform/result.h"
#include "update/rules/update_files.h"
#include "update/trust/signature.h"

namespace zb {

// The trusted comment minisign writes by default for file_name signed at timestamp.
std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp);

// Why signature_text does not vouch for content as the file file_name: it must be the
// signature of content by the one of keys whose id it names, and its trusted comment must
// name file_name (a signature made for another file is refused) and carry the signing time.
struct SignatureProblem : Failure {
  enum class Kind { kMalformed, kNotVerified, kTrustedComment };
  Kind kind;
};

// Checks that signature_text vouches for content as the file file_name; gives the signing
// time its trusted comment carries.
Result<int64_t, SignatureProblem> VerifySignature(std::span<const PublicKey> keys,
                                                  std::string_view file_name, MessagePieces content,
                                                  std::string_view signature_text);
inline Result<int64_t, SignatureProblem> VerifySignature(const PublicKey& key,
                                                         std::string_view file_name,
                                                         MessagePieces content,
                                                         std::string_view signature_text) {
  return VerifySignature(std::span(&key, 1), file_name, content, signature_text);
}

// VerifySignature for the file open as fd, read in blocks: a prehashed signature (what
// minisign makes by default) is checked without holding the file in memory; a legacy one
// signs the whole message, which is then read whole. Throws FileError when fd cannot be read.
Result<int64_t, SignatureProblem> VerifyFileSignature(std::span<const PublicKey> keys,
                                                      std::string_view file_name, int fd,
                                                      std::string_view signature_text);

// The failure saying that the file file_name from the download server cannot be trusted, and
// why.
Failure Untrusted(std::string_view file_name, const std::string& why);

// A manifest signed further than this after the machine's clock comes from a signing machine
// with a wrong date: accepted, its time would make every later release look like a replay.
inline constexpr int64_t kMostClockLead = 24 * 60 * 60;
[[nodiscard]] inline bool SignedInTheFuture(int64_t signed_at, int64_t now) {
  return signed_at > now + kMostClockLead;
}

// Which key signed an accepted manifest, and when; and the key it announces as the next.
struct ManifestSigning {
  uint64_t key_id = 0;
  int64_t signed_at = 0;
  std::optional<PublicKey> next_key;
};

// The signing time of the newest manifest accepted earlier from the key of this id, 0 for
// none.
using AcceptedTimes = std::function<int64_t(uint64_t key_id)>;

// Checks that signature_text is the signature of manifest by one of keys, names the manifest
// (file_name: the default release's or the beta channel's), and was made neither in the
// future of now nor before the manifest that key signed and that was accepted last. Gives the
// key and the signing time, or the Untrusted failure saying why the manifest cannot be
// trusted.
Result<ManifestSigning> VerifyManifestSignature(std::span<const PublicKey> keys,
                                                std::string_view manifest,
                                                std::string_view signature_text, int64_t now,
                                                const AcceptedTimes& accepted_times,
                                                std::string_view file_name = kManifestFile);

}  // namespace zb
