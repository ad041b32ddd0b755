#include "platform/settings_store.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "platform/ini_file.h"

namespace zb {
namespace {

timespec RealTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

std::shared_ptr<const IniFile> TIniPropStorage::Current() const {
  const timespec now = RealTimeNow();
  if (last_read_) {
    std::optional<FileStamp> stamp = StampOf(ini_file_name_);
    if (stamp && *stamp == last_read_->stamp) {
      // A stamp that settled before the last look proves the file unchanged. A younger one
      // may hide a change within the same clock tick, so then the bytes are compared, through
      // the descriptor of the last read (the same file, as the stamp shows): no file is
      // opened, which keeps a run's calls the same however fast it goes.
      if (IsSettledStamp(*stamp, last_read_->checked_at) ||
          FileHolds(last_read_->file.Get(), last_read_->ini->Content())) {
        last_read_->checked_at = now;
        return last_read_->ini;
      }
    }
  }
  last_read_.reset();
  FileDescriptor file = OpenToRead(ini_file_name_);
  std::string content;
  struct stat st;
  if (!file.IsOpen() || fstat(file.Get(), &st) != 0) {
    // A missing file reads as empty; there is nothing worth keeping.
    if (file.IsOpen()) ReadRest(file.Get(), ini_file_name_, content);
    return std::make_shared<const IniFile>(ini_file_name_, std::move(content), new_file_mode_);
  }
  ReadRest(file.Get(), ini_file_name_, content);
  auto ini = std::make_shared<const IniFile>(ini_file_name_, std::move(content), new_file_mode_);
  last_read_ = std::make_shared<LastRead>(LastRead{ini, FileStamp(st), now, std::move(file)});
  return ini;
}

std::string TIniPropStorage::ReadString(const std::string& key,
                                        const std::string& default_value) const {
  return Current()->ReadString(ini_section_, key, default_value);
}

std::string TIniPropStorage::ReadRawString(const std::string& key,
                                           const std::string& default_value) const {
  return Current()->ReadRawString(ini_section_, key, default_value);
}

void TIniPropStorage::WriteString(const std::string& key, const std::string& value) {
  // The rewrite gives the file a new inode; the next read parses it again.
  last_read_.reset();
  IniFile(ini_file_name_, new_file_mode_).WriteString(ini_section_, key, value);
}

void TIniPropStorage::WriteStrings(const std::vector<std::pair<std::string, std::string>>& values) {
  last_read_.reset();
  std::vector<IniFile::Value> in_section;
  for (const auto& [key, value] : values) in_section.push_back({ini_section_, key, value});
  IniFile(ini_file_name_, new_file_mode_).WriteStrings(in_section);
}

}  // namespace zb
