// Number parsing by the program's own rules: the decimal separator comes from
// DefaultFormatSettings(), never from the C locale, so a user whose locale writes "1,5"
// still reads the version 1.5 as the server wrote it.
#include "platform/format_settings.h"

#include <locale.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

#include "platform/errors.h"
#include "platform/text.h"

namespace zb {
namespace {

// Texts this long or longer are no numbers.
constexpr size_t kMaxFloatTextLength = 255;
// Digits beyond these do not change the value.
constexpr size_t kMaxSignificantDigits = 28;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The "C" locale for strtold_l, so the global locale never decides what a number is.
locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The text in a message: a NUL byte would end the message there, so it is shown as "\0".
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '\0' ? std::string("\\0") : std::string(1, c);
  return quoted + "\"";
}

std::string InvalidFloat(const std::string& text) { return Quoted(text) + " is an invalid float"; }

// Blanks, control characters and DEL at the ends of a number text are ignored (TrimBlanks,
// the INI files' rule, keeps DEL).
std::string_view TrimNumberText(std::string_view text) {
  auto ignored = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
  while (!text.empty() && ignored(text.front())) text.remove_prefix(1);
  while (!text.empty() && ignored(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

FormatSettings& DefaultFormatSettings() {
  static FormatSettings settings;
  return settings;
}

bool TryStrToFloat(const std::string& text, long double& value) {
  const FormatSettings& format = DefaultFormatSettings();
  if (text.size() > kMaxFloatTextLength) return false;
  if (text.find(format.thousand_separator) != std::string::npos) return false;
  std::string_view rest = TrimNumberText(text);

  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (SameText(rest, "inf")) {
    value = negative ? -std::numeric_limits<long double>::infinity()
                     : std::numeric_limits<long double>::infinity();
    return true;
  }
  if (SameText(rest, "nan")) {
    value = std::numeric_limits<long double>::quiet_NaN();
    return true;
  }

  // Mantissa: digits, optionally a separator and more digits; at least one of the three.
  size_t i = 0;
  std::string digits;  // significant digits of integer and fraction part, leading zeros gone
  long long decimal_exponent = 0;  // value = 0.<digits> * 10^decimal_exponent
  bool any_mantissa = false;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    any_mantissa = true;
    if (digits.empty() && rest[i] == '0') continue;
    if (digits.size() < kMaxSignificantDigits) digits += rest[i];
    ++decimal_exponent;
  }
  if (i < rest.size() && rest[i] == format.decimal_separator) {
    any_mantissa = true;
    for (++i; i < rest.size() && IsDigit(rest[i]); ++i) {
      if (digits.empty() && rest[i] == '0') {
        --decimal_exponent;
        continue;
      }
      if (digits.size() < kMaxSignificantDigits) digits += rest[i];
    }
  }
  if (!any_mantissa) return false;

  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negative_exponent = rest[i] == '-';
      ++i;
    }
    if (i == rest.size() || !IsDigit(rest[i])) return false;
    long long exponent = 0;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      // Saturates far beyond any representable value; the result is then infinity or zero.
      if (exponent < 1000000) exponent = exponent * 10 + (rest[i] - '0');
    }
    decimal_exponent += negative_exponent ? -exponent : exponent;
  }
  if (i != rest.size()) return false;

  if (digits.empty()) {
    value = negative ? -0.0L : 0.0L;
    return true;
  }
  // Overflow gives infinity and underflow zero; neither is an error.
  std::string normalized =
      std::string(negative ? "-" : "") + "0." + digits + "e" + std::to_string(decimal_exponent);
  value = strtold_l(normalized.c_str(), nullptr, CLocale());
  return true;
}

long double StrToFloat(const std::string& text) {
  long double value;
  if (!TryStrToFloat(text, value)) throw ConvertError(InvalidFloat(text));
  return value;
}

int StrToInt(const std::string& text) {
  std::string_view rest = TrimNumberText(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  bool valid = !rest.empty();
  long long value = 0;
  for (char c : rest) {
    if (!IsDigit(c) || value > static_cast<long long>(INT_MAX) + 1) {
      valid = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (!valid || value < INT_MIN || value > INT_MAX) {
    throw ConvertError(Quoted(text) + " is an invalid integer");
  }
  return static_cast<int>(value);
}

std::string UtcTime(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (!gmtime_r(&time, &parts) ||
      !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts)) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace zb
