// Checking minisign signatures (Ed25519 through libsodium): the installer verifies what it
// downloads with the vendor's public key. Every text here is in minisign's own formats, so
// signatures the real `minisign` command makes are checked alike. Signing is no part of the
// installer: it lives in zembrant-publish alone.
//
// Texts from outside (a public key setting, a downloaded .minisig) are parsed into a Result
// whose failure says why they are refused.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "update/trust/minisign_format.h"

namespace zb {

using minisign::MessagePieces;

// minisign prints a key id as this number in upper-case hex digits, without leading zeros.
std::string KeyIdText(uint64_t key_id);

struct PublicKey {
  uint64_t key_id = 0;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The base64 line minisign prints for a public key ("RWQ..."), blanks around it allowed, or
// the whole text of a .pub file ("untrusted comment: ...", then that line).
Result<PublicKey> ParsePublicKey(std::string_view text);

// The keys a file may be signed by (the vendor's current key and a backup, say). A signature
// names the key that made it by its id, which picks the one key it is checked with.
using TrustedKeys = std::vector<PublicKey>;

// The text of one key as ParsePublicKey reads it, or several key lines separated by commas or
// blanks. The failure names the entry (by its place) that is no usable key; a text with two
// entries of one key id is refused too, as a signature could not tell them apart.
Result<TrustedKeys> ParsePublicKeys(std::string_view text);

// The key of keys whose id is key_id; nullptr when there is none.
const PublicKey* KeyWithId(std::span<const PublicKey> keys, uint64_t key_id);

struct Signature {
  bool prehashed = true;  // "ED": signs BLAKE2b-512 of the message; "Ed": the message itself
  uint64_t key_id = 0;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string untrusted_comment;  // after "untrusted comment: "; covered by no signature
  std::string trusted_comment;    // after "trusted comment: "
  // Signs signature followed by trusted_comment, so the comment cannot be changed unnoticed.
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The text of a .minisig file: four lines (untrusted comment, signature, trusted comment,
// global signature), "\n" or "\r\n" line ends; blank lines may follow.
Result<Signature> ParseSignature(std::string_view text);

// Done when signature was made over message by the key of keys it names, and its trusted
// comment is the signed one; otherwise the failure says why: "signed by another key (<its
// id>, expected <the ids of keys>)", "signature does not match the file", "trusted comment
// was changed".
Done Verify(std::span<const PublicKey> keys, const Signature& signature, MessagePieces message);
inline Done Verify(const PublicKey& key, const Signature& signature, MessagePieces message) {
  return Verify(std::span(&key, 1), signature, message);
}
inline Done Verify(std::span<const PublicKey> keys, const Signature& signature,
                   std::string_view message) {
  return Verify(keys, signature, MessagePieces(&message, 1));
}
inline Done Verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  return Verify(key, signature, MessagePieces(&message, 1));
}

// The fields of a trusted comment as minisign writes it by default:
// "timestamp:<unix seconds>\tfile:<name>", then "\thashed" for prehashed signatures.
// Tab-separated key:value fields, the first of each name counts, unknown ones are ignored;
// a timestamp that is no decimal int64 counts as absent.
struct TrustedComment {
  std::optional<int64_t> timestamp;
  std::optional<std::string> file;
};
TrustedComment ParseTrustedComment(std::string_view text);

}  // namespace zb
