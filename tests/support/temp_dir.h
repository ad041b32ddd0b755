// A fresh folder below the system's temporary folder, removed with everything in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace zb::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zb_test_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name = "") const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& file_name, const std::string& content) {
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  out << content;
}

// The permission bits of a file; 0 when it cannot be read.
inline unsigned Mode(const std::string& file) {
  struct stat state;
  return stat(file.c_str(), &state) == 0 ? state.st_mode & 07777 : 0;
}

// Every file of a folder with its bytes and permission bits: what "nothing changed" means.
inline std::map<std::string, std::pair<std::string, unsigned>> Snapshot(const std::string& folder) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    const std::string content = entry.is_directory() ? "(a folder)" : ReadFile(path);
    files[entry.path().filename().string()] = {content, Mode(path)};
  }
  return files;
}

}  // namespace zb::test
