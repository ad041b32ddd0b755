// Patches as the download folder names and lists them: a module's new bytes made from the bytes an
// installer already has, with zstd's patch-from mode (the old file is the reference the new one is
// compressed against). The vendor makes them once (zembrant-publish sign --previous); the signed
// manifest lists, per module, the SHA-256 of every old file a patch exists for, and the patch's own
// size and digest like any other file's, so an installer uses one only with bytes it can check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini_file.h"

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

}  // namespace zb
