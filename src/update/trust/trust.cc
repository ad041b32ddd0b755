#include "update/trust/trust.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "update/rules/update_files.h"

namespace zb {

void RefuseUntrusted(std::string_view file_name, const std::string& why) {
  throw SignatureError("The file " + QuotedName(file_name) +
                       " from the download server cannot be trusted: " + why);
}

std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file_name) + "\thashed";
}

namespace {

std::optional<SignatureProblem> FindProblem(const PublicKey& key, std::string_view file_name,
                                            const Signature& signature, MessagePieces content,
                                            int64_t* signed_at) {
  using Kind = SignatureProblem::Kind;
  std::string reason;
  if (!Verify(key, signature, content, &reason))
    return SignatureProblem{Kind::kNotVerified, reason};
  TrustedComment comment = ParseTrustedComment(signature.trusted_comment);
  if (!comment.file)
    return SignatureProblem{Kind::kTrustedComment, "the trusted comment names no file"};
  if (*comment.file != file_name) {
    return SignatureProblem{Kind::kTrustedComment, "the trusted comment names the file " +
                                                       QuotedName(*comment.file) + ", not " +
                                                       QuotedName(file_name)};
  }
  if (!comment.timestamp)
    return SignatureProblem{Kind::kTrustedComment, "the trusted comment has no timestamp"};
  if (signed_at) *signed_at = *comment.timestamp;
  return std::nullopt;
}

}  // namespace

std::optional<SignatureProblem> FindSignatureProblem(const PublicKey& key,
                                                     std::string_view file_name,
                                                     MessagePieces content,
                                                     std::string_view signature_text,
                                                     int64_t* signed_at) {
  std::string reason;
  std::optional<Signature> signature = ParseSignature(signature_text, &reason);
  if (!signature) return SignatureProblem{SignatureProblem::Kind::kMalformed, reason};
  return FindProblem(key, file_name, *signature, content, signed_at);
}

std::optional<SignatureProblem> FindFileSignatureProblem(const PublicKey& key,
                                                         std::string_view file_name, int fd,
                                                         std::string_view signature_text) {
  std::string reason;
  std::optional<Signature> signature = ParseSignature(signature_text, &reason);
  if (!signature) return SignatureProblem{SignatureProblem::Kind::kMalformed, reason};
  const std::string name(file_name);
  if (!signature->prehashed) {
    std::string content;
    ReadRest(fd, name, content);
    std::string_view whole = content;
    return FindProblem(key, file_name, *signature, MessagePieces(&whole, 1), nullptr);
  }
  // A prehashed signature signs the BLAKE2b-512 digest of the file as its message, so the
  // digest, taken block by block, is checked like a legacy signature of those 64 bytes.
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  std::string block;
  for (off_t offset = 0;;) {
    block.resize(1 << 20);
    const ssize_t n = pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read file", name, errno));
    if (n == 0) break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), n);
    offset += n;
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  Signature of_digest = *signature;
  of_digest.prehashed = false;
  std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  return FindProblem(key, file_name, of_digest, MessagePieces(&message, 1), nullptr);
}

int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name, MessagePieces content,
                            std::string_view signature_text) {
  int64_t signed_at = 0;
  if (auto problem = FindSignatureProblem(key, file_name, content, signature_text, &signed_at)) {
    RefuseUntrusted(file_name, problem->kind == SignatureProblem::Kind::kMalformed
                                   ? "its signature is malformed (" + problem->reason + ")"
                                   : problem->reason);
  }
  return signed_at;
}

int64_t CheckManifestSignature(const PublicKey& key, std::string_view manifest,
                               std::string_view signature_text, int64_t now, int64_t accepted) {
  const int64_t signed_at = VerifyFileSignature(key, kManifestFile, manifest, signature_text);
  if (SignedInTheFuture(signed_at, now)) {
    RefuseUntrusted(kManifestFile, "it was signed in the future (at " + UtcTime(signed_at) +
                                       ", while the clock here says " + UtcTime(now) + ")");
  }
  if (signed_at < accepted) {
    RefuseUntrusted(kManifestFile, "it was signed at " + UtcTime(signed_at) +
                                       ", before the manifest accepted earlier (" +
                                       UtcTime(accepted) +
                                       "); an older release is being offered again");
  }
  return signed_at;
}

}  // namespace zb
