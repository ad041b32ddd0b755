// minisign signatures (Ed25519 through libsodium). The installer verifies
// what it downloads with a public key; zembrant-publish signs with the vendor's secret key.
// Every text here is in minisign's own formats, so the real `minisign` command can check
// our signatures and we can check its.
//
// Texts from outside (a public key setting, a downloaded .minisig) are parsed into an
// optional with a reason when they are refused; a secret key that cannot be used throws
// SignatureError, because the command that reads it has nothing else to do.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "update/sha256.h"

namespace zb {

// A message held in one or more pieces, in order (a download body arrives in blocks).
using MessagePieces = std::span<const std::string_view>;

// minisign prints a key id as this number in upper-case hex digits, without leading zeros.
std::string KeyIdText(uint64_t key_id);

struct PublicKey {
  uint64_t key_id = 0;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The base64 line minisign prints for a public key ("RWQ..."), blanks around it allowed, or
// the whole text of a .pub file ("untrusted comment: ...", then that line).
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* reason = nullptr);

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
std::optional<Signature> ParseSignature(std::string_view text, std::string* reason = nullptr);

// True when signature was made by key over message and its trusted comment is the signed
// one. Otherwise false, with *reason (when given) saying why: "signed by another key ...",
// "signature does not match the file", "trusted comment was changed".
bool Verify(const PublicKey& key, const Signature& signature, MessagePieces message,
            std::string* reason = nullptr);
inline bool Verify(const PublicKey& key, const Signature& signature, std::string_view message,
                   std::string* reason = nullptr) {
  return Verify(key, signature, MessagePieces(&message, 1), reason);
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

// An Ed25519 secret key read from a minisign key file; wiped when destroyed.
struct SecretKey {
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  uint64_t key_id = 0;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> key{};  // seed, then public key
};

// Reads the text of a minisign secret key file, encrypted (minisign -G) or not (-G -W).
// password is asked only for an encrypted key. Throws SignatureError for a malformed file,
// an encrypted key without a password callback, or a wrong password ("Wrong password for
// the secret key"). Decrypting takes as much time and memory as minisign chose (about 1 GiB).
SecretKey ReadSecretKey(std::string_view file_text,
                        const std::function<std::string()>& password = nullptr);

// The base64 public key line for key, as minisign -G prints it.
std::string PublicKeyLine(const SecretKey& key);

// The text of a .minisig file with a prehashed ("ED") signature of message, which
// `minisign -V` accepts. Throws SignatureError when a comment holds a line break.
std::string SignToMinisig(const SecretKey& key, MessagePieces message,
                          std::string_view trusted_comment, std::string_view untrusted_comment);
inline std::string SignToMinisig(const SecretKey& key, std::string_view message,
                                 std::string_view trusted_comment,
                                 std::string_view untrusted_comment) {
  return SignToMinisig(key, MessagePieces(&message, 1), trusted_comment, untrusted_comment);
}

}  // namespace zb
