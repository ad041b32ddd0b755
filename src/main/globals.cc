#include "main/globals.h"

#include <cstdlib>

#include "platform/application.h"

namespace zb {

std::string DownloadBase;
std::string ExeDir;

std::string DownloadServer() {
  const char* server = std::getenv("ZEMBRANT_SERVER");
  std::string value = server && *server ? server : ZEMBRANT_SERVER;
  while (value.ends_with('/')) value.pop_back();
  return value;
}

std::string ExitOption() { return Application.GetOptionValue("x", "exit"); }

bool SilentMode() { return ExitOption() == "1"; }

}  // namespace zb
