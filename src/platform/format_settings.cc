// Placeholder until the number rules land.
#include "platform/format_settings.h"

#include <cstdlib>

#include "platform/errors.h"

namespace zb {

FormatSettings& DefaultFormatSettings() {
  static FormatSettings settings;
  return settings;
}

bool TryStrToFloat(const std::string& text, long double& value) {
  char* end = nullptr;
  value = std::strtold(text.c_str(), &end);
  return !text.empty() && end && *end == 0;
}

long double StrToFloat(const std::string& text) {
  long double value;
  if (!TryStrToFloat(text, value)) throw ConvertError("\"" + text + "\" is an invalid float");
  return value;
}

int StrToInt(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end) throw ConvertError("\"" + text + "\" is an invalid integer");
  return static_cast<int>(value);
}

}  // namespace zb
