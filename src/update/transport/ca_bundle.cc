/*
 * Joins two PEM files in memory; WriteFile copies out what Read has gathered, so Read comes first.
 */
#include "update/transport/ca_bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {

CaBundle::~CaBundle() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool CaBundle::Read(const std::string& system_file, const std::string& extra_file) {
  try {
    if (!system_file.empty()) std::ignore = ReadWholeFile(system_file, pem_);
    // Keeps a last line without a newline from running into the extra file's first line.
    pem_ += '\n';
    return ReadWholeFile(extra_file, pem_);
  } catch (const FileError&) {
    return false;
  }
}

bool CaBundle::WriteFile() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder && *folder ? folder : "/tmp") + "/zembrant-ca-XXXXXX";
  FileDescriptor fd(mkstemp(path.data()));
  if (!fd.IsOpen()) return false;
  // Set before the write, so that the destructor also removes a partly written file.
  path_ = path;
  return WriteAll(fd.Get(), pem_) && fd.Close();
}

}  // namespace zb
