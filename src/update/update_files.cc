// Placeholder until the manifest rules land.
#include "update/update_files.h"

namespace zb {
std::vector<std::string> SplitModuleList(const std::string&) { return {}; }
}  // namespace zb
