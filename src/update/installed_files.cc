#include "update/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/errors.h"
#include "platform/files.h"
#include "update/rules/update_files.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

std::string LookText(const InspectedFile& file) {
  return std::to_string(file.look.size) + " " + std::to_string(file.look.modified_ns) + " " +
         std::to_string(file.look.inode) + " " + file.sha256;
}

// The look a record line gives; nullopt for a line that is missing or damaged.
std::optional<FileLook> ParseLook(const std::string& text) {
  std::istringstream in(text);
  FileLook look;
  std::string sha256;
  if (!(in >> look.size >> look.modified_ns >> look.inode >> sha256)) return std::nullopt;
  return look;
}

}  // namespace

FileLook::FileLook(const struct stat& st)
    : size(static_cast<uint64_t>(st.st_size)),
      modified_ns(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec),
      inode(st.st_ino) {}

std::optional<InspectedFile> InspectFile(const std::string& file_name) {
  FileDescriptor fd(open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return InspectedFile{FileLook(st), ContentOfOpenFile(fd.Get(), file_name).sha256};
  } catch (const FileError&) {
    return std::nullopt;  // bytes that cannot be read are not the signed ones
  }
}

InstalledFiles::InstalledFiles() : file_(kInstalledFilesFile) {}

bool InstalledFiles::Unchanged(const std::string& module) const {
  const std::optional<FileLook> recorded =
      ParseLook(file_.ReadString(kInstalledFilesSection, module, ""));
  struct stat st;
  return recorded && stat(module.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         FileLook(st) == *recorded;
}

void InstalledFiles::Record(const std::vector<std::pair<std::string, InspectedFile>>& files) {
  if (files.empty()) return;
  std::vector<IniFile::Value> values;
  for (const auto& [module, file] : files)
    values.push_back({kInstalledFilesSection, module, LookText(file)});
  file_.WriteStrings(values);
}

}  // namespace zb
