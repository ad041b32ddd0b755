// Decimal number parsing, with "." and with "," as the decimal separator. StrToFloat and
// TryStrToFloat must agree; a number of few digits must read as the C library reads it (the
// digits are then all significant, so both round the same decimal value); a whole number
// must read the same as a float.
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/format_settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Digits beyond these may be dropped by the parser.
constexpr size_t kExactDigits = 28;
// Longer texts are no numbers.
constexpr size_t kMaxFloatTextLength = 255;

bool SameValue(long double a, long double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The C library's reading of an accepted text, when it has at least one and at most
// kExactDigits digits before the exponent; false otherwise.
bool ReadLikeC(std::string_view text, char decimal_separator, long double& value) {
  // Blanks, control characters and DEL around a number are ignored.
  auto ignored = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
  while (!text.empty() && ignored(text.front())) text.remove_prefix(1);
  while (!text.empty() && ignored(text.back())) text.remove_suffix(1);
  std::string c_text(text);
  size_t mantissa_end = c_text.find_first_of("eE");
  size_t digits = 0;
  for (size_t i = 0; i < std::min(mantissa_end, c_text.size()); ++i) {
    if (c_text[i] >= '0' && c_text[i] <= '9') ++digits;
    if (c_text[i] == decimal_separator) c_text[i] = '.';
  }
  if (digits == 0 || digits > kExactDigits) return false;
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end;
  value = strtold_l(c_text.c_str(), &end, c_locale);
  ZB_FUZZ_CHECK(*end == '\0');
  return true;
}

void CheckFloat(const std::string& text) {
  long double value = 0;
  bool valid = zb::TryStrToFloat(text, value);
  try {
    long double parsed = zb::StrToFloat(text);
    ZB_FUZZ_CHECK(valid && SameValue(parsed, value));
  } catch (const zb::ConvertError&) {
    ZB_FUZZ_CHECK(!valid);
  }
  long double c_value;
  if (valid && ReadLikeC(text, zb::DefaultFormatSettings().decimal_separator, c_value)) {
    ZB_FUZZ_CHECK(SameValue(value, c_value));
  }
}

void CheckInt(const std::string& text) {
  try {
    int value = zb::StrToInt(text);
    long double as_float;
    if (text.size() <= kMaxFloatTextLength) {
      ZB_FUZZ_CHECK(zb::TryStrToFloat(text, as_float) && as_float == value);
    }
  } catch (const zb::ConvertError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zb::test::AsText(data, size));
  zb::FormatSettings& format = zb::DefaultFormatSettings();
  for (char separator : {'.', ','}) {
    format.decimal_separator = separator;
    format.thousand_separator = separator == '.' ? ',' : '.';
    CheckFloat(text);
    CheckInt(text);
  }
  format = zb::FormatSettings();
  return 0;
}
