/*
 * Converts between minisign's text and its raw bytes, and hashes messages, on top of libsodium.
 * Bad base64 is reported by a false return, while a libsodium that cannot start is thrown as an
 * Error.
 */
#include "update/trust/minisign_format.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace zb::minisign {

void InitSodium() {
  // The static runs sodium_init once, even with several threads calling. It returns 1 when already
  // initialised, hence the test for 0 or more; a failure is remembered, so later calls throw too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("libsodium could not be initialised");
}

// The views point into text, which must outlive them. Blank lines before the last filled one are
// kept, so "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  while (!lines.empty() && TrimBlanks(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool DecodeBase64(std::string_view line, std::span<unsigned char> out) {
  line = TrimBlanks(line);
  size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium does not itself fail on trailing characters; comparing end
  // refuses them, and comparing length refuses input that is too short.
  return sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         end == line.data() + line.size() && length == out.size();
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

uint64_t LittleEndian64::Value() const {
  uint64_t number = 0;
  // Starts at the most significant byte: bytes 1, 2 and six zeros give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) number = number << 8 | bytes[i];
  return number;
}

LittleEndian64 LittleEndian64::Of(uint64_t number) {
  LittleEndian64 stored;
  for (unsigned char& byte : stored.bytes) {
    byte = static_cast<unsigned char>(number & 0xff);
    number >>= 8;
  }
  return stored;
}

std::array<unsigned char, crypto_generichash_BYTES_MAX> Blake2b512(MessagePieces message) {
  crypto_generichash_state state;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  // Feeding the pieces in order gives the same hash as the joined message, without copying it
  // together.
  for (std::string_view piece : message) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  }
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace zb::minisign
