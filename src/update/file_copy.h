// Copying one local file onto another.
#pragma once

#include <string>

namespace zb {

// Reads the whole source into memory, then creates or truncates destination and writes it
// (an existing destination keeps its permission bits). False on any failure; never throws.
[[nodiscard]] bool CopyFileThroughMemory(const std::string& source, const std::string& destination);

}  // namespace zb
