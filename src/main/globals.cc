#include "main/globals.h"

namespace zb {

std::string DownloadBase;
std::string ExeDir;

}  // namespace zb
