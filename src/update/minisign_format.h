// The byte and text forms of minisign's files, which verifying and signing share: the lines
// of a key or signature file, its base64, little-endian key ids and algorithm tags.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zb::minisign {

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
inline constexpr std::string_view kEd25519 = "Ed";    // signature algorithm; also "legacy"
inline constexpr std::string_view kPrehashed = "ED";  // Ed25519 over BLAKE2b-512 of the message
inline constexpr size_t kKeyIdBytes = 8;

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

uint64_t LoadLittleEndian(const unsigned char* bytes);
std::string LittleEndianBytes(uint64_t number);

inline std::string_view Chars(const unsigned char* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

// BLAKE2b-512 of the message: what a prehashed signature signs.
std::array<unsigned char, crypto_generichash_BYTES_MAX> Blake2b512(MessagePieces message);

}  // namespace zb::minisign
