// Process-wide values of the installer, set when the main window is created.
#pragma once

#include <string>

namespace zb {

// The URL of the download folder, ending in "/download/linux/": on each download server (the
// mirrors), separated by blanks, in the order they are asked.
extern std::string DownloadBase;
// The folder of the running executable with a trailing "/"; also the working directory.
extern std::string ExeDir;

}  // namespace zb
