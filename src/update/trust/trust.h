// What makes a download trusted when the installer has the vendor's public key: the
// manifest and the installer come with minisign signatures, and the signed manifest lists
// the size and SHA-256 of every other file. Without a key nothing here is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "platform/result.h"
#include "update/rules/update_files.h"
#include "update/trust/signature.h"

namespace zb {

// The trusted comment minisign writes by default for file_name signed at timestamp.
std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp);

// Why signature_text does not vouch for content as the file file_name: it must be key's
// signature of content, and its trusted comment must name file_name (a signature made for
// another file is refused) and carry the signing time.
struct SignatureProblem : Failure {
  enum class Kind { kMalformed, kNotVerified, kTrustedComment };
  Kind kind;
};

// Checks that signature_text vouches for content as the file file_name; gives the signing
// time its trusted comment carries.
Result<int64_t, SignatureProblem> VerifySignature(const PublicKey& key, std::string_view file_name,
                                                  MessagePieces content,
                                                  std::string_view signature_text);

// VerifySignature for the file open as fd, read in blocks: a prehashed signature (what
// minisign makes by default) is checked without holding the file in memory; a legacy one
// signs the whole message, which is then read whole. Throws FileError when fd cannot be read.
Result<int64_t, SignatureProblem> VerifyFileSignature(const PublicKey& key,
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

// Checks that signature_text is key's signature of manifest, names the manifest (file_name:
// the default release's or the beta channel's), and was made neither in the future of now
// nor before accepted (the signing time of the manifest accepted earlier, 0 for none). Gives
// the signing time, or the Untrusted failure saying why the manifest cannot be trusted.
Result<int64_t> VerifyManifestSignature(const PublicKey& key, std::string_view manifest,
                                        std::string_view signature_text, int64_t now,
                                        int64_t accepted,
                                        std::string_view file_name = kManifestFile);

}  // namespace zb
