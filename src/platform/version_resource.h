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

// Stamps file_version (four numbers separated by ".") into executable in place of its
// FileVersion, through a temporary copy renamed over it (permission bits kept). Throws
// Error for a text of another form or too long for the section, or a file without a stamp;
// FileError when it cannot be written. The file is then left as it was.
void WriteFileVersion(const std::string& executable, const std::string& file_version);

}  // namespace zb
