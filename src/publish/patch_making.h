// Making the patches that take an installer from an earlier release's module to this one's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zb {

// The patch that makes new_bytes from old_bytes (zstd's patch-from mode: old_bytes as the
// reference, long-distance matching, a window covering both), when it is shorter than half
// of new_bytes; nullopt otherwise, or when the files are too large for one window.
std::optional<std::string> MakePatch(std::string_view old_bytes, std::string_view new_bytes);

}  // namespace zb
