#include "update/file_copy.h"

#include <fcntl.h>

#include "platform/files.h"

namespace zb {

bool CopyFileThroughMemory(const std::string& source, const std::string& destination) {
  try {
    std::string content;
    if (!ReadWholeFile(source, content)) return false;
    // Rewritten in place: an existing destination keeps its inode and permission bits, and
    // a running executable refuses the open (ETXTBSY).
    FileDescriptor out(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return out.IsOpen() && WriteAll(out.Get(), content) && out.Close();
  } catch (...) {  // unreadable source, out of memory
    return false;
  }
}

}  // namespace zb
