/*
 * Looks the variable up again on each call and keeps no copy between calls.
 */
#include "platform/settings.h"

#include <cstdlib>

namespace zb {

std::string ReadSetting(const char* name, const std::string& build_default) {
  const char* value = std::getenv(name);
  return value && *value ? value : build_default;
}

}  // namespace zb
