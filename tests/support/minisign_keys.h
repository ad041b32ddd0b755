// minisign key files for tests: base64 as minisign writes it, and a secret key encrypted
// with a password the way minisign -G encrypts, but cheaply.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zb::test {

// The public key line of a minisign .pub file (the line after its comment), as
// ZEMBRANT_PUBLIC_KEY takes it.
inline std::string PublicKeyLine(const std::string& pub_file) {
  std::ifstream in(pub_file);
  std::string line;
  std::getline(in, line);  // the comment
  std::getline(in, line);
  return line;
}

inline std::string FromBase64(const std::string& line) {
  std::string bytes(line.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(),
                        line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64 in test data: " + line);
  }
  bytes.resize(length);
  return bytes;
}

inline std::string ToBase64(const std::string& bytes) {
  std::string line(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  line.pop_back();
  return line;
}

// The text of a secret key file of minisign -G -W, encrypted with password as minisign -G
// encrypts, but at scrypt's "interactive" cost instead of minisign's (about 1 GiB and
// several seconds). minisign itself reads the result.
inline std::string EncryptAtLowCost(const std::string& file_text, const std::string& password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  const size_t line_end = file_text.find('\n');
  const std::string comment = file_text.substr(0, line_end);
  std::string key_line = file_text.substr(line_end + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  std::string bytes = FromBase64(key_line);
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  bytes.replace(2, 2, "Sc");
  unsigned char* salt = data + 6;
  randombytes_buf(salt, 32);
  const uint64_t opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
  const uint64_t memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
  for (int i = 0; i < 8; ++i) {
    data[38 + i] = static_cast<unsigned char>(opslimit >> 8 * i);
    data[46 + i] = static_cast<unsigned char>(memlimit >> 8 * i);
  }
  unsigned char* key_number = data + 54;  // key id, secret key, checksum
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, data, 2);
  crypto_generichash_update(&state, key_number, 8 + 64);
  crypto_generichash_final(&state, key_number + 8 + 64, 32);
  unsigned char stream[104];
  if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(),
                                         salt, opslimit, memlimit) != 0) {
    throw std::runtime_error("scrypt failed");
  }
  for (size_t i = 0; i < sizeof stream; ++i) key_number[i] ^= stream[i];
  return comment + "\n" + ToBase64(bytes) + "\n";
}

}  // namespace zb::test
