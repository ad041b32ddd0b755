/*
 * Reads, checks and writes minisign's text formats with libsodium. The parsers split text into
 * lines, decode the base64 ones into fixed-size byte arrays and pick fields out by offset. Verify
 * takes the parsed key and signature and checks two signatures in turn: one over the message, then
 * one over the first signature and the trusted comment. SignToMinisig produces the same two from a
 * key that ReadSecretKey has decrypted and checked. Parsing and verifying report a refusal through
 * the optional reason, while reading a secret key and signing throw.
 */
#include "update/signature.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace zb {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kEd25519 = "Ed";    // signature algorithm; also "legacy"
constexpr std::string_view kPrehashed = "ED";  // Ed25519 over BLAKE2b-512 of the message
constexpr std::string_view kScrypt = "Sc";
// The length is given because a view made from the bare literal would stop at the first NUL and be
// empty.
constexpr std::string_view kNoKdf("\0\0", 2);  // an unencrypted secret key (minisign -W)
constexpr std::string_view kBlake2b = "B2";

constexpr size_t kKeyIdBytes = 8;
// 2 + 8 + 32 = 42 bytes: algorithm tag, key id, Ed25519 public key.
constexpr size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
// 2 + 8 + 64 = 74 bytes, laid out like the public key with the signature in the key's place.
constexpr size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumBytes = 32;
// Key id, secret key and checksum: the part of a secret key file that a password encrypts.
constexpr size_t kKeyNumberBytes = kKeyIdBytes + crypto_sign_SECRETKEYBYTES + kChecksumBytes;
// Three tags (signature, key derivation, checksum), the salt, opslimit, memlimit and the key
// number: 6 + 32 + 16 + 104 = 158 bytes. ReadSecretKey's offsets follow this order.
constexpr size_t kSecretKeyFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeyNumberBytes;

void InitSodium() {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure. The static keeps the first result, so after a failure each later call throws too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("libsodium could not be initialised");
}

