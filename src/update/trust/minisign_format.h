// The byte and text forms of minisign's files, which verifying and signing share: the lines
// of a key or signature file, its base64, and the byte layouts its base64 lines hold. Code
// elsewhere reads and writes those bytes only through the layouts below, never by offset.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zb::minisign {

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
inline constexpr std::string_view kEd25519 = "Ed";    // signature algorithm; also "legacy"
inline constexpr std::string_view kPrehashed = "ED";  // Ed25519 over BLAKE2b-512 of the message

// A message held in one or more pieces, in order (a download body arrives in blocks).
using MessagePieces = std::span<const std::string_view>;

// Throws Error when libsodium cannot be started.
void InitSodium();

// The lines of text without their "\n" or "\r\n" ends; blank lines at the end are dropped.
std::vector<std::string_view> Lines(std::string_view text);

// Decodes a line of standard base64 (blanks around it allowed) that must hold exactly
// out.size() bytes.
bool DecodeBase64(std::string_view line, std::span<unsigned char> out);
std::string EncodeBase64(std::string_view bytes);

inline std::string_view Chars(const unsigned char* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

// Two letters naming an algorithm ("Ed", "ED", "Sc", "B2"), or two NULs for none.
struct AlgorithmTag {
  char letters[2];

  std::string_view Text() const { return std::string_view(letters, sizeof letters); }
  static constexpr AlgorithmTag Of(std::string_view text) { return {{text.at(0), text.at(1)}}; }
};

// An unsigned 64-bit number as minisign stores it: 8 bytes, least significant first.
struct LittleEndian64 {
  unsigned char bytes[8];

  uint64_t Value() const;
  static LittleEndian64 Of(uint64_t number);
};

// A public key line: "Ed", key id, Ed25519 public key.
struct PublicKeyLayout {
  AlgorithmTag signature_algorithm;
  LittleEndian64 key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
};

// The signature line of a .minisig file: "Ed" (the message signed) or "ED" (its BLAKE2b-512
// signed), key id, Ed25519 signature.
struct SignatureLayout {
  AlgorithmTag signature_algorithm;
  LittleEndian64 key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
};

// The key line of a secret key file. A password encrypts the last part by XOR with scrypt's
// output of that length; an unencrypted key (kdf_algorithm two NULs) stores it as it is.
struct SecretKeyLayout {
  AlgorithmTag signature_algorithm;  // "Ed"
  AlgorithmTag kdf_algorithm;        // "Sc" (scrypt) or two NULs
  AlgorithmTag checksum_algorithm;   // "B2" (BLAKE2b-256)
  std::array<unsigned char, crypto_pwhash_scryptsalsa208sha256_SALTBYTES> kdf_salt;
  LittleEndian64 kdf_opslimit;
  LittleEndian64 kdf_memlimit;
  struct EncryptedPart {
    LittleEndian64 key_id;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key;  // seed, then public key
    // BLAKE2b-256 of signature_algorithm, key_id and secret_key.
    std::array<unsigned char, crypto_generichash_BYTES> checksum;
  } encrypted;
};

// The sizes minisign's files have: a layout that gained padding or lost a field would read
// every key and signature wrongly.
static_assert(sizeof(AlgorithmTag) == 2 && sizeof(LittleEndian64) == 8);
static_assert(sizeof(PublicKeyLayout) == 42);
static_assert(sizeof(SignatureLayout) == 74);
static_assert(sizeof(SecretKeyLayout::EncryptedPart) == 104);
static_assert(sizeof(SecretKeyLayout) == 158);

template <typename Layout>
concept ByteLayout = std::is_trivially_copyable_v<Layout> && alignof(Layout) == 1;
static_assert(ByteLayout<PublicKeyLayout> && ByteLayout<SignatureLayout> &&
              ByteLayout<SecretKeyLayout>);

// The bytes of a layout, to hash or to XOR in place.
template <ByteLayout Layout>
std::span<unsigned char, sizeof(Layout)> BytesOf(Layout& layout) {
  return std::span<unsigned char, sizeof(Layout)>(reinterpret_cast<unsigned char*>(&layout),
                                                  sizeof(Layout));
}

// Decodes a base64 line (as DecodeBase64) that must hold exactly one Layout into out. The
// decoded copy is wiped, since a secret key passes through here.
template <ByteLayout Layout>
bool DecodeLayout(std::string_view line, Layout& out) {
  std::array<unsigned char, sizeof(Layout)> bytes;
  const bool decoded = DecodeBase64(line, bytes);
  if (decoded) std::memcpy(&out, bytes.data(), sizeof out);
  sodium_memzero(bytes.data(), bytes.size());
  return decoded;
}

template <ByteLayout Layout>
std::string EncodeLayout(const Layout& layout) {
  return EncodeBase64(Chars(reinterpret_cast<const unsigned char*>(&layout), sizeof layout));
}

// BLAKE2b-512 of the message: what a prehashed signature signs.
std::array<unsigned char, crypto_generichash_BYTES_MAX> Blake2b512(MessagePieces message);

}  // namespace zb::minisign
