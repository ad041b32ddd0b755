#include "update/patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "update/rules/patch_names.h"
#include "update/rules/update_files.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

// How much of the result is written between two hand-backs of mapped pages: the most memory
// the mappings hold at once.
constexpr size_t kReleaseEvery = size_t{16} << 20;
// Small enough that no slice holds a whole patch: zstd would then make the whole result in
// one call.
constexpr size_t kSlice = 64;
constexpr size_t kReadBlock = size_t{1} << 20;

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
  Sha256 sha;
  size_t released = 0;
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
      const size_t written = out.pos;
      remaining = ZSTD_decompressStream(context.get(), &out, &in);
      if (ZSTD_isError(remaining))
        return Failed(std::string("the patch is damaged (") + ZSTD_getErrorName(remaining) + ")");
      fed += in.pos;
      sha.Update(std::string_view(result.Data() + written, out.pos - written));
      if (out.pos - released >= kReleaseEvery) {
        result.Release(out.pos);
        reference.Release(reference.Size());
        released = out.pos;
      }
    }
  }
  if (remaining != 0) return Failed("the patch ends early");
  if (!HasContent(expected, out.pos, sha.HexDigest()))
    return Failed("the patched file is not the one the signed manifest lists");
  return {};
}

}  // namespace zb
