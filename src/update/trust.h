// What makes a download trusted when the installer has the vendor's public key: the
// manifest and the installer come with minisign signatures, and the signed manifest lists
// the size and SHA-256 of every other file. Without a key nothing here is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "update/download.h"
#include "update/signature.h"
#include "update/update_files.h"

namespace zb {

// In the application folder: the signing time of the newest manifest accepted so far, so an
// older one that a server replays is refused.
inline constexpr char kTrustStateFile[] = "signed_manifest.ini";
inline constexpr char kTrustStateSection[] = "MANIFEST";
inline constexpr char kTrustStateKey[] = "timestamp";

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

// FindSignatureProblem for the installer: returns the signing time, or throws
// SignatureError saying why the file cannot be trusted.
int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name,
                            MessagePieces content, std::string_view signature_text);
inline int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name,
                                   std::string_view content, std::string_view signature_text) {
  return VerifyFileSignature(key, file_name, MessagePieces(&content, 1), signature_text);
}

// Fetches the signature of the downloaded manifest (kManifestFile in the working directory)
// from download_base and checks it, then that it is not older than the newest manifest
// accepted before, whose signing time it then records. Throws SignatureError saying why the
// manifest cannot be trusted.
void VerifyManifest(const PublicKey& key, const std::string& download_base,
                    const HttpSettings& http);

}  // namespace zb
