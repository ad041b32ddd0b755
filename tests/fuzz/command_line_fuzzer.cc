// SplitCommandLine: quotes only group, so no word holds a double quote; without quotes the
// words are exactly the pieces between blanks and tabs, and none is empty.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/process.h"

namespace {

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + ' ') {
    if (c != ' ' && c != '\t') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string command_line(zb::test::AsText(data, size));
  const std::vector<std::string> words = zb::SplitCommandLine(command_line);
  for (const std::string& word : words) ZB_FUZZ_CHECK(word.find('"') == std::string::npos);
  if (command_line.find('"') == std::string::npos) {
    ZB_FUZZ_CHECK(words == SplitAtBlanks(command_line));
  }
  return 0;
}
