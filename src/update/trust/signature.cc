/*
 * Reads minisign public keys and signatures from text and checks messages against them. A parsed
 * Signature goes to Verify, which picks the key by its id, checks the message and then checks the
 * trusted comment. ParseTrustedComment only splits text and proves nothing, so its result counts
 * only once Verify has accepted the signature. Malformed keys and signatures come back as failures
 * with a reason.
 */
#include "update/trust/signature.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace zb {

using namespace minisign;

std::string KeyIdText(uint64_t key_id) {
  char text[17];
  // Leading zeros are not printed, so an id of 0xAB reads "AB". The longest id has 16 digits,
  // which with the NUL fills text.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(key_id));
  return text;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  InitSodium();
  std::vector<std::string_view> lines = Lines(TrimBlanks(text));
  std::string_view line = lines.empty() ? std::string_view() : lines.back();
  const bool pub_file = lines.size() == 2 && lines[0].starts_with("untrusted comment:");
  // Empty text has no lines and fails here, so the empty view in line is never decoded. With two
  // lines, the first must be the comment and the last is the key.
  if (lines.size() != 1 && !pub_file) {
    return Failed("a public key is one line of base64");
  }
  PublicKeyLayout layout;
  if (!DecodeLayout(line, layout)) {
    return Failed("the public key is not base64 of 42 bytes");
  }
  if (layout.signature_algorithm.Text() != kEd25519) {
    return Failed("the public key is not an Ed25519 key");
  }
  PublicKey key;
  key.key_id = layout.key_id.Value();
  key.key = layout.public_key;
  return key;
}

Result<TrustedKeys> ParsePublicKeys(std::string_view text) {
  constexpr std::string_view kSeparators = ", \t\r\n";
  std::vector<std::string_view> entries;
  // Each pass skips a run of separators and takes the text up to the next one. "K1, K2," gives two
  // entries: the comma and blank count as one break, and the trailing comma adds nothing.
  for (std::string_view rest = text;;) {
    const size_t start = rest.find_first_not_of(kSeparators);
    if (start == rest.npos) break;
    rest.remove_prefix(start);
    entries.push_back(rest.substr(0, rest.find_first_of(kSeparators)));
    rest.remove_prefix(entries.back().size());
  }
  // One key, or a .pub file's text (whose comment line has blanks of its own), is read and
  // refused as a single key always was.
  if (entries.size() <= 1 || TrimBlanks(text).starts_with("untrusted comment:")) {
    Result<PublicKey> key = ParsePublicKey(text);
    if (!key) return key.failure();
    return TrustedKeys{*key};
  }
  TrustedKeys keys;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string entry = "entry " + std::to_string(i + 1) + " of " +
                              std::to_string(entries.size());
    Result<PublicKey> key = ParsePublicKey(entries[i]);
    // One bad entry fails the whole list; entries are counted from 1 in the message.
    if (!key) return Failed(entry + ": " + key.reason());
    // KeyWithId returns the first match, so a second key with the same id could never be chosen.
    // Only the ids are compared, so different keys that share an id are refused as well.
    if (KeyWithId(keys, key->key_id))
      return Failed(entry + " repeats the key " + KeyIdText(key->key_id));
    keys.push_back(*key);
  }
  return keys;
}

// The pointer refers into keys and is valid only as long as they are; null means that no key has
// this id.
const PublicKey* KeyWithId(std::span<const PublicKey> keys, uint64_t key_id) {
  for (const PublicKey& key : keys) {
    if (key.key_id == key_id) return &key;
  }
  return nullptr;
}

Result<Signature> ParseSignature(std::string_view text) {
  InitSodium();
  std::vector<std::string_view> lines = Lines(text);
  // Lines has already dropped blank lines at the end, so extra newlines there do not count.
  if (lines.size() != 4) {
    return Failed("a signature file has 4 lines, this one has " + std::to_string(lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Failed("the first line does not start with \"untrusted comment: \"");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Failed("the third line does not start with \"trusted comment: \"");
  }
  SignatureLayout layout;
  if (!DecodeLayout(lines[1], layout)) {
    return Failed("the signature is not base64 of 74 bytes");
  }
  Signature signature;
  const std::string_view algorithm = layout.signature_algorithm.Text();
  if (algorithm != kPrehashed && algorithm != kEd25519) {
    return Failed("unknown signature algorithm");
  }
  // The two tags differ only in the case of the second letter. This flag decides whether Verify
  // checks the signature against the message's hash or the message itself.
  signature.prehashed = algorithm == kPrehashed;
  signature.key_id = layout.key_id.Value();
  signature.signature = layout.signature;
  if (!DecodeBase64(lines[3], signature.global_signature)) {
    return Failed("the global signature is not base64 of 64 bytes");
  }
  signature.untrusted_comment = lines[0].substr(kUntrustedPrefix.size());
  // Kept untrimmed, since the global signature covers these bytes and a dropped blank would make
  // Verify fail.
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return signature;
}

Done Verify(std::span<const PublicKey> keys, const Signature& signature, MessagePieces message) {
  InitSodium();
  // The id only selects a key and proves nothing; the signature checks below decide.
  const PublicKey* found = KeyWithId(keys, signature.key_id);
  if (!found) {
    std::string expected = keys.size() == 1 ? "" : "one of ";
    for (size_t i = 0; i < keys.size(); ++i)
      expected += (i ? ", " : "") + KeyIdText(keys[i].key_id);
    return Failed("signed by another key (" + KeyIdText(signature.key_id) + ", expected " +
                  expected + ")");
  }
  const PublicKey& key = *found;
  bool matches;
  if (signature.prehashed) {
    const auto hash = Blake2b512(message);
    matches = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data()) == 0;
  } else {
    // crypto_sign_verify_detached needs one contiguous buffer, so this form holds a second copy of
    // the whole message in memory, unlike the prehashed one.
    std::string joined;
    for (std::string_view piece : message) joined += piece;
    matches = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(joined.data()),
                                          joined.size(), key.key.data()) == 0;
  }
  if (!matches) return Failed("signature does not match the file");

  // The global signature is made over the 64 signature bytes followed by the comment. This ties
  // the comment to this signature: one moved over from another file signed with the same key fails
  // here.
  std::string signed_comment(Chars(signature.signature.data(), signature.signature.size()));
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Failed("trusted comment was changed");
  }
  return {};
}

TrustedComment ParseTrustedComment(std::string_view text) {
  TrustedComment comment;
  while (true) {
    const size_t tab = text.find('\t');
    const std::string_view field = text.substr(0, tab);
    const size_t colon = field.find(':');
    if (colon != field.npos) {
      // Splits at the first colon only, so "file:a:b" names the file "a:b".
      const std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
      // The first usable value wins: "timestamp:5" before "timestamp:9" gives 5, but "timestamp:x"
      // before "timestamp:9" gives 9, as the unreadable one leaves the field unset.
      if (name == "timestamp" && !comment.timestamp) {
        int64_t number;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars stops at the first character that is no digit, so comparing end refuses
        // "12x"; a number too large for int64_t sets error.
        if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
          comment.timestamp = number;
        }
      } else if (name == "file" && !comment.file) {
        comment.file = std::string(value);
      }
    }
    // Checked after the field is handled, so the last field, which has no tab behind it, is read
    // too.
    if (tab == text.npos) break;
    text.remove_prefix(tab + 1);
  }
  return comment;
}

}  // namespace zb
