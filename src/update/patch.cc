#include "update/patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "update/rules/patch_names.h"
#include "update/rules/update_files.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

// How much of the result is written between two hand-backs of mapped pages, each also
// starting the written part's way to the disk, so that the flush before the result is
// installed waits only for the last of it.
constexpr size_t kReleaseEvery = size_t{8} << 20;
// How far hashing may trail behind the result's end: with kReleaseEvery, the most of the
// result's mapping that is held at once.
constexpr size_t kMostUnhashed = size_t{16} << 20;
// Small enough that no slice holds a whole patch: zstd would then make the whole result in
// one call.
constexpr size_t kSlice = 64;
constexpr size_t kReadBlock = size_t{1} << 20;
constexpr size_t kZerosBlock = size_t{1} << 20;

// Hashes the bytes of a result on a thread of its own, behind the decompression that makes
// them, so that making and hashing take the time of the slower of the two, not of both.
class TrailingHash {
 public:
  explicit TrailingHash(const char* data) : data_(data), thread_([this] { Run(); }) {}
  ~TrailingHash() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;

  // The first end bytes are made; waits while more than kMostUnhashed of them are unhashed.
  // Returns how many of the first bytes are hashed (their pages are needed no more).
  size_t Made(size_t end) {
    std::unique_lock lock(mutex_);
    made_ = end;
    changed_.notify_all();
    changed_.wait(lock, [&] { return made_ - hashed_ <= kMostUnhashed; });
    return hashed_;
  }
  // The SHA-256 of everything made, once it is hashed.
  std::string HexDigest() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return digest_.has_value(); });
    return *digest_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (hashed_ == made_) {
        if (ended_) {
          digest_ = sha_.HexDigest();
          changed_.notify_all();
          return;
        }
        changed_.wait(lock);
        continue;
      }
      const size_t from = hashed_, to = made_;
      lock.unlock();
      sha_.Update(std::string_view(data_ + from, to - from));
      lock.lock();
      hashed_ = to;
      changed_.notify_all();
    }
  }

  const char* const data_;
  Sha256 sha_;  // used by the thread alone
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t made_ = 0, hashed_ = 0;
  bool ended_ = false;    // nothing more is made
  bool stopped_ = false;  // the result is given up, or its digest taken
  std::optional<std::string> digest_;
  std::thread thread_;  // last: it starts once the rest is there
};

// Zeros written over [from, to) of the result's file: pages made by a write come much cheaper
// than those a mapping faults in from reserved blocks, which the system must first read as
// zeros. Throws FileError.
void WriteZeros(int fd, uint64_t from, uint64_t to) {
  static const std::string kZeros(kZerosBlock, '\0');
  while (from < to) {
    const ssize_t n = pwrite(fd, kZeros.data(), std::min<uint64_t>(kZeros.size(), to - from),
                             static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw FileError(FileProblem("Unable to write", "the patched file", n < 0 ? errno : EIO));
    from += static_cast<uint64_t>(n);
  }
}

}  // namespace

Done ApplyPatch(int reference_fd, int patch_fd, int out_fd, const ExpectedContent& expected) {
  const FileMapping reference(reference_fd, "the file patched");
  const std::optional<int> window = PatchWindowLog(reference.Size(), expected.size);
  if (!window || expected.size == 0) return Failed("no patch can make a file of that size");
  // Reserved first, so that writing through the mapping never meets a full disk (which
  // would kill the process instead of failing a write).
  if (const int error = posix_fallocate(out_fd, 0, static_cast<off_t>(expected.size)))
    throw FileError(FileProblem("Unable to write", "the patched file", error));
  const FileMapping result(out_fd, expected.size, "the patched file");

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  // The result goes straight into its mapping (no window buffer of the file's size), and
  // the window may cover both files, since the frame's window is what the signed patch says.
  for (size_t status : {ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, *window),
                        ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1),
                        ZSTD_DCtx_refPrefix(context.get(), reference.Data(), reference.Size())}) {
    if (ZSTD_isError(status))
      return Failed(std::string("the patch cannot be applied (") + ZSTD_getErrorName(status) + ")");
  }

  ZSTD_outBuffer out{result.Data(), result.Size(), 0};
  TrailingHash hash(result.Data());
  size_t released = 0;
  size_t zeroed = 0;     // the result's first bytes, written as zeros before decompression
  size_t remaining = 1;  // what decompression still expects; 0 at the end of the frame
  std::string block(kReadBlock, '\0');
  for (off_t offset = 0;;) {
    const ssize_t n = pread(patch_fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(FileProblem("Unable to read", "the patch", errno));
    if (n == 0) break;
    offset += n;
    // Fed in slices, since a few bytes of patch can stand for megabytes of result: between
    // two slices the pages used so far are handed back.
    for (size_t fed = 0; fed < static_cast<size_t>(n);) {
      if (remaining == 0) return Failed("the patch has bytes after its end");
      ZSTD_inBuffer in{block.data() + fed, std::min(kSlice, static_cast<size_t>(n) - fed), 0};
      if (zeroed < result.Size() && zeroed < out.pos + kReleaseEvery) {
        // Never over bytes made already, should a slice have made more than the lead.
        const size_t from = std::max(zeroed, static_cast<size_t>(out.pos));
        const size_t to = std::min(result.Size(), from + kReleaseEvery);
        WriteZeros(out_fd, from, to);
        zeroed = to;
      }
      remaining = ZSTD_decompressStream(context.get(), &out, &in);
      if (ZSTD_isError(remaining))
        return Failed(std::string("the patch is damaged (") + ZSTD_getErrorName(remaining) + ")");
      fed += in.pos;
      if (out.pos - released >= kReleaseEvery) {
        sync_file_range(out_fd, static_cast<off_t>(released),
                        static_cast<off_t>(out.pos - released), SYNC_FILE_RANGE_WRITE);
        released = out.pos;
        result.Release(hash.Made(out.pos));
        reference.Release(reference.Size());
      }
    }
  }
  if (remaining != 0) return Failed("the patch ends early");
  hash.Made(out.pos);
  if (!HasContent(expected, out.pos, hash.HexDigest()))
    return Failed("the patched file is not the one the signed manifest lists");
  return {};
}

}  // namespace zb
