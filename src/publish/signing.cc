/*
 * Turns the text of a minisign secret key file into a usable Ed25519 key, and signs messages with
 * it in the four-line .minisig format. Reading goes from base64 to a fixed byte layout, decrypts
 * the key part in place if a password protects it, then tests the checksum and the key pair before
 * returning the key. Signing needs no state beyond that key. Failures found here are thrown as
 * SignatureError, and buffers that held key material are wiped once used.
 */
#include "publish/signing.h"

#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace zb {
namespace {

using namespace minisign;

constexpr std::string_view kScrypt = "Sc";
// The length is given because a view built from the bare literal would end at its first NUL and be
// empty.
constexpr std::string_view kNoKdf("\0\0", 2);  // an unencrypted secret key (minisign -W)
constexpr std::string_view kBlake2b = "B2";

constexpr size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumBytes = 32;
// Key id, secret key and checksum: the part of a secret key file that a password encrypts.
constexpr size_t kKeyNumberBytes = kKeyIdBytes + crypto_sign_SECRETKEYBYTES + kChecksumBytes;
// Offsets: signature algorithm 0, key derivation 2, checksum algorithm 4, salt 6, opslimit 38,
// memlimit 46, key number 54; 158 bytes in all.
constexpr size_t kSecretKeyFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeyNumberBytes;

bool IsOneLine(std::string_view text) { return text.find_first_of("\r\n") == text.npos; }

}  // namespace

// Each copy wipes its own bytes. sodium_memzero is used because a plain memset before the end of a
// lifetime may be optimized away.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

SecretKey ReadSecretKey(std::string_view file_text, const std::function<std::string()>& password) {
  InitSodium();
  const std::vector<std::string_view> lines = Lines(TrimBlanks(file_text));
  std::array<unsigned char, kSecretKeyFileBytes> bytes;
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:") ||
      !DecodeBase64(lines[1], bytes)) {
    throw SignatureError("Not a minisign secret key file");
  }
  const std::string_view kdf = Chars(&bytes[2], 2);
  if (Chars(&bytes[0], 2) != kEd25519 || Chars(&bytes[4], 2) != kBlake2b ||
      (kdf != kScrypt && kdf != kNoKdf)) {
    throw SignatureError("Unsupported algorithms in the secret key file");
  }
  const unsigned char* salt = &bytes[6];
  const uint64_t opslimit = LoadLittleEndian(&bytes[6 + kSaltBytes]);
  const uint64_t memlimit = LoadLittleEndian(&bytes[6 + kSaltBytes + 8]);
  unsigned char* key_number = &bytes[6 + kSaltBytes + 16];
  const bool encrypted = kdf == kScrypt;

  // An unencrypted key never uses these two fields, so they are not judged there. The memory bound
  // also keeps the cast to size_t below from cutting memlimit short.
  if (encrypted && (opslimit > kMostScryptOperations || memlimit > kMostScryptMemory)) {
    throw SignatureError("The secret key file is damaged: it asks scrypt for more work than " +
                         std::string("minisign ever sets"));
  }
  if (encrypted) {
    if (!password) throw SignatureError("The secret key is encrypted: a password is needed");
    std::string secret = password();
    std::array<unsigned char, kKeyNumberBytes> stream;
    // The high-level call turns the file's opslimit and memlimit into scrypt's N, r and p the
    // way minisign's key generation did.
    const int status = crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(),
                                                          secret.data(), secret.size(), salt,
                                                          opslimit, static_cast<size_t>(memlimit));
    // Wiped before the status is looked at, so a failed derivation leaves no password here either.
    sodium_memzero(secret.data(), secret.size());
    if (status != 0) {
      throw SignatureError("Could not derive a key from the password (not enough memory?)");
    }
    // A wrong password raises no error at this point, it only yields wrong bytes. key_number
    // points into bytes, which from here on holds the plain key.
    for (size_t i = 0; i < kKeyNumberBytes; ++i) key_number[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }

  SecretKey key;
  key.key_id = LoadLittleEndian(key_number);
  std::copy_n(key_number + kKeyIdBytes, key.key.size(), key.key.begin());
  const unsigned char* stored_checksum = key_number + kKeyIdBytes + key.key.size();

  // The checksum covers the algorithm, key id and secret key: a wrong password shows here.
  unsigned char checksum[kChecksumBytes];
  // Unkeyed BLAKE2b with 32 bytes of output, over 2 + 8 + 64 = 74 bytes.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof checksum);
  crypto_generichash_update(&state, bytes.data(), 2);
  crypto_generichash_update(&state, key_number, kKeyIdBytes + key.key.size());
  crypto_generichash_final(&state, checksum, sizeof checksum);
  const bool checksum_matches = sodium_memcmp(checksum, stored_checksum, sizeof checksum) == 0;
  // minisign -G -W leaves the checksum of an unencrypted key all zeros.
  const bool no_checksum = !encrypted && sodium_is_zero(stored_checksum, kChecksumBytes);
  // Must follow both checksum tests, since stored_checksum points into bytes, and precede the
  // throw, which would otherwise leave the plain key on the stack.
  sodium_memzero(bytes.data(), bytes.size());
  if (!checksum_matches && !no_checksum) {
    throw SignatureError(encrypted ? "Wrong password for the secret key"
                                   : "The secret key file is damaged (checksum mismatch)");
  }

  // The public half kept in the secret key must be the one its seed gives.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived;
  // The seed is the first 32 bytes of the key. Ed25519 mixes the public half into each signature,
  // so a mismatched one would give signatures that do not verify.
  crypto_sign_seed_keypair(public_key.data(), derived.data(), key.key.data());
  const bool consistent = sodium_memcmp(derived.data(), key.key.data(), derived.size()) == 0;
  sodium_memzero(derived.data(), derived.size());
  if (!consistent) throw SignatureError("The secret key file is damaged");
  return key;
}

