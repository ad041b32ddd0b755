// A settings store bound to one INI file and one section. Every read and every write opens
// the file and closes it again, so each write is on disk before the next step.
#pragma once

#include <sys/types.h>

#include <string>

namespace zb {

class TIniPropStorage {
 public:
  TIniPropStorage() = default;
  TIniPropStorage(std::string ini_file_name, std::string ini_section, mode_t new_file_mode = 0666)
      : ini_file_name_(std::move(ini_file_name)),
        ini_section_(std::move(ini_section)),
        new_file_mode_(new_file_mode) {}

  void SetIniFileName(std::string name) { ini_file_name_ = std::move(name); }
  void SetIniSection(std::string section) { ini_section_ = std::move(section); }
  const std::string& IniFileName() const { return ini_file_name_; }
  const std::string& IniSection() const { return ini_section_; }

  std::string ReadString(const std::string& key, const std::string& default_value) const;
  // The value as written, quotes kept (see IniFile::ReadRawString).
  std::string ReadRawString(const std::string& key, const std::string& default_value) const;
  void WriteString(const std::string& key, const std::string& value);

 private:
  std::string ini_file_name_;
  std::string ini_section_;
  mode_t new_file_mode_ = 0666;
};

}  // namespace zb
