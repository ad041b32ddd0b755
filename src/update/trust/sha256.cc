#include "update/trust/sha256.h"

// SHA256_Init and its kin rather than EVP: they pick the same processor instructions, and a
// program linked with libcrypto statically then carries only SHA-256, not the tables of
// every EVP algorithm, whose relocations every start (even --version) would pay. OpenSSL 3
// marks them deprecated in favour of EVP; they remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {

void Sha256::ContextFree::operator()(SHA256state_st* context) const { delete context; }

Sha256::Sha256() : context_(new SHA256state_st) { Reset(); }

void Sha256::Reset() { SHA256_Init(context_.get()); }

void Sha256::Update(std::string_view data) {
  SHA256_Update(context_.get(), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const unsigned int size = SHA256_DIGEST_LENGTH;
  SHA256_Final(digest, context_.get());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

namespace {
// The thread reads back this much at a time (a piece that stays in the processor's cache
// while it is hashed), and is woken when this much waits rather than after every write: a
// wake-up costs the writer more than the hashing of a small piece.
constexpr size_t kReadBackSize = size_t{256} << 10;
constexpr uint64_t kWakeBytes = uint64_t{1} << 20;
}  // namespace

void FileSha256::Update(std::string_view data) {
  sha_.Update(data);
  end_ = hashed_ += data.size();
}

void FileSha256::Written(int fd, uint64_t end, std::string_view piece) {
  if (!thread_.joinable() && fd >= 0 && end > kInlineBytes) {
    fd_ = fd;
    try {
      thread_ = std::thread(&FileSha256::Hash, this);
      pthread_setname_np(thread_.native_handle(), "zb-sha256");
    } catch (const std::system_error&) {
      // No thread to be had: the writer hashes, only more slowly.
    }
  }
  if (!thread_.joinable()) return Update(piece);
  std::lock_guard lock(mutex_);
  end_ = end;
  if (Unhashed() >= kWakeBytes) work_.notify_one();
}

void FileSha256::Hash() {
  std::string buffer(kReadBackSize, '\0');
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] {
      return stopping_ || Unhashed() >= kWakeBytes || (draining_ && Unhashed() > 0);
    });
    if (stopping_) return;
    while (Unhashed() > 0 && !stopping_) {
      const uint64_t at = hashed_;
      const size_t size = std::min<uint64_t>(Unhashed(), buffer.size());
      lock.unlock();
      ssize_t n;
      do {
        n = pread(fd_, buffer.data(), size, at);
      } while (n < 0 && errno == EINTR);
      const int error = n < 0 ? errno : EIO;
      if (n > 0) sha_.Update({buffer.data(), static_cast<size_t>(n)});
      lock.lock();
      if (n <= 0) {
        read_error_ = error;
        break;
      }
      hashed_ += n;
    }
    caught_up_.notify_one();
  }
}

void FileSha256::StopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
  stopping_ = draining_ = false;
}

Result<std::string, ReadFailure> FileSha256::HexDigest() {
  if (thread_.joinable()) {
    std::unique_lock lock(mutex_);
    draining_ = true;
    work_.notify_one();
    caught_up_.wait(lock, [this] { return Unhashed() == 0; });
  }
  StopThread();
  if (read_error_ != 0) return ReadFailure{{std::strerror(read_error_)}, read_error_};
  return sha_.HexDigest();
}

void FileSha256::Reset() {
  StopThread();
  fd_ = -1;
  end_ = hashed_ = 0;
  read_error_ = 0;
  sha_.Reset();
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
