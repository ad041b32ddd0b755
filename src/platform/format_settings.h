// Process-wide number and date format, and number parsing that depends on it only (never on
// the user's locale).
#pragma once

#include <cstdint>
#include <string>

namespace zb {

struct FormatSettings {
  char decimal_separator = '.';
  char thousand_separator = ',';
  std::string short_date_format = "YYYY-MM-DD";
  char date_separator = '-';
};

// The settings every parse below uses; set once at start-up.
FormatSettings& DefaultFormatSettings();

// Parses a decimal number. Throws ConvertError("\"<text>\" is an invalid float").
long double StrToFloat(const std::string& text);
[[nodiscard]] bool TryStrToFloat(const std::string& text, long double& value);

// Parses a whole number. Throws ConvertError("\"<text>\" is an invalid integer").
int StrToInt(const std::string& text);

// The moment seconds (unix time) for a message, as "2020-11-05 14:30:00 UTC" whatever the
// settings say; the bare number when it is no moment the C library can show.
std::string UtcTime(int64_t seconds);

}  // namespace zb
