#include "platform/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {

FileMapping::FileMapping(int fd, const std::string& file_name) {
  struct stat st;
  if (fstat(fd, &st) != 0) throw FileError(FileProblem("Unable to read file", file_name, errno));
  Map(fd, static_cast<uint64_t>(st.st_size), false, file_name);
}

FileMapping::FileMapping(int fd, uint64_t size, const std::string& file_name) {
  Map(fd, size, true, file_name);
}

void FileMapping::Map(int fd, uint64_t size, bool writable, const std::string& file_name) {
  if (size == 0) return;
  if (size > SIZE_MAX) throw FileError(FileProblem("Unable to map file", file_name, EFBIG));
  void* data =
      mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throw FileError(FileProblem("Unable to map file", file_name, errno));
  data_ = data;
  size_ = size;
}

FileMapping::~FileMapping() {
  if (data_) munmap(data_, size_);
}

void FileMapping::Release(size_t end) const {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  end = std::min(end, size_) / page * page;
  // Dirty pages of a shared mapping stay in the page cache and reach the file as usual.
  if (end > 0) madvise(data_, end, MADV_DONTNEED);
}

}  // namespace zb
