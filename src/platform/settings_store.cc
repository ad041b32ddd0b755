#include "platform/settings_store.h"

#include "platform/ini_file.h"

namespace zb {

std::string TIniPropStorage::ReadString(const std::string& key,
                                        const std::string& default_value) const {
  return IniFile(ini_file_name_, new_file_mode_).ReadString(ini_section_, key, default_value);
}

std::string TIniPropStorage::ReadRawString(const std::string& key,
                                           const std::string& default_value) const {
  return IniFile(ini_file_name_, new_file_mode_).ReadRawString(ini_section_, key, default_value);
}

void TIniPropStorage::WriteString(const std::string& key, const std::string& value) {
  IniFile(ini_file_name_, new_file_mode_).WriteString(ini_section_, key, value);
}

}  // namespace zb
