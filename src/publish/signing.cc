/*
 * Turns the text of a minisign secret key file into a checked SecretKey and uses such a key to
 * write public key lines and signature files. ReadSecretKey decodes the layout, decrypts it when
 * needed, and hands out the key only after its checksum and its public half have been tested.
 * PublicKeyLine and SignToMinisig take that key and share its key id, which ties a signature to
 * the public key it belongs to. Buffers that held the password, the scrypt output or the decoded
 * file are zeroed along the way.
 */
#include "publish/signing.h"

#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace zb {
namespace {

using namespace minisign;

constexpr std::string_view kScrypt = "Sc";
// The length is given because a view made from the literal alone would stop at the first NUL and
// be empty.
constexpr std::string_view kNoKdf("\0\0", 2);  // an unencrypted secret key (minisign -W)
constexpr std::string_view kBlake2b = "B2";

bool IsOneLine(std::string_view text) { return text.find_first_of("\r\n") == text.npos; }

}  // namespace

// sodium_memzero is not optimized away, as a plain memset before the end of an object's life may
// be. Each copy of a key has its own array and wipes it here.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

SecretKey ReadSecretKey(std::string_view file_text, const std::function<std::string()>& password) {
  InitSodium();
  const std::vector<std::string_view> lines = Lines(TrimBlanks(file_text));
  SecretKeyLayout file;
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:") ||
      !DecodeLayout(lines[1], file)) {
    throw SignatureError("Not a minisign secret key file");
  }
  const std::string_view kdf = file.kdf_algorithm.Text();
  if (file.signature_algorithm.Text() != kEd25519 || file.checksum_algorithm.Text() != kBlake2b ||
      (kdf != kScrypt && kdf != kNoKdf)) {
    throw SignatureError("Unsupported algorithms in the secret key file");
  }
  const uint64_t opslimit = file.kdf_opslimit.Value();
  const uint64_t memlimit = file.kdf_memlimit.Value();
  // Kept apart from file, which is zeroed before the last error text still has to tell the two
  // cases apart.
  const bool encrypted = kdf == kScrypt;

  // Values equal to the limits pass. An unencrypted key skips this test, as its scrypt settings
  // are not used.
  if (encrypted && (opslimit > kMostScryptOperations || memlimit > kMostScryptMemory)) {
    throw SignatureError("The secret key file is damaged: it asks scrypt for more work than " +
                         std::string("minisign ever sets"));
  }
  // A reference, so decryption happens inside file, and wiping file later removes the decrypted
  // key as well.
  SecretKeyLayout::EncryptedPart& part = file.encrypted;
  if (encrypted) {
    if (!password) throw SignatureError("The secret key is encrypted: a password is needed");
    std::string secret = password();
    std::array<unsigned char, sizeof part> stream;
    // The high-level call turns the file's opslimit and memlimit into scrypt's N, r and p the
    // way minisign's key generation did.
    const int status = crypto_pwhash_scryptsalsa208sha256(
        stream.data(), stream.size(), secret.data(), secret.size(), file.kdf_salt.data(), opslimit,
        static_cast<size_t>(memlimit));
    // Wiped before status is looked at, so a failed derivation leaves no password behind either.
    sodium_memzero(secret.data(), secret.size());
    if (status != 0) {
      throw SignatureError("Could not derive a key from the password (not enough memory?)");
    }
    const std::span<unsigned char, sizeof part> part_bytes = BytesOf(part);
    // XOR with the same stream undoes the encryption: 0x5A ^ 0x3C = 0x66, and 0x66 ^ 0x3C = 0x5A.
    // A wrong password raises no error here; it only yields wrong bytes.
    for (size_t i = 0; i < stream.size(); ++i) part_bytes[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }

  SecretKey key;
  key.key_id = part.key_id.Value();
  key.key = part.secret_key;

  // The checksum covers the algorithm, key id and secret key: a wrong password shows here.
  std::array<unsigned char, crypto_generichash_BYTES> checksum;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum.size());
  // The pieces go in as the bytes stored in the file and in this order; another order would give
  // another checksum.
  crypto_generichash_update(&state, BytesOf(file.signature_algorithm).data(),
                            sizeof file.signature_algorithm);
  crypto_generichash_update(&state, BytesOf(part.key_id).data(), sizeof part.key_id);
  crypto_generichash_update(&state, part.secret_key.data(), part.secret_key.size());
  crypto_generichash_final(&state, checksum.data(), checksum.size());
  const bool checksum_matches =
      sodium_memcmp(checksum.data(), part.checksum.data(), checksum.size()) == 0;
  // minisign -G -W leaves the checksum of an unencrypted key all zeros.
  const bool no_checksum = !encrypted && sodium_is_zero(part.checksum.data(), part.checksum.size());
  // From here on part must not be read, since it refers into file. Both comparisons are done by
  // now, and the throws below leave nothing in it.
  sodium_memzero(&file, sizeof file);
  if (!checksum_matches && !no_checksum) {
    throw SignatureError(encrypted ? "Wrong password for the secret key"
                                   : "The secret key file is damaged (checksum mismatch)");
  }

  // The public half kept in the secret key must be the one its seed gives.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived;
  // Rebuilds the pair from the first 32 bytes of key.key, the seed. Ed25519 mixes the public half
  // into each signature, so a wrong one would give signatures that do not verify. For a key
  // without a checksum this is the only test of its content.
  crypto_sign_seed_keypair(public_key.data(), derived.data(), key.key.data());
  const bool consistent = sodium_memcmp(derived.data(), key.key.data(), derived.size()) == 0;
  sodium_memzero(derived.data(), derived.size());
  if (!consistent) throw SignatureError("The secret key file is damaged");
  return key;
}

