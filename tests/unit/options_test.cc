#include "platform/options.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

struct OptionCase {
  std::vector<std::string> args;
  std::string expected;
};

TEST(FindOptionValue, FollowsTheLookupRules) {
  const OptionCase cases[] = {
      {{}, ""},
      {{"-x", "1"}, "1"},
      {{"-x", "0"}, "0"},
      {{"-x", "yes"}, "yes"},
      {{"-x"}, ""},
      {{"-x", "-1"}, ""},  // a value may not begin with a dash
      {{"--x=1"}, "1"},
      {{"--exit=1"}, "1"},
      {{"-exit", "1"}, "1"},
      {{"--exit", "1"}, ""},  // the two-dash form takes its value only after "="
      {{"--x"}, ""},
      {{"-x=1"}, ""},     // does not name the option
      {{"-x1"}, ""},      // does not name the option
      {{"-X", "1"}, ""},  // names are case-sensitive
      {{"--EXIT=1"}, ""},
      {{"-x", "1", "-x", "2"}, "2"},  // the last one counts
      {{"-x", "1", "--x=3"}, "3"},
      {{"-exit", "2", "-x", "1"}, "1"},  // "x" is searched before "exit"
      {{"-x", "-exit", "1"}, ""},        // "x" is named, so "exit" is never looked at
      {{"--exit=1", "-x"}, ""},
      {{"foo", "-x", "1", "bar"}, "1"},
      {{"--x=a=b"}, "a=b"},
      {{"--x="}, ""},
  };
  for (const OptionCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(FindOptionValue(c.args, "x", "exit"), c.expected) << "arguments: " << joined;
  }
}

}  // namespace
}  // namespace zb
