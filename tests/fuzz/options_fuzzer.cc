// The command-line option lookup on the input split at NULs into arguments, for the names
// the installer asks for. A value found is always an argument that follows one naming the
// option ("-x value") or the text after "--x=" of an argument.
#include <string>
#include <vector>

#include "platform/options.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool GivenAsValue(const std::vector<std::string>& args, const std::string& name,
                  const std::string& value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--" + name + "=" + value) return true;
    if (i > 0 && args[i - 1] == "-" + name && args[i] == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (char c : zb::test::AsText(data, size)) {
      if (c == '\0') {
        args.emplace_back();
      } else {
        args.back() += c;
      }
    }
  }
  std::string value = zb::FindOptionValue(args, "x", "exit");
  ZB_FUZZ_CHECK(value.empty() || GivenAsValue(args, "x", value) ||
                GivenAsValue(args, "exit", value));
  return 0;
}
