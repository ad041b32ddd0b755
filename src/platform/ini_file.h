// INI text files: reading and whole-file rewriting with the program's own text rules.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zb {

class IniFile {
 public:
  // Reads file_name; a missing file reads as empty. new_file_mode is the permission of a
  // file that a write creates (subject to the file-creation mask).
  explicit IniFile(std::string file_name, mode_t new_file_mode = 0666);

  // The value of key in section (names compared without regard to ASCII case, first match
  // counts), or default_value when the key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

  // Changes key in place, or appends it to its section, or appends a new section; then
  // rewrites the whole file (temporary file + rename, permission bits kept). Throws
  // FileError when the file cannot be written; the old file then stays as it was.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

 private:
  struct Line;
  std::string file_name_;
  mode_t new_file_mode_;
  bool had_bom_ = false;
  std::vector<std::string> lines_;  // the file's lines as read (trimmed)
  void Save() const;
};

}  // namespace zb
