#include "update/trust/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  Reset();
}

void Sha256::Reset() {
  // Fails only without memory: SHA-256 is always there.
  if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(context_.get(), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.HexDigest();
}

ExpectedContent ContentOfFile(const std::string& file_name) {
  FileDescriptor fd = OpenToRead(file_name);
  if (!fd.IsOpen()) throw FileError(FileProblem("Unable to open file", file_name, errno));
  return ContentOfOpenFile(fd.Get(), file_name);
}

ExpectedContent ContentOfOpenFile(int fd, const std::string& file_name) {
  Sha256 digest;
  ExpectedContent content;
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read file", file_name, errno));
    if (n == 0) break;
    digest.Update({buffer.data(), static_cast<size_t>(n)});
    content.size += n;
  }
  content.sha256 = digest.HexDigest();
  return content;
}

}  // namespace zb
