// The record of the files that runs with a key put in place or found to be the signed ones:
// per module, what its file looked like then (size, modification time, inode) and the
// SHA-256 its bytes had. A module whose file still looks the same is trusted without being
// read again; any other is hashed and compared with the signed manifest, so that a file
// damaged or replaced since is noticed whatever did it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini_file.h"

namespace zb {

// In the application folder, beside the signed manifest's state; one line per module:
// "<name>=<size> <mtime in ns> <inode> <sha256>".
inline constexpr char kInstalledFilesFile[] = "installed_files.ini";
inline constexpr char kInstalledFilesSection[] = "FILES";

// What a file looked like when it was recorded.
struct FileLook {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;
  explicit FileLook(const struct stat& st);
  FileLook() = default;
  bool operator==(const FileLook&) const = default;
};

// A file's look and digest, taken together: the look before the bytes were read, so that a
// change while they were read shows as a change at the next run.
struct InspectedFile {
  FileLook look;
  std::string sha256;
};

// The look and SHA-256 of a regular file; nullopt when it is missing, is no regular file
// (a FIFO is never opened for reading and waited on) or cannot be read.
std::optional<InspectedFile> InspectFile(const std::string& file_name);

class InstalledFiles {
 public:
  // Reads the record in the working directory (a missing one is empty). Throws FileError.
  InstalledFiles();

  // True when module's file looks as recorded: it has not been written since.
  [[nodiscard]] bool Unchanged(const std::string& module) const;
  // The look and SHA-256 of module's file: the recorded digest while the file looks as
  // recorded (it is not read), else what InspectFile finds.
  [[nodiscard]] std::optional<InspectedFile> Inspect(const std::string& module) const;
  // Records each module's file as it is. Throws FileError; the record then stays as it was.
  void Record(const std::vector<std::pair<std::string, InspectedFile>>& files);

 private:
  // What the record holds for module; nullopt for a line that is missing or damaged.
  std::optional<InspectedFile> Recorded(const std::string& module) const;

  IniFile file_;
};

}  // namespace zb
