/*
 * Decides whether bytes from the download server may be used, going by a minisign signature and
 * the trusted comment it carries. The signature text is parsed first; then content held in memory
 * and content read from a descriptor both end in VerifyParsed, which checks the signature before
 * it reads the file name and time in the comment. The manifest check adds two limits on the
 * signing time: the clock's, and that of the manifest accepted last from the same key. The
 * accepted time is read through a callback and not updated here; the caller gets the key id and
 * the new time.
 */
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

Failure Untrusted(std::string_view file_name, const std::string& why) {
  return Failed("The file " + QuotedName(file_name) +
                " from the download server cannot be trusted: " + why);
}

// The hashed field is written unconditionally, so the text suits prehashed signatures. file_name
// must hold no tab, which would end the file field when the comment is parsed again.
std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file_name) + "\thashed";
}

namespace {

using Kind = SignatureProblem::Kind;

SignatureProblem Problem(Kind kind, std::string reason) {
  return SignatureProblem{{std::move(reason)}, kind};
}

// VerifySignature for a signature already parsed: the signing time, or why it is refused.
Result<int64_t, SignatureProblem> VerifyParsed(std::span<const PublicKey> keys,
                                               std::string_view file_name,
                                               const Signature& signature, MessagePieces content) {
  // Verify covers the trusted comment as well, so the name and time below are read once they are
  // known to be what the key signed.
  if (Done verified = Verify(keys, signature, content); !verified)
    return Problem(Kind::kNotVerified, verified.reason());
  TrustedComment comment = ParseTrustedComment(signature.trusted_comment);
  if (!comment.file) return Problem(Kind::kTrustedComment, "the trusted comment names no file");
  // Compared byte for byte. Without this, a genuine file could be served with its own genuine
  // signature in place of another.
  if (*comment.file != file_name) {
    return Problem(Kind::kTrustedComment, "the trusted comment names the file " +
                                              QuotedName(*comment.file) + ", not " +
                                              QuotedName(file_name));
  }
  // A timestamp that is no decimal int64 ends here too, as the parser leaves it absent.
  if (!comment.timestamp)
    return Problem(Kind::kTrustedComment, "the trusted comment has no timestamp");
  return *comment.timestamp;
}

}  // namespace

Result<int64_t, SignatureProblem> VerifySignature(std::span<const PublicKey> keys,
                                                  std::string_view file_name, MessagePieces content,
                                                  std::string_view signature_text) {
  Result<Signature> signature = ParseSignature(signature_text);
  if (!signature) return Problem(Kind::kMalformed, signature.reason());
  return VerifyParsed(keys, file_name, *signature, content);
}

Result<int64_t, SignatureProblem> VerifyFileSignature(std::span<const PublicKey> keys,
                                                      std::string_view file_name, int fd,
                                                      std::string_view signature_text) {
  Result<Signature> signature = ParseSignature(signature_text);
  if (!signature) return Problem(Kind::kMalformed, signature.reason());
  const std::string name(file_name);
  if (!signature->prehashed) {
    std::string content;
    ReadRest(fd, name, content);
    std::string_view whole = content;
    return VerifyParsed(keys, file_name, *signature, MessagePieces(&whole, 1));
  }
  // A prehashed signature signs the BLAKE2b-512 digest of the file as its message, so the
  // digest, taken block by block, is checked like a legacy signature of those 64 bytes.
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  // No key makes this plain BLAKE2b. The output length is itself hashed in, so init and final must
  // be given the same 64 bytes.
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  std::string block;
  // pread with its own offset starts at byte 0 wherever the descriptor stands. A short read just
  // advances offset by n; reading ends when 0 bytes come back.
  for (off_t offset = 0;;) {
    block.resize(1 << 20);
    const ssize_t n = pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read file", name, errno));
    if (n == 0) break;
    // Hashes n bytes, not the whole block, whose tail may hold no file data after a short read.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), n);
    offset += n;
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  Signature of_digest = *signature;
  // Left true, Verify would hash the 64 digest bytes once more and the signature would not match.
  // The global signature covers the signature bytes and the comment, not this flag, so it still
  // holds for the copy.
  of_digest.prehashed = false;
  std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  return VerifyParsed(keys, file_name, of_digest, MessagePieces(&message, 1));
}

Result<ManifestSigning> VerifyManifestSignature(std::span<const PublicKey> keys,
                                                std::string_view manifest,
                                                std::string_view signature_text, int64_t now,
                                                const AcceptedTimes& accepted_times,
                                                std::string_view file_name) {
  Result<Signature> signature = ParseSignature(signature_text);
  if (!signature)
    return Untrusted(file_name, "its signature is malformed (" + signature.reason() + ")");
  const Result<int64_t, SignatureProblem> verified =
      VerifyParsed(keys, file_name, *signature, MessagePieces(&manifest, 1));
  if (!verified) return Untrusted(file_name, verified.reason());
  const int64_t signed_at = *verified;
  // Each key's times are compared with its own only: a backup key's manifests never look
  // replayed because the current key signed later, nor the other way round.
  const int64_t accepted = accepted_times(signature->key_id);
  // With now at 1000000, a time of 1086400 (24 hours ahead) passes and 1086401 is refused.
  if (SignedInTheFuture(signed_at, now)) {
    return Untrusted(file_name, "it was signed in the future (at " + UtcTime(signed_at) +
                                    ", while the clock here says " + UtcTime(now) + ")");
  }
  // An equal time passes, so the manifest accepted last can be fetched again.
  if (signed_at < accepted) {
    return Untrusted(file_name, "it was signed at " + UtcTime(signed_at) +
                                    ", before the manifest accepted earlier (" + UtcTime(accepted) +
                                    "); an older release is being offered again");
  }
  return ManifestSigning{signature->key_id, signed_at, std::nullopt};
}

}  // namespace zb
