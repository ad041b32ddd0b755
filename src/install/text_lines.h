// Lines of text as the editor, "install.sql" and the script runner hold them.
#pragma once

#include <string>
#include <vector>

namespace zb {

// The lines joined into one text, each ended by a line feed; no lines give an empty text.
std::string JoinLines(const std::vector<std::string>& lines);

// The text split at line feeds; a final line feed does not start another line, and an
// empty text has no lines.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace zb
