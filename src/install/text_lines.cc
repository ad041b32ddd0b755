/*
 * Turns lines into one text and back; the round trip preserves the list as long as no line
 * contains a line feed.
 */
#include "install/text_lines.h"

namespace zb {

std::string JoinLines(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed, so "a\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

}  // namespace zb
