// SHA-256 of downloads and of the files zembrant-publish signs, and the content (size and
// digest) of a file. OpenSSL's libcrypto picks
// the processor's SHA instructions where it has them, so hashing keeps pace with the disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "update/rules/update_files.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX; only sha256.cc sees OpenSSL

namespace zb {

// SHA-256, fed in pieces.
class Sha256 {
 public:
  Sha256();
  // Forgets what was fed, as if newly made.
  void Reset();
  void Update(std::string_view data);
  // 64 lower-case hex digits. Ends the computation: call it once (or Reset first).
  std::string HexDigest();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// Sha256 of data in one go.
std::string Sha256Hex(std::string_view data);

// The size and SHA-256 of a file, read in pieces. Throws FileError.
ExpectedContent ContentOfFile(const std::string& file_name);
// The same of the file open as fd, read from its offset on; file_name is for messages.
ExpectedContent ContentOfOpenFile(int fd, const std::string& file_name);

}  // namespace zb
