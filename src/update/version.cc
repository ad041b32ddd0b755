// Placeholder until the version rules land.
#include "update/version.h"

#include "platform/errors.h"
#include "platform/format_settings.h"

namespace zb {
std::string VersionStringFromFileVersion(const std::string&) { throw IndexError("List index (3) out of bounds"); }
std::string ReadFileVersion() { throw Error("No version resource"); }
// The argument is evaluated first, so ReadFileVersion's Error reaches the caller before
// VersionStringFromFileVersion is entered.
std::string GetVersionString() { return VersionStringFromFileVersion(ReadFileVersion()); }
// The text is read as one number, not as dotted parts, so "1.10" gives less than "1.9".
long double ParseVersion(const std::string& text) { return StrToFloat(text); }
}  // namespace zb
