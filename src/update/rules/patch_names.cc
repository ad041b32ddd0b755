/*
 * Names patch files, converts a module's list of patch bases to and from its manifest value, and
 * finds the zstd window a patch needs. ListedPatchBases reads back what PatchBasesValue writes.
 */
#include "update/rules/patch_names.h"

#define ZSTD_STATIC_LINKING_ONLY  // the window limits
#include <zstd.h>

#include <string_view>

#include "update/rules/update_files.h"

namespace zb {
namespace {

constexpr size_t kHexShown = 16;
constexpr char kBaseSeparator = ',';

}  // namespace

std::string PatchFileName(const std::string& module, const std::string& base_sha256) {
  return module + "." + base_sha256.substr(0, kHexShown) + ".zpatch";
}

std::vector<std::string> ListedPatchBases(const IniFile& manifest, const std::string& module) {
  const std::string value = manifest.ReadString(kPatchSection, module, "");
  std::vector<std::string> bases;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(kBaseSeparator, start);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(start, end - start);
    if (IsSha256Hex(item)) bases.push_back(std::move(item));
    // Steps past the separator; after the last item start is size + 1, which ends the loop.
    start = end + 1;
  }
  return bases;
}

std::string PatchBasesValue(const std::vector<std::string>& bases) {
  std::string value;
  for (const std::string& base : bases) {
    if (!value.empty()) value += kBaseSeparator;
    value += base;
  }
  return value;
}

std::optional<int> PatchWindowLog(uint64_t old_size, uint64_t new_size) {
  const uint64_t reach = old_size + new_size;
  // Finds the smallest power of two that covers both files: 3 MiB and 5 MiB give 23, one byte more
  // gives 24.
  int log = ZSTD_WINDOWLOG_MIN;
  while (log <= ZSTD_WINDOWLOG_MAX_64 && (uint64_t{1} << log) < reach) ++log;
  // The loop stops one past the 64-bit limit when nothing fits; ZSTD_WINDOWLOG_MAX is lower on
  // 32-bit builds.
  if (log > ZSTD_WINDOWLOG_MAX_64 || log > ZSTD_WINDOWLOG_MAX) return std::nullopt;
  return log;
}

}  // namespace zb