// Algorithm, key id and the key's second half: 2 + 8 + 32 = 42 bytes, 56 base64 characters.
std::string PublicKeyLine(const SecretKey& key) {
  std::string bytes(kEd25519);
  bytes += LittleEndianBytes(key.key_id);
  bytes += Chars(key.key.data() + crypto_sign_SEEDBYTES, crypto_sign_PUBLICKEYBYTES);
  return EncodeBase64(bytes);
}

std::string SignToMinisig(const SecretKey& key, MessagePieces message,
                          std::string_view trusted_comment, std::string_view untrusted_comment) {
  InitSodium();
  // The format is read line by line, so a break inside a comment would shift the lines after it.
  if (!IsOneLine(trusted_comment) || !IsOneLine(untrusted_comment)) {
    throw SignatureError("A signature comment must be a single line");
  }
  // The 64-byte hash is what gets signed, as an ordinary Ed25519 message.
  const auto hash = Blake2b512(message);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash.data(), hash.size(), key.key.data());

  // The second signature covers the 64 raw bytes of the first followed by the trusted comment
  // without its prefix, which ties that comment to this message. The untrusted comment is covered
  // by neither.
  std::string signed_comment(Chars(signature, sizeof signature));
  signed_comment += trusted_comment;
  unsigned char global_signature[crypto_sign_BYTES];
  crypto_sign_detached(global_signature, nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.key.data());

  // The algorithm mark tells a verifier to hash the message first.
  std::string signature_bytes(kPrehashed);
  signature_bytes += LittleEndianBytes(key.key_id);
  signature_bytes += Chars(signature, sizeof signature);
  std::string text;
  text.append(kUntrustedPrefix).append(untrusted_comment).append("\n");
  text.append(EncodeBase64(signature_bytes)).append("\n");
  text.append(kTrustedPrefix).append(trusted_comment).append("\n");
  text.append(EncodeBase64(Chars(global_signature, sizeof global_signature))).append("\n");
  return text;
}

}  // namespace zb
