// Placeholder until the INI rules land.
#include "platform/ini_file.h"

namespace zb {

IniFile::IniFile(std::string file_name, mode_t new_file_mode)
    : file_name_(std::move(file_name)), new_file_mode_(new_file_mode) {}

std::string IniFile::ReadString(const std::string&, const std::string&,
                                const std::string& default_value) const {
  return default_value;
}

void IniFile::WriteString(const std::string&, const std::string&, const std::string&) {}

void IniFile::Save() const {}

}  // namespace zb