// The lines of text without their "\n" or "\r\n" ends; blank lines at the end are dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a final "\n", end is npos: substr has taken the whole rest as the line, and emptying
    // text ends the loop.
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  while (!lines.empty() && TrimBlanks(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Decodes a line of standard base64 that must hold exactly out.size() bytes.
bool DecodeBase64(std::string_view line, std::span<unsigned char> out) {
  line = TrimBlanks(line);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character that is not base64 and still
  // reports success, so end has to be compared with the end of the line. Too many bytes for out
  // make the call fail; too few are caught by the length.
  return sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         end == line.data() + line.size() && length == out.size();
}

std::string EncodeBase64(std::string_view bytes) {
  // The macro counts the terminating NUL: 42 bytes need 57 characters here and leave 56 after
  // pop_back.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

uint64_t LoadLittleEndian(const unsigned char* bytes) {
  uint64_t number = 0;
  // Starts at the highest byte and shifts it up as the lower ones follow: 01 02 and six zero bytes
  // give 0x0201.
  for (int i = 7; i >= 0; --i) number = number << 8 | bytes[i];
  return number;
}

std::string LittleEndianBytes(uint64_t number) {
  std::string bytes(8, '\0');
  // Lowest byte first, the reverse of LoadLittleEndian: 0x0201 becomes 01 02 and six zero bytes.
  for (char& byte : bytes) {
    byte = static_cast<char>(number & 0xff);
    number >>= 8;
  }
  return bytes;
}

std::string_view Chars(const unsigned char* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

// T appears only in the return type, so callers have to name it. A null reason means the caller
// does not want the text.
template <typename T>
std::optional<T> Refuse(std::string* reason, std::string why) {
  if (reason) *reason = std::move(why);
  return std::nullopt;
}

bool Fail(std::string* reason, std::string why) {
  if (reason) *reason = std::move(why);
  return false;
}

std::array<unsigned char, crypto_generichash_BYTES_MAX> Blake2b512(MessagePieces message) {
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
  // No key and a 64-byte result. Hashing piece by piece gives the same hash as the joined message,
  // so where the pieces are cut does not matter.
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  for (std::string_view piece : message) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  }
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

bool IsOneLine(std::string_view text) { return text.find_first_of("\r\n") == text.npos; }

}  // namespace

std::string KeyIdText(uint64_t key_id) {
  // Room for the 16 hex digits of a 64-bit number and the NUL. Leading zeros are not printed: 0x0a
  // becomes "A".
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(key_id));
  return text;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string* reason) {
  InitSodium();
  std::vector<std::string_view> lines = Lines(TrimBlanks(text));
  std::string_view line = lines.empty() ? std::string_view() : lines.back();
  // Either the bare key line or a whole .pub file is accepted; in both the key is the last line.
  // Empty text has no lines and is refused just below.
  const bool pub_file = lines.size() == 2 && lines[0].starts_with("untrusted comment:");
  if (lines.size() != 1 && !pub_file) {
    return Refuse<PublicKey>(reason, "a public key is one line of base64");
  }
  std::array<unsigned char, kPublicKeyBytes> bytes;
  if (!DecodeBase64(line, bytes)) {
    return Refuse<PublicKey>(reason, "the public key is not base64 of 42 bytes");
  }
  if (Chars(bytes.data(), 2) != kEd25519) {
    return Refuse<PublicKey>(reason, "the public key is not an Ed25519 key");
  }
  PublicKey key;
  // Bytes 2 to 9 are the key id, 10 to 41 the key.
  key.key_id = LoadLittleEndian(&bytes[2]);
  std::copy(bytes.begin() + 2 + kKeyIdBytes, bytes.end(), key.key.begin());
  return key;
}

std::optional<Signature> ParseSignature(std::string_view text, std::string* reason) {
  InitSodium();
  std::vector<std::string_view> lines = Lines(text);
  // Blank lines at the end are already gone, but one at the start still counts and makes the file
  // five lines long.
  if (lines.size() != 4) {
    return Refuse<Signature>(
        reason, "a signature file has 4 lines, this one has " + std::to_string(lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Refuse<Signature>(reason, "the first line does not start with \"untrusted comment: \"");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Refuse<Signature>(reason, "the third line does not start with \"trusted comment: \"");
  }
  std::array<unsigned char, kSignatureBytes> bytes;
  if (!DecodeBase64(lines[1], bytes)) {
    return Refuse<Signature>(reason, "the signature is not base64 of 74 bytes");
  }
  Signature signature;
  const std::string_view algorithm = Chars(bytes.data(), 2);
  // The two tags differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm != kPrehashed && algorithm != kEd25519) {
    return Refuse<Signature>(reason, "unknown signature algorithm");
  }
  signature.prehashed = algorithm == kPrehashed;
  signature.key_id = LoadLittleEndian(&bytes[2]);
  std::copy(bytes.begin() + 2 + kKeyIdBytes, bytes.end(), signature.signature.begin());
  if (!DecodeBase64(lines[3], signature.global_signature)) {
    return Refuse<Signature>(reason, "the global signature is not base64 of 64 bytes");
  }
  // The comments are kept untrimmed after their prefixes: the trusted one is signed byte for byte,
  // and Verify would reject it if a blank were lost.
  signature.untrusted_comment = lines[0].substr(kUntrustedPrefix.size());
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return signature;
}

bool Verify(const PublicKey& key, const Signature& signature, MessagePieces message,
            std::string* reason) {
  InitSodium();
  // Compared first so that a file signed with a different key gets its own message, with both ids,
  // instead of a plain mismatch.
  if (signature.key_id != key.key_id) {
    return Fail(reason, "signed by another key (" + KeyIdText(signature.key_id) + ", expected " +
                            KeyIdText(key.key_id) + ")");
  }
  bool matches;
  if (signature.prehashed) {
    const auto hash = Blake2b512(message);
    matches = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data()) == 0;
  } else {
    // The legacy form signs the message itself, and libsodium wants that in one buffer, so the
    // pieces are copied together; this takes as much memory as the message is long.
    std::string joined;
    for (std::string_view piece : message) joined += piece;
    matches = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(joined.data()),
                                          joined.size(), key.key.data()) == 0;
  }
  if (!matches) return Fail(reason, "signature does not match the file");

  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this very signature. The comment is therefore proven only once this second
  // check has passed too.
  std::string signed_comment(Chars(signature.signature.data(), signature.signature.size()));
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Fail(reason, "trusted comment was changed");
  }
  return true;
}

// Fields are separated by tabs and split at their first colon, so a value may hold further colons.
// "timestamp:1700\tfile:a.txt\thashed" gives timestamp 1700 and file "a.txt"; "hashed" has no
// colon and is skipped. The first file field wins, as does the first timestamp that parses.
TrustedComment ParseTrustedComment(std::string_view text) {
  TrustedComment comment;
  while (true) {
    const size_t tab = text.find('\t');
    const std::string_view field = text.substr(0, tab);
    const size_t colon = field.find(':');
    if (colon != field.npos) {
      const std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
      if (name == "timestamp" && !comment.timestamp) {
        int64_t number;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The number must fill the whole value: "12x", an empty value or one beyond int64_t leaves
        // the timestamp unset, and a later field may still set it.
        if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
          comment.timestamp = number;
        }
      } else if (name == "file" && !comment.file) {
        comment.file = std::string(value);
      }
    }
    if (tab == text.npos) break;
    text.remove_prefix(tab + 1);
  }
  return comment;
}

// sodium_memzero is used because the compiler may drop an ordinary memset on an object about to
// die.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

