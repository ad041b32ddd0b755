// Process-wide values of the installer.
#pragma once

#include <string>

namespace zb {

// The URL of the download folder, ending in "/download/linux/".
extern std::string DownloadBase;
// The folder of the running executable with a trailing "/"; also the working directory.
extern std::string ExeDir;

// Scheme, host and port of the download server: ZEMBRANT_SERVER, else the build's default.
std::string DownloadServer();

// The value of the exit option ("x", else "exit"); "" when missing.
std::string ExitOption();
// The exit option "1": no window, no question, the program ends after the run.
bool SilentMode();

}  // namespace zb
