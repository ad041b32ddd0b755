// A file mapped into memory, with one owner of the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb {

// A file mapped into memory, unmapped with its owner. An empty one maps to no bytes.
class FileMapping {
 public:
  // The whole file open as fd, read-only. Throws FileError naming file_name.
  FileMapping(int fd, const std::string& file_name);
  // Its first size bytes, for writing (shared with the file, which must be that large).
  // Throws FileError naming file_name.
  FileMapping(int fd, uint64_t size, const std::string& file_name);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  char* Data() const { return static_cast<char*>(data_); }
  size_t Size() const { return size_; }
  std::string_view Bytes() const { return {Data(), size_}; }
  // Hands the pages of [0, end) back to the system: they come back from the file when read
  // again, so a file much larger than the memory can be worked through.
  void Release(size_t end) const;

 private:
  void Map(int fd, uint64_t size, bool writable, const std::string& file_name);

  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zb