// Checks the layout and tags, decrypts the key number if a password protects it, then accepts the
// key only after the checksum and the key pair have been checked. The password function is called
// only for an encrypted key.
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
  // Points into bytes and is not const, since decryption happens in place.
  unsigned char* key_number = &bytes[6 + kSaltBytes + 16];
  const bool encrypted = kdf == kScrypt;

  if (encrypted) {
    if (!password) throw SignatureError("The secret key is encrypted: a password is needed");
    std::string secret = password();
    std::array<unsigned char, kKeyNumberBytes> stream;
    // The high-level call turns the file's opslimit and memlimit into scrypt's N, r and p the
    // way minisign's key generation did.
    const int status = crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(),
                                                          secret.data(), secret.size(), salt,
                                                          opslimit, static_cast<size_t>(memlimit));
    // Wiped before the status is looked at, so the password is cleared on failure as well.
    sodium_memzero(secret.data(), secret.size());
    if (status != 0) {
      throw SignatureError("Could not derive a key from the password (not enough memory?)");
    }
    // XOR with the derived stream undoes the encryption. A wrong password raises no error here; it
    // just yields other bytes.
    for (size_t i = 0; i < kKeyNumberBytes; ++i) key_number[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }

  SecretKey key;
  key.key_id = LoadLittleEndian(key_number);
  std::copy_n(key_number + kKeyIdBytes, key.key.size(), key.key.begin());
  const unsigned char* stored_checksum = key_number + kKeyIdBytes + key.key.size();

  // The checksum covers the algorithm, key id and secret key: a wrong password shows here.
  unsigned char checksum[kChecksumBytes];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof checksum);
  // These are the first two bytes of the file, the signature algorithm tag, followed by the 72
  // bytes of key id and secret key.
  crypto_generichash_update(&state, bytes.data(), 2);
  crypto_generichash_update(&state, key_number, kKeyIdBytes + key.key.size());
  crypto_generichash_final(&state, checksum, sizeof checksum);
  const bool checksum_matches = sodium_memcmp(checksum, stored_checksum, sizeof checksum) == 0;
  // minisign -G -W leaves the checksum of an unencrypted key all zeros.
  const bool no_checksum = !encrypted && sodium_is_zero(stored_checksum, kChecksumBytes);
  // Must come after both checksum tests, because stored_checksum points into bytes; the key has
  // its own copy by now.
  sodium_memzero(bytes.data(), bytes.size());
  if (!checksum_matches && !no_checksum) {
    throw SignatureError(encrypted ? "Wrong password for the secret key"
                                   : "The secret key file is damaged (checksum mismatch)");
  }

  // The public half kept in the secret key must be the one its seed gives.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived;
  // libsodium's 64-byte secret key is the 32-byte seed followed by the public key. The call reads
  // only the seed and rebuilds all 64 bytes for the comparison.
  crypto_sign_seed_keypair(public_key.data(), derived.data(), key.key.data());
  const bool consistent = sodium_memcmp(derived.data(), key.key.data(), derived.size()) == 0;
  sodium_memzero(derived.data(), derived.size());
  if (!consistent) throw SignatureError("The secret key file is damaged");
  return key;
}

std::string PublicKeyLine(const SecretKey& key) {
  std::string bytes(kEd25519);
  bytes += LittleEndianBytes(key.key_id);
  // The public key is the second half of the secret key, so it is read from offset 32. The result
  // is the one-line form ParsePublicKey takes.
  bytes += Chars(key.key.data() + crypto_sign_SEEDBYTES, crypto_sign_PUBLICKEYBYTES);
  return EncodeBase64(bytes);
}

std::string SignToMinisig(const SecretKey& key, MessagePieces message,
                          std::string_view trusted_comment, std::string_view untrusted_comment) {
  InitSodium();
  // A line break in a comment would add a line to the file, and ParseSignature accepts exactly
  // four.
  if (!IsOneLine(trusted_comment) || !IsOneLine(untrusted_comment)) {
    throw SignatureError("A signature comment must be a single line");
  }
  const auto hash = Blake2b512(message);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash.data(), hash.size(), key.key.data());

  std::string signed_comment(Chars(signature, sizeof signature));
  // Same bytes in the same order as Verify puts together: signature first, then the comment
  // without its prefix.
  signed_comment += trusted_comment;
  unsigned char global_signature[crypto_sign_BYTES];
  crypto_sign_detached(global_signature, nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.key.data());

  // The tag says prehashed because the signature above is over the BLAKE2b hash, not the message.
  std::string signature_bytes(kPrehashed);
  signature_bytes += LittleEndianBytes(key.key_id);
  signature_bytes += Chars(signature, sizeof signature);
  std::string text;
  // The four lines in the order ParseSignature expects: untrusted comment, signature, trusted
  // comment, global signature.
  text.append(kUntrustedPrefix).append(untrusted_comment).append("\n");
  text.append(EncodeBase64(signature_bytes)).append("\n");
  text.append(kTrustedPrefix).append(trusted_comment).append("\n");
  text.append(EncodeBase64(Chars(global_signature, sizeof global_signature))).append("\n");
  return text;
}

}  // namespace zb
