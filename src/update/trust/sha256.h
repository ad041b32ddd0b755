// SHA-256 of downloads and of the files zembrant-publish signs, and the content (size and
// digest) of a file. OpenSSL's libcrypto picks the processor's SHA instructions where it has
// them (about 2 GB/s, three times its plain code), so hashing keeps pace with the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"
#include "update/rules/update_files.h"

struct SHA256state_st;  // OpenSSL's SHA256_CTX; only sha256.cc sees OpenSSL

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
    void operator()(SHA256state_st* context) const;
  };
  std::unique_ptr<SHA256state_st, ContextFree> context_;
};

// A file that could not be read back: the errno of the read.
struct ReadFailure : Failure {
  int error = 0;
};

// SHA-256 of a file while it is being written (a large download), so that the writer never
// waits for hashing: the bytes written are read back from the page cache and hashed on a
// thread of the digest's own, behind the writer. The first kInlineBytes of a stream are
// hashed from memory on the writer's thread instead, since a small file is not worth a thread;
// so is everything of a stream without a file, or when no thread can be started. The file is
// the only buffer, so memory stays the same however far the hashing falls behind.
class FileSha256 {
 public:
  static constexpr uint64_t kInlineBytes = uint64_t{1} << 20;

  FileSha256() = default;
  ~FileSha256() { StopThread(); }
  FileSha256(const FileSha256&) = delete;
  FileSha256& operator=(const FileSha256&) = delete;

  // Hashes data, the next bytes of the stream, on the caller's thread (bytes held from
  // before, or a stream that has no file).
  void Update(std::string_view data);
  // The file open as fd holds the stream up to end now, the last bytes written being piece
  // (fd -1: none). The file keeps those bytes and fd stays open until HexDigest or Reset.
  void Written(int fd, uint64_t end, std::string_view piece);
  // Waits until everything written is hashed, then as Sha256::HexDigest; the thread ends.
  Result<std::string, ReadFailure> HexDigest();
  // Forgets what was given, as if newly made; the thread ends.
  void Reset();

 private:
  void Hash();  // the thread's work
  void StopThread();
  // Bytes written and not yet hashed; none after a failed read.
  uint64_t Unhashed() const { return read_error_ != 0 ? 0 : end_ - hashed_; }

  Sha256 sha_;  // fed by the thread while it runs, else by the caller
  std::mutex mutex_;
  std::condition_variable work_;       // bytes to hash, or the thread is to stop
  std::condition_variable caught_up_;  // the thread hashed everything written
  int fd_ = -1;
  uint64_t end_ = 0;     // of the stream given so far
  uint64_t hashed_ = 0;  // of the stream fed to sha_
  int read_error_ = 0;
  bool draining_ = false;  // the digest is asked for: every byte is to be hashed
  bool stopping_ = false;
  std::thread thread_;
};

// Sha256 of data in one go.
std::string Sha256Hex(std::string_view data);

// The size and SHA-256 of a file, read in pieces. Throws FileError.
ExpectedContent ContentOfFile(const std::string& file_name);
// The same of the file open as fd, read from its offset on; file_name is for messages.
ExpectedContent ContentOfOpenFile(int fd, const std::string& file_name);

}  // namespace zb
