// SHA-256 digests, in the lower-case hex that the signed manifest lists.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace zb {

// SHA-256, fed in pieces.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // 64 lower-case hex digits. Ends the computation: call it once.
  std::string HexDigest();

 private:
  crypto_hash_sha256_state state_;
};

// Sha256 of data in one go.
std::string Sha256Hex(std::string_view data);

}  // namespace zb
