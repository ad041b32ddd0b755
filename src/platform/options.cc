#include "platform/options.h"

#include <optional>

namespace zb {
namespace {

// The value given by the last argument that names the option, or nullopt when none does.
std::optional<std::string> LookUp(const std::vector<std::string>& args, const std::string& name) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-" + name) {
      bool has_value = i + 1 < args.size() && !args[i + 1].starts_with('-');
      value = has_value ? args[i + 1] : std::string();
    } else if (arg == "--" + name) {
      value = std::string();
    } else if (arg.starts_with("--" + name + "=")) {
      value = arg.substr(name.size() + 3);
    }
  }
  return value;
}

}  // namespace

std::string FindOptionValue(const std::vector<std::string>& args, const std::string& short_name,
                            const std::string& long_name) {
  if (auto value = LookUp(args, short_name)) return *value;
  return LookUp(args, long_name).value_or(std::string());
}

}  // namespace zb
