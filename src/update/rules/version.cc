#include "update/rules/version.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/version_resource.h"

namespace zb {

std::string VersionStringFromFileVersion(const std::string& file_version) {
  std::vector<std::string> parts;
  if (!file_version.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = file_version.find('.', start);
      parts.push_back(file_version.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  if (parts.size() < 4) {
    throw IndexError("List index (" + std::to_string(parts.size()) + ") out of bounds");
  }
  std::string result;
  for (int i = 0; i < 3; ++i) {
    if (parts[i].size() < 2) result += std::string(2 - parts[i].size(), '0');
    result += parts[i];
  }
  return result + "." + parts[3];
}

std::string GetVersionString() { return VersionStringFromFileVersion(ReadFileVersion()); }

long double ParseVersion(const std::string& text) { return StrToFloat(text); }

}  // namespace zb
