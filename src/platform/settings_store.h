// A settings store bound to one INI file and one section. Every read looks at the file and
// every write rewrites it, so each write is on disk before the next step and each read sees
// what another program wrote in between. A file whose stamp shows no change since the last
// read is not parsed again (a run reads the same two files once or twice per module).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace zb {

class IniFile;

class TIniPropStorage {
 public:
  TIniPropStorage() = default;
  TIniPropStorage(std::string ini_file_name, std::string ini_section, mode_t new_file_mode = 0666)
      : ini_file_name_(std::move(ini_file_name)),
        ini_section_(std::move(ini_section)),
        new_file_mode_(new_file_mode) {}

  void SetIniFileName(std::string name) {
    ini_file_name_ = std::move(name);
    last_read_.reset();
  }
  void SetIniSection(std::string section) { ini_section_ = std::move(section); }
  const std::string& IniFileName() const { return ini_file_name_; }
  const std::string& IniSection() const { return ini_section_; }
  // The permission of a file that a write creates (subject to the file-creation mask).
  mode_t NewFileMode() const { return new_file_mode_; }

  std::string ReadString(const std::string& key, const std::string& default_value) const;
  // The value as written, quotes kept (see IniFile::ReadRawString).
  std::string ReadRawString(const std::string& key, const std::string& default_value) const;
  void WriteString(const std::string& key, const std::string& value);
  // WriteString for each key and value in turn, with a single rewrite of the file.
  void WriteStrings(const std::vector<std::pair<std::string, std::string>>& values);

 private:
  // The file as last read, and what it looked like then.
  struct LastRead {
    std::shared_ptr<const IniFile> ini;
    FileStamp stamp;
    timespec checked_at;  // when the content was last known to match stamp
    FileDescriptor file;  // the file read, kept open to compare its bytes again
  };
  // The file as it is now: the last read one when the file still is what it was.
  std::shared_ptr<const IniFile> Current() const;

  std::string ini_file_name_;
  std::string ini_section_;
  mode_t new_file_mode_ = 0666;
  mutable std::shared_ptr<LastRead> last_read_;
};

}  // namespace zb
