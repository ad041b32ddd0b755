// Where the running executable lives.
#pragma once

#include <string>

namespace zb {

// The real path of the running executable (symbolic links resolved).
std::string ExecutableFile();
// Its folder, with a trailing "/".
std::string ExecutableDir();
// Its file name without folder.
std::string ExecutableName();

// A file name without its extension (the text from its last "." on, unless it starts there).
std::string WithoutExtension(const std::string& name);

}  // namespace zb
