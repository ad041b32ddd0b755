// Placeholder until the HTTP client lands.
#include "update/download.h"

namespace zb {
HttpResponse HttpGet(const std::string&, const HttpSettings&) { return {}; }
bool DownloadFile(const std::string&, const std::string&, const HttpSettings&) { return false; }
bool CopyFileThroughMemory(const std::string&, const std::string&) { return false; }
}  // namespace zb
