#include "update/update_files.h"

#include <algorithm>

namespace zb {
namespace {

// The version of a module without a key.
constexpr char kMissingVersion[] = "0";

}  // namespace

// Each round reads one item and stops when no ";" follows it, so "a;;b;" gives "a", "", "b" and
// "". The early return is needed because the loop would otherwise turn an empty value into one
// empty name.
std::vector<std::string> SplitModuleList(const std::string& moduls) {
  std::vector<std::string> names;
  if (moduls.empty()) return names;
  size_t i = 0;
  for (;;) {
    std::string name;
    if (i < moduls.size() && moduls[i] == '"') {
      // Leaves i just behind the closing quote, or at the end of the text when the quote is never
      // closed. The search for ";" starts from there, which is why a ";" inside the quotes does
      // not split: "a;x"y;b gives a;xy and b.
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
    size_t separator = moduls.find(';', i);
    name += moduls.substr(i, separator == std::string::npos ? std::string::npos : separator - i);
    names.push_back(std::move(name));
    if (separator == std::string::npos) break;
    i = separator + 1;
  }
  return names;
}

// Works on its own copy of the settings and only ever lowers the cap. With 1 GiB configured, a
// signature gets 64 KiB and the manifest 16 MiB; a configured cap of 1 KiB stays 1 KiB for both.
HttpSettings SettingsFor(HttpSettings http, std::string_view file_name) {
  if (file_name == kRemoteVersionFile || file_name.ends_with(kSignatureSuffix)) {
    http.max_body = std::min(http.max_body, kMostSmallFileBytes);
  } else if (file_name == kManifestFile) {
    http.max_body = std::min(http.max_body, kMostManifestBytes);
  }
  return http;
}

// A text that begins with a line break gives an empty string, not nullopt. Without any line break,
// find_first_of returns npos and substr takes the whole text.
std::optional<std::string> FirstLine(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text.substr(0, text.find_first_of("\r\n"));
}

std::vector<std::string> ReadModuleList(const TIniPropStorage& manifest) {
  // Raw: the list has quoting rules of its own, so quotes around the whole value are the
  // first and last name's, not the INI file's ("a;x";"b;y" lists "a;x" and "b;y").
  return SplitModuleList(manifest.ReadRawString(kModulesKey, ""));
}

std::string ReadModuleVersion(const TIniPropStorage& store, const std::string& module) {
  return store.ReadString(module, kMissingVersion);
}

std::vector<std::string> ReadModuleList(const IniFile& manifest) {
  return SplitModuleList(manifest.ReadString(kVersionSection, kModulesKey, ""));
}

std::string ReadModuleVersion(const IniFile& manifest, const std::string& module) {
  return manifest.ReadString(kVersionSection, module, kMissingVersion);
}

}  // namespace zb
