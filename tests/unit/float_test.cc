// Decimal numbers as version texts are parsed: the program's own rules, never the locale's.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.h"
#include "platform/format_settings.h"

namespace zb {
namespace {

constexpr long double kInf = std::numeric_limits<long double>::infinity();

struct ValidCase {
  std::string text;
  long double value;
};

TEST(StrToFloatTest, AcceptsNumbersByTheProgramsRules) {
  // Trimming takes control characters such as \x01 and \x7f as well as blanks. Exponents out of
  // range are not errors: 1e99999 gives infinity and 1e-99999 gives 0. The "\x7f" literal stands
  // apart from "2.5" because a hex escape would swallow the digit 2.
  const ValidCase cases[] = {
      {"0", 0},
      {"0.0", 0},
      {"201031.0", 201031},
      {"201031.5", 201031.5L},
      {"010203.45", 10203.45L},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2.5L},
      {" 1.5 ", 1.5L},
      {"\t\r\n1.5\x01", 1.5L},
      {"\x7f"
       "2.5\x7f",
       2.5L},
      {"+7", 7},
      {"-7.25", -7.25L},
      {".", 0},
      {".5", 0.5L},
      {"5.", 5},
      {"-.5e1", -5},
      {"inf", kInf},
      {"INF", kInf},
      {"-Inf", -kInf},
      {"1e99999", kInf},
      {"-1e99999", -kInf},
      {"1e-99999", 0},
      {"0.000000000000000000000000000000001", 1e-33L},
      {"123456789012345678901234567890", 123456789012345678901234567890.0L},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    // No case expects -1, so a call that returns true without setting value is noticed.
    long double value = -1;
    ASSERT_TRUE(TryStrToFloat(c.text, value));
    // Infinity minus infinity is NaN and a tolerance relative to 0 is 0, so these values are
    // compared exactly.
    if (std::isinf(c.value) || c.value == 0) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_NEAR(value, c.value, std::fabs(c.value) * 1e-18L);
    }
    EXPECT_EQ(StrToFloat(c.text), value);
  }
}

TEST(StrToFloatTest, NanInAnyCase) {
  // NaN equals nothing, itself included, so these texts cannot go into the table above.
  for (const char* text : {"nan", "NaN", "NAN", " nAn "}) {
    SCOPED_TRACE(text);
    long double value = 0;
    ASSERT_TRUE(TryStrToFloat(text, value));
    EXPECT_TRUE(std::isnan(value));
  }
}

TEST(StrToFloatTest, RejectsEverythingElseWithTheUntrimmedTextInTheMessage) {
  const std::string cases[] = {
      "",      " ",    "201031,5", "1,000.5", ",", "1.2.3",    "1 5", "1.5a",
      "abc",   "e5",   "1e",       "1e+",     "+", "-",        "--1", "0x10",
      "infin", "nan1", "1.5 x",    "1_000",   "١", "Infinity",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("text: \"" + text + "\"");
    long double value = 0;
    EXPECT_FALSE(TryStrToFloat(text, value));
    try {
      StrToFloat(text);
      // Reached when StrToFloat returns; the failure is not fatal, so the remaining texts are
      // still tried.
      ADD_FAILURE() << "no exception";
    } catch (const ConvertError& error) {
      // The message quotes the text as given: for a single blank it is "\" \" is an invalid
      // float".
      EXPECT_EQ(error.what(), "\"" + text + "\" is an invalid float");
    }
  }
}

// A NUL byte would cut the message short; it is shown as \0 and the rest follows.
TEST(StrToFloatTest, ANulByteIsShownInTheMessage) {
  try {
    // The explicit length 3 keeps the NUL and the x; without it the string would end at "1", a
    // valid number.
    StrToFloat(std::string("1\0x", 3));
    ADD_FAILURE() << "no exception";
  } catch (const ConvertError& error) {
    EXPECT_STREQ(error.what(), "\"1\\0x\" is an invalid float");
  }
}

TEST(StrToFloatTest, TextsOf256CharactersOrMoreAreInvalid) {
  long double value = 0;
  EXPECT_TRUE(TryStrToFloat(std::string(254, '0') + "1", value));  // 255 characters
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(TryStrToFloat(std::string(255, '0') + "1", value));
  // The length counts before trimming: 255 blanks and a digit are 256 characters, though only "1"
  // would remain.
  EXPECT_FALSE(TryStrToFloat(std::string(255, ' ') + "1", value));
}

TEST(StrToFloatTest, CommaLocaleChangesNothing) {
  // Copied into a string, because a later setlocale call may overwrite the text it returned.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup makes this locale";
  long double value = 0;
  bool point = TryStrToFloat("201031.5", value);
  long double comma_value = 0;
  bool comma = TryStrToFloat("201031,5", comma_value);
  // The locale belongs to the whole process, so it is put back before the results are checked.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_TRUE(point);
  EXPECT_EQ(value, 201031.5L);
  EXPECT_FALSE(comma);
}

TEST(StrToIntTest, DecimalIntegersOnly) {
  EXPECT_EQ(StrToInt("3306"), 3306);
  EXPECT_EQ(StrToInt(" -12 "), -12);
  EXPECT_EQ(StrToInt("+0"), 0);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would not be
  // an int literal.
  EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
  // Includes the first value past either end of the 32-bit range, and one of 20 digits that
  // overflows 64 bits too.
  for (const std::string text : {"", " ", "12a", "1.0", "0x10", "2147483648", "-2147483649",
                                 "99999999999999999999", "1 2", "+", "-"}) {
    SCOPED_TRACE("text: \"" + text + "\"");
    try {
      StrToInt(text);
      ADD_FAILURE() << "no exception";
    } catch (const ConvertError& error) {
      EXPECT_EQ(error.what(), "\"" + text + "\" is an invalid integer");
    }
  }
}

}  // namespace
}  // namespace zb
