// The version text of a FileVersion, against the rule written out plainly: the parts
// between dots; fewer than four is an IndexError; else the first three parts padded with
// "0" to two digits, ".", the fourth part.
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/rules/version.h"

namespace {

std::vector<std::string> Parts(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  parts.emplace_back();
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string PaddedToTwo(const std::string& part) {
  return part.size() >= 2 ? part : std::string(2 - part.size(), '0') + part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file_version(zb::test::AsText(data, size));
  const std::vector<std::string> parts = Parts(file_version);
  try {
    std::string version = zb::VersionStringFromFileVersion(file_version);
    ZB_FUZZ_CHECK(parts.size() >= 4);
    ZB_FUZZ_CHECK(version == PaddedToTwo(parts[0]) + PaddedToTwo(parts[1]) + PaddedToTwo(parts[2]) +
                                 "." + parts[3]);
  } catch (const zb::IndexError&) {
    ZB_FUZZ_CHECK(parts.size() < 4);
  }
  return 0;
}
