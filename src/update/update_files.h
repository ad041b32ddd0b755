// The manifest and the installed-versions file.
#pragma once

#include <string>
#include <vector>

namespace zb {

inline constexpr char kManifestFile[] = "version_zmb.ini";
inline constexpr char kInstalledVersionsFile[] = "uupdate.ini";
inline constexpr char kRemoteVersionFile[] = "version_zmb.html";
inline constexpr char kVersionSection[] = "VERSION";
inline constexpr char kModulesKey[] = "moduls";

// Splits the "moduls" value strictly at ";" (no trimming; empty items kept; an empty value
// gives no items). An item that begins with a double quote runs to the next double quote
// that is not doubled and may contain ";".
std::vector<std::string> SplitModuleList(const std::string& moduls);

}  // namespace zb
