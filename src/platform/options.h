// Command-line option lookup.
#pragma once

#include <string>
#include <vector>

namespace zb {

// The value of the option named short_name or, only when no argument names short_name,
// long_name. args are the arguments after the program name. Forms: -name value,
// --name[=value]; the last argument naming the option counts; names are case-sensitive.
// Empty when the option is missing or has no value.
std::string FindOptionValue(const std::vector<std::string>& args, const std::string& short_name,
                            const std::string& long_name);

}  // namespace zb