std::string PublicKeyLine(const SecretKey& key) {
  PublicKeyLayout layout;
  layout.signature_algorithm = AlgorithmTag::Of(kEd25519);
  layout.key_id = LittleEndian64::Of(key.key_id);
  crypto_sign_ed25519_sk_to_pk(layout.public_key.data(), key.key.data());
  return EncodeLayout(layout);
}

// Makes two signatures: one over the message's hash, and one over that signature followed by the
// trusted comment. The second ties the comment to this signature; the untrusted comment is covered
// by neither.
std::string SignToMinisig(const SecretKey& key, MessagePieces message,
                          std::string_view trusted_comment, std::string_view untrusted_comment) {
  InitSodium();
  // Checked before anything is signed, because a line break in a comment would shift the lines
  // that a reader finds by position.
  if (!IsOneLine(trusted_comment) || !IsOneLine(untrusted_comment)) {
    throw SignatureError("A signature comment must be a single line");
  }
  const auto hash = Blake2b512(message);
  SignatureLayout signature;
  signature.signature_algorithm = AlgorithmTag::Of(kPrehashed);
  signature.key_id = LittleEndian64::Of(key.key_id);
  crypto_sign_detached(signature.signature.data(), nullptr, hash.data(), hash.size(),
                       key.key.data());

  // The raw signature bytes are signed, not their base64 text, and the comment goes in without its
  // prefix: a comment of 20 bytes makes 64 + 20 = 84 bytes.
  std::string signed_comment(Chars(signature.signature.data(), signature.signature.size()));
  signed_comment += trusted_comment;
  unsigned char global_signature[crypto_sign_BYTES];
  crypto_sign_detached(global_signature, nullptr,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), key.key.data());

  // Four lines in fixed order, each ended by a line feed: untrusted comment, signature layout,
  // trusted comment, second signature.
  std::string text;
  text.append(kUntrustedPrefix).append(untrusted_comment).append("\n");
  text.append(EncodeLayout(signature)).append("\n");
  text.append(kTrustedPrefix).append(trusted_comment).append("\n");
  text.append(EncodeBase64(Chars(global_signature, sizeof global_signature))).append("\n");
  return text;
}

}  // namespace zb
