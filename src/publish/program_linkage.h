// What a program file asks of the system that starts it: the shared libraries its dynamic
// section names, and whether it is the build that ships (scripts/build-portable). Read from
// the file itself, for 64-bit little-endian x86-64 programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zb {

struct ProgramLinkage {
  std::vector<std::string> needed;  // the libraries named in the dynamic section, in order
  bool portable = false;            // it carries the marker of the build that ships
};

// The linkage of the program in file. Throws Error, saying why, when the file is not a
// 64-bit little-endian x86-64 program whose sections can be read.
ProgramLinkage ReadProgramLinkage(const std::string& file);

// True for a library that every system the installer ships for has: the C library family
// (libc, libm, libdl, libpthread, librt, the loader) and the C libraries of GTK 2.
bool IsPortableLibrary(const std::string& soname);

}  // namespace zb
