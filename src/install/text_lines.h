// Lines of text as the editor, "install.sql" and the script runner hold them.
#pragma once

#include <string>
#include <vector>

namespace zb {

// The lines joined into one text, each ended by a line feed; no lines give an empty text.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace zb
