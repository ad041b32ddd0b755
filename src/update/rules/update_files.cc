/*
 * Reads module lists, versions, sizes and digests out of manifest text and decides which names,
 * versions and server answers are acceptable. Versions travel as text and become numbers only
 * where they are compared: NeedsInstalling weighs a listed version, whose parse may throw, against
 * a recorded one, whose parse falls back to 0. Functions that return a problem or a reason give
 * nullopt when there is nothing to object to. No state is kept between calls.
 */
#include "update/rules/update_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/text.h"
#include "update/rules/version.h"

namespace zb {
namespace {

// The version of a module without a key.
constexpr char kMissingVersion[] = "0";

// Empty text fails, so SignedContent treats a missing size like a malformed one.
bool AllOf(std::string_view text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

std::string QuotedName(std::string_view text) {
  std::string quoted = "\"";
  // The unsigned type matters: as signed characters, UTF-8 bytes from 0x80 up would be negative
  // and be escaped as control characters. A line feed becomes \x0A.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::optional<std::string> FirstLine(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Without a line break the whole text is taken. Text that begins with a line break gives an
  // empty line, not nullopt.
  return text.substr(0, text.find_first_of("\r\n"));
}

std::optional<std::string> OfferedInstallerVersion(const std::string& version_file) {
  std::optional<std::string> version = FirstLine(version_file);
  long double number;
  if (!version || !TryStrToFloat(*version, number)) return std::nullopt;
  return version;
}

bool IsNewerInstallerVersion(const std::string& offered, const std::string& local) {
  long double offered_number, local_number;
  // The numbers are compared only after both parses succeeded, since they are not initialized
  // before. Equal versions are not newer.
  return TryStrToFloat(offered, offered_number) && TryStrToFloat(local, local_number) &&
         local_number < offered_number;
}

std::vector<std::string> SplitModuleList(const std::string& moduls) {
  std::vector<std::string> names;
  if (moduls.empty()) return names;
  size_t i = 0;
  // Each pass reads one item starting at i. After a trailing ";" there is one more pass with i at
  // the end, so "a;" gives "a" and an empty item.
  for (;;) {
    std::string name;
    if (i < moduls.size() && moduls[i] == '"') {
      for (++i; i < moduls.size(); ++i) {
        if (moduls[i] != '"') {
          name += moduls[i];
        } else if (i + 1 < moduls.size() && moduls[i + 1] == '"') {
          name += '"';
          ++i;
        } else {
          ++i;  // the closing quote
          break;
        }
      }
    }
    // The search starts behind a closing quote, so a ";" inside quotes does not split: "a;x"y;b
    // gives a;xy and b. An unclosed quote has already taken everything to the end.
    size_t separator = moduls.find(';', i);
    name += moduls.substr(i, separator == std::string::npos ? std::string::npos : separator - i);
    names.push_back(std::move(name));
    if (separator == std::string::npos) break;
    i = separator + 1;
  }
  return names;
}

std::vector<std::string> ReadModuleList(const TIniPropStorage& manifest) {
  return SplitModuleList(manifest.ReadRawString(kModulesKey, ""));
}

std::vector<std::string> ReadModuleList(const IniFile& manifest) {
  return SplitModuleList(manifest.ReadRawString(kVersionSection, kModulesKey, ""));
}

std::string ReadModuleVersion(const TIniPropStorage& store, const std::string& module) {
  return store.ReadString(module, kMissingVersion);
}

std::string ReadModuleVersion(const IniFile& manifest, const std::string& module) {
  return manifest.ReadString(kVersionSection, module, kMissingVersion);
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes from 0x80 up pass, so names in UTF-8 are accepted.
  return std::none_of(name.begin(), name.end(),
                      [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

std::optional<std::string> RefusedModuleReason(const std::string& module) {
  if (!IsPlainFileName(module)) return "its name is not a plain file name";
  // Replaced, it would let a second run into the folder.
  if (module == kRunLockFile) return "its name is the installer's lock file";
  return std::nullopt;
}

std::optional<std::string> ServedNameProblem(const std::string& name) {
  static const struct {
    char c;
    const char* reason;
  } kSpecial[] = {
      {'?', "a \"?\" starts the query of a URL: servers look for the name before it"},
      {'#', "a \"#\" starts the fragment of a URL: servers and tools cut the name there"},
      {'%', "a \"%\" starts an escape in a URL: servers decode the name into another one"},
      {'\\', "a \"\\\" separates folders for some servers and tools"},
  };
  for (const auto& special : kSpecial) {
    // The order of the table decides which reason is given when a name has several.
    if (name.find(special.c) != std::string::npos) return special.reason;
  }
  if (!name.empty() && TrimBlanks(name).size() != name.size())
    return "a blank at its start or end is dropped by servers and tools";
  return std::nullopt;
}

bool IsUsableKey(const std::string& name) {
  return !name.empty() && TrimBlanks(name) == name && name.find('=') == std::string::npos &&
         name[0] != ';';
}

long double InstalledVersion(const std::string& recorded) {
  long double version;
  // An infinite recorded version could never be exceeded, and a NaN makes every comparison false;
  // either would keep the module from ever updating.
  if (!TryStrToFloat(recorded, version) || !std::isfinite(version)) return 0;
  return version;
}

bool NeedsInstalling(bool present, const std::string& listed, const std::string& installed) {
  if (!present) return true;
  const long double available = ParseVersion(listed);
  // Equal versions install nothing. The test against 0 matters when the recorded version is
  // negative, because a listed 0 would be greater than it.
  return available > InstalledVersion(installed) && available > 0;
}

std::optional<std::string> VersionNumberProblem(const std::string& text) {
  long double value;
  // ParseVersion reports bad text by throwing; here that becomes a reason the caller can show.
  try {
    value = ParseVersion(text);
  } catch (const ConvertError& error) {
    return error.what();
  }
  if (!std::isfinite(value)) return QuotedName(text) + " is not a finite number";
  return std::nullopt;
}

std::optional<std::string> ListedVersionProblem(const std::string& text) {
  if (auto problem = VersionNumberProblem(text)) return problem;
  // This second parse cannot throw, because VersionNumberProblem has just parsed the same text.
  if (!(ParseVersion(text) > 0)) return QuotedName(text) + " is not greater than 0";
  return std::nullopt;
}

std::optional<ExpectedContent> SignedContent(const IniFile& manifest, const std::string& name) {
  std::string size = manifest.ReadString(kSizeSection, name, "");
  std::string sha256 = manifest.ReadString(kSha256Section, name, "");
  // Nineteen digits are the most that always fit: 9999999999999999999 is below 2^64, while a
  // 20-digit number may not be and would make stoull throw.
  if (!AllOf(size, "0123456789") || size.size() > 19 || !IsSha256Hex(sha256)) return std::nullopt;
  return ExpectedContent{std::stoull(size), sha256};
}

// Writes the form that SignedContent reads back, but does not check the digest: one in upper-case
// hex would be refused on reading.
std::vector<IniFile::Value> SignedContentEntries(const std::string& name,
                                                 const ExpectedContent& content) {
  return {{kSha256Section, name, content.sha256},
          {kSizeSection, name, std::to_string(content.size)}};
}

// The digest is compared as text, so both sides must use lower-case hex.
bool HasContent(const ExpectedContent& expected, uint64_t size, const std::string& sha256) {
  return size == expected.size && sha256 == expected.sha256;
}

bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Redirects such as 301 and errors such as 404 do not count, nor does anything below 100.
bool IsSuccessStatus(int status) { return status >= 100 && status <= 299; }

}  // namespace zb
