// Version numbers: decimal numbers compared numerically, and the installer's own version.
#pragma once

#include <string>

namespace zb {

// The version text for a four-part FileVersion: the first three parts left-padded with "0"
// to two digits, then "." and the fourth part. Throws IndexError for fewer than four parts.
std::string VersionStringFromFileVersion(const std::string& file_version);

// VersionStringFromFileVersion(ReadFileVersion()).
std::string GetVersionString();

// Parses a version text (throws ConvertError); a comparison with NaN is always false, so
// such a version never counts as newer.
long double ParseVersion(const std::string& text);

}  // namespace zb
