// Settings of a program: each has a build-time default that an environment variable of the
// same name overrides at run time.
#pragma once

#include <string>

namespace zb {

// The environment variable name when it is set to a non-empty text, else build_default. An
// empty variable counts as unset, so "NAME=" never turns off what the build configured.
std::string ReadSetting(const char* name, const std::string& build_default);

}  // namespace zb
