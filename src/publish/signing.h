// Signing with the vendor's minisign secret key. Only zembrant-publish signs: the installer
// holds no secret-key reader and no scrypt, it only verifies (update/signature.h).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "update/trust/minisign_format.h"

namespace zb {

// The most scrypt may cost to decrypt a secret key: what minisign -G writes for a new key.
// A file asking for more is damaged (or made to exhaust the machine), and is refused before
// any password is asked for.
inline constexpr uint64_t kMostScryptOperations = 33554432;
inline constexpr uint64_t kMostScryptMemory = uint64_t{1} << 30;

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
// password is asked only for an encrypted key whose scrypt settings are within the bounds
// above. Throws SignatureError for a malformed or damaged file, an encrypted key without a
// password callback, or a wrong password ("Wrong password for the secret key").
SecretKey ReadSecretKey(std::string_view file_text,
                        const std::function<std::string()>& password = nullptr);

// The base64 public key line for key, as minisign -G prints it.
std::string PublicKeyLine(const SecretKey& key);

// The text of a .minisig file with a prehashed ("ED") signature of message, which
// `minisign -V` accepts. Throws SignatureError when a comment holds a line break.
std::string SignToMinisig(const SecretKey& key, minisign::MessagePieces message,
                          std::string_view trusted_comment, std::string_view untrusted_comment);
inline std::string SignToMinisig(const SecretKey& key, std::string_view message,
                                 std::string_view trusted_comment,
                                 std::string_view untrusted_comment) {
  return SignToMinisig(key, minisign::MessagePieces(&message, 1), trusted_comment,
                       untrusted_comment);
}

}  // namespace zb
