// Helpers of the fuzz targets: scratch files for parsers that read files, and checks of the
// rules a parser's result must follow (a failed check aborts, which the fuzzer reports as
// a crash with the input that caused it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

#define ZB_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zb::test::FuzzCheckFailed(#condition, __FILE__, __LINE__))

namespace zb::test {

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to name in a folder of this process's own (removed at exit) and returns
// the file's path. The same name is replaced by the next input: removed first, because ext4
// flushes a file that is truncated and written again to the disk, at every input.
inline std::string WriteScratchFile(const std::string& name, std::string_view content) {
  static TempDir dir;
  std::string path = dir.Path(name);
  std::remove(path.c_str());
  WriteFile(path, std::string(content));
  return path;
}

}  // namespace zb::test
