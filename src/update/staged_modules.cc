#include "update/staged_modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

constexpr std::string_view kStagedSuffix = ".zb-staged";
constexpr std::string_view kStagedNoteSuffix = ".zb-staged-of";

// The staged file of module opened for reading, when it is a regular file of that size;
// never through a link, and a FIFO is not waited on.
FileDescriptor OpenStagedFile(const std::string& module, uint64_t size) {
  FileDescriptor fd(
      open(StagedFileOf(module).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    fd.Reset();
  return fd;
}

bool Names(const StagedNote& note, const ExpectedContent& expected) {
  return note.content.size == expected.size && note.content.sha256 == expected.sha256;
}

// Whether the open file's bytes are expected; bytes that cannot be read are not.
bool Holds(const FileDescriptor& fd, const std::string& file_name,
           const ExpectedContent& expected) {
  if (!fd.IsOpen()) return false;
  try {
    const ExpectedContent held = ContentOfOpenFile(fd.Get(), file_name);
    return HasContent(expected, held.size, held.sha256);
  } catch (const FileError&) {
    return false;
  }
}

}  // namespace

std::string StagedFileOf(const std::string& module) { return module + std::string(kStagedSuffix); }
std::string StagedNoteOf(const std::string& module) {
  return module + std::string(kStagedNoteSuffix);
}

std::optional<StagedNote> ReadStagedNote(const std::string& module) {
  std::string text;
  try {
    FileDescriptor fd(
        open(StagedNoteOf(module).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ReadRest(fd.Get(), StagedNoteOf(module), text);
  } catch (const FileError&) {
    return std::nullopt;
  }
  std::istringstream lines(text);
  StagedNote note;
  std::string size;
  if (!std::getline(lines, note.content.sha256) || !std::getline(lines, size) ||
      !std::getline(lines, note.version) || note.content.sha256.size() != 64)
    return std::nullopt;
  const auto [end, error] =
      std::from_chars(size.data(), size.data() + size.size(), note.content.size);
  if (error != std::errc() || end != size.data() + size.size()) return std::nullopt;
  return note;
}

Done StageModule(const std::string& module, const std::string& temporary, const StagedNote& note) {
  if (note.version.find('\n') != std::string::npos) return Failed("its version has a line break");
  try {
    ReplaceFileContent(StagedNoteOf(module), note.content.sha256 + "\n" +
                                                 std::to_string(note.content.size) + "\n" +
                                                 note.version + "\n");
  } catch (const FileError& error) {
    return Failed(error.what());
  }
  if (rename(temporary.c_str(), StagedFileOf(module).c_str()) != 0 ||
      !SyncFolderOf(StagedFileOf(module))) {
    const std::string reason = std::strerror(errno);
    RemoveStagedFile(module);
    return Failed(reason);
  }
  return {};
}

bool IsStagedAs(const std::string& module, const ExpectedContent& expected) {
  const std::optional<StagedNote> note = ReadStagedNote(module);
  return note && Names(*note, expected) && OpenStagedFile(module, expected.size).IsOpen();
}

bool TakeStagedFile(const std::string& module, const ExpectedContent& expected,
                    uint64_t max_bytes) {
  const std::optional<StagedNote> note = ReadStagedNote(module);
  struct stat st;
  if (!note && lstat(StagedFileOf(module).c_str(), &st) != 0) return false;  // none staged
  if (note && Names(*note, expected) && expected.size <= max_bytes &&
      Holds(OpenStagedFile(module, expected.size), StagedFileOf(module), expected))
    return true;
  RemoveStagedFile(module);
  return false;
}

void RemoveStagedFile(const std::string& module) {
  unlink(StagedFileOf(module).c_str());
  unlink(StagedNoteOf(module).c_str());
}

void RemoveStagedFiles(
    const std::function<bool(const std::string& file, const std::string& module)>& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    for (std::string_view suffix : {kStagedSuffix, kStagedNoteSuffix}) {
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      if (!keep(std::string(name), std::string(name.substr(0, name.size() - suffix.size()))))
        unlinkat(dirfd(dir.get()), entry->d_name, 0);  // one left is tried by the next run
    }
  }
}

}  // namespace zb
