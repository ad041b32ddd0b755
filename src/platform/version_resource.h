// The FileVersion stamped into an executable: an ELF section of its own (".zmb_version")
// holding "FileVersion=<text>" padded with NULs, so a built file can be restamped without
// rebuilding.
#pragma once

#include <string>

namespace zb {

// The FileVersion stamped into the executable file. Throws Error when the file carries
// none or cannot be read.
std::string ReadFileVersion(const std::string& executable);

// ReadFileVersion of the running executable's file.
std::string ReadFileVersion();

}  // namespace zb
