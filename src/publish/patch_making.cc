#include "publish/patch_making.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <memory>
#include <new>

#include "platform/errors.h"
#include "update/rules/patch_names.h"

namespace zb {
namespace {

// Long-distance matching finds what is left of the old file; the level decides how hard the
// changed parts are squeezed, at the vendor's cost in time, which grows with the file: the
// strongest setting that makes a patch in reasonable time depends on its size. Up to
// kStrongestUpTo, zstd's optimal parser (level 19) with a search table of 2^kStrongChainLog
// entries (at most 256 MiB, less for smaller files): a rebuilt 19 MiB program's patch takes
// about 7 s and is 10 % smaller than at level 12; a 32 MiB data file would take half a
// minute. Above it, the optimal parser takes minutes (a 256 MiB module over 3 minutes) and
// makes no smaller patch of a file whose unchanged parts long-distance matching finds anyway,
// so level 12, which takes seconds.
constexpr uint64_t kStrongestUpTo = uint64_t{24} << 20;
constexpr int kStrongLevel = 19;
constexpr int kStrongChainLog = 26;
constexpr int kLargeFileLevel = 12;

void ThrowOnZstdError(size_t status) {
  if (ZSTD_isError(status))
    throw Error(std::string("A patch cannot be made: ") + ZSTD_getErrorName(status));
}

}  // namespace

std::optional<std::string> MakePatch(std::string_view old_bytes, std::string_view new_bytes) {
  const std::optional<int> window = PatchWindowLog(old_bytes.size(), new_bytes.size());
  if (!window || new_bytes.size() < 2) return std::nullopt;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  if (new_bytes.size() <= kStrongestUpTo) {
    ThrowOnZstdError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kStrongLevel));
    ThrowOnZstdError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_chainLog, kStrongChainLog));
  } else {
    ThrowOnZstdError(
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kLargeFileLevel));
  }
  ThrowOnZstdError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1));
  ThrowOnZstdError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, *window));
  // The installer checks the result's SHA-256; zstd's own checksum would add nothing.
  ThrowOnZstdError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0));
  ThrowOnZstdError(ZSTD_CCtx_refPrefix(context.get(), old_bytes.data(), old_bytes.size()));
  // Room for a patch shorter than half the new file only: a longer one is not kept.
  std::string patch((new_bytes.size() - 1) / 2, '\0');
  const size_t size =
      ZSTD_compress2(context.get(), patch.data(), patch.size(), new_bytes.data(), new_bytes.size());
  if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
  ThrowOnZstdError(size);
  patch.resize(size);
  return patch;
}

}  // namespace zb
