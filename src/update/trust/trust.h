// What makes a download trusted when the installer has the vendor's public key: the
// manifest and the installer come with minisign signatures, and the signed manifest lists
// the size and SHA-256 of every other file. Without a key nothing here is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "update/rules/update_files.h"
#include "update/trust/signature.h"

namespace zb {

// The trusted comment minisign writes by default for file_name signed at timestamp.
std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp);

// Why signature_text does not vouch for content as the file file_name: it must be key's
// signature of content, and its trusted comment must name file_name (a signature made for
// another file is refused) and carry the signing time.
struct SignatureProblem {
  enum class Kind { kMalformed, kNotVerified, kTrustedComment };
  Kind kind;
  std::string reason;
};
std::optional<SignatureProblem> FindSignatureProblem(const PublicKey& key,
                                                     std::string_view file_name,
                                                     MessagePieces content,
                                                     std::string_view signature_text,
                                                     int64_t* signed_at = nullptr);

// FindSignatureProblem for the file open as fd, read in blocks: a prehashed signature (what
// minisign makes by default) is checked without holding the file in memory; a legacy one
// signs the whole message, which is then read whole. Throws FileError when fd cannot be read.
std::optional<SignatureProblem> FindFileSignatureProblem(const PublicKey& key,
                                                         std::string_view file_name, int fd,
                                                         std::string_view signature_text);

// FindSignatureProblem for the installer: returns the signing time, or throws
// SignatureError saying why the file cannot be trusted.
int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name, MessagePieces content,
                            std::string_view signature_text);
inline int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name,
                                   std::string_view content, std::string_view signature_text) {
  return VerifyFileSignature(key, file_name, MessagePieces(&content, 1), signature_text);
}

// A manifest signed further than this after the machine's clock comes from a signing machine
// with a wrong date: accepted, its time would make every later release look like a replay.
inline constexpr int64_t kMostClockLead = 24 * 60 * 60;
[[nodiscard]] inline bool SignedInTheFuture(int64_t signed_at, int64_t now) {
  return signed_at > now + kMostClockLead;
}

// Checks that signature_text is key's signature of manifest, names the manifest, and was
// made neither in the future of now nor before accepted (the signing time of the manifest
// accepted earlier, 0 for none). Returns the signing time; throws SignatureError saying why
// the manifest cannot be trusted.
int64_t CheckManifestSignature(const PublicKey& key, std::string_view manifest,
                               std::string_view signature_text, int64_t now, int64_t accepted);

// Throws the SignatureError that says why the file file_name from the download server
// cannot be trusted.
[[noreturn]] void RefuseUntrusted(std::string_view file_name, const std::string& why);

}  // namespace zb
