// Patches: a module's new bytes made from the bytes an installer already has, with zstd's
// patch-from mode (the old file is the reference the new one is compressed against). The
// vendor makes them once (zembrant-publish sign --previous); the signed manifest lists, per
// module, the SHA-256 of every old file a patch exists for, and the patch's own size and
// digest like any other file's, so an installer uses one only with bytes it can check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"
#include "update/download.h"

namespace zb {

// Manifest section: key = module name, value = the SHA-256 of each old file of that module
// a patch exists for, separated by ",". Installers that know no patches never read it.
inline constexpr char kPatchSection[] = "PATCH";

// The patch that turns the old bytes of module whose SHA-256 is base_sha256 into its new
// ones: "<module>.<first 16 hex digits of base_sha256>.zpatch", beside the module.
std::string PatchFileName(const std::string& module, const std::string& base_sha256);

// The bases the manifest lists for module (each 64 lower-case hex digits; other items are
// skipped).
std::vector<std::string> ListedPatchBases(const IniFile& manifest, const std::string& module);
// The [PATCH] value listing bases.
std::string PatchBasesValue(const std::vector<std::string>& bases);

// The window (log2 of bytes) a patch from old_size bytes to new_size bytes needs, so that
// every byte of the old file stays reachable while the new one is written; nullopt when no
// zstd window is that large (files of more than about 2 GiB together).
std::optional<int> PatchWindowLog(uint64_t old_size, uint64_t new_size);

// A file mapped into memory, unmapped with its owner. An empty one maps to no bytes.
class FileMapping {
 public:
  // The whole file open as fd, read-only. Throws FileError naming file_name.
  FileMapping(int fd, const std::string& file_name);
  // Its first size bytes, for writing (shared with the file, which must be that large).
  // Throws FileError naming file_name.
  FileMapping(int fd, uint64_t size, const std::string& file_name);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  char* Data() const { return static_cast<char*>(data_); }
  size_t Size() const { return size_; }
  std::string_view Bytes() const { return {Data(), size_}; }
  // Hands the pages of [0, end) back to the system: they come back from the file when read
  // again, so a file much larger than the memory can be worked through.
  void Release(size_t end) const;

 private:
  void Map(int fd, uint64_t size, bool writable, const std::string& file_name);

  void* data_ = nullptr;
  size_t size_ = 0;
};

// Applies the patch open as patch_fd (read from its start) to the reference file open as
// reference_fd, writing the result into out_fd (an empty file open for reading and
// writing). True only when the result has exactly expected's size and SHA-256; otherwise
// false with *failure saying why, and out_fd's content is to be thrown away. The memory it
// takes does not grow with the files: both the reference and the result are mapped, and
// pages already used are handed back as it goes. Throws FileError when a file cannot be
// read or written.
[[nodiscard]] bool ApplyPatch(int reference_fd, int patch_fd, int out_fd,
                              const ExpectedContent& expected, std::string* failure);

}  // namespace zb
