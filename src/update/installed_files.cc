/*
 * Remembers, per module, the size, modification time, inode and SHA-256 of its file as one line of
 * text, and answers from that line while stat still gives the same three values. LookText writes
 * the line and Recorded parses it back in the same order, so the two must change together. When
 * the look differs, Inspect falls back on reading and hashing the file.
 */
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

// The look of a regular file; nullopt when it is missing or no regular file.
std::optional<FileLook> LookOf(const std::string& file_name) {
  struct stat st;
  if (stat(file_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileLook(st);
}

}  // namespace

FileLook::FileLook(const struct stat& st)
    : size(static_cast<uint64_t>(st.st_size)),
      modified_ns(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec),
      inode(st.st_ino) {}

std::optional<InspectedFile> InspectFile(const std::string& file_name) {
  // O_NONBLOCK keeps open from waiting for a writer when the name is a FIFO. The look and the
  // digest both come from this one descriptor, so a rename in between cannot mix two files.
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
  const std::optional<InspectedFile> recorded = Recorded(module);
  // A missing file gives nullopt, which equals no recorded look, so it counts as changed.
  return recorded && LookOf(module) == recorded->look;
}

std::optional<InspectedFile> InstalledFiles::Inspect(const std::string& module) const {
  if (std::optional<InspectedFile> recorded = Recorded(module);
      recorded && LookOf(module) == recorded->look)
    return recorded;
  return InspectFile(module);
}

std::optional<InspectedFile> InstalledFiles::Recorded(const std::string& module) const {
  std::istringstream in(file_.ReadString(kInstalledFilesSection, module, ""));
  InspectedFile recorded;
  FileLook& look = recorded.look;
  // Fewer than four fields, as in the empty default, count as no record.
  if (!(in >> look.size >> look.modified_ns >> look.inode >> recorded.sha256)) return std::nullopt;
  return recorded;
}

void InstalledFiles::Record(const std::vector<std::pair<std::string, InspectedFile>>& files) {
  if (files.empty()) return;
  std::vector<IniFile::Value> values;
  for (const auto& [module, file] : files)
    values.push_back({kInstalledFilesSection, module, LookText(file)});
  file_.WriteStrings(values);
}

}  // namespace zb
