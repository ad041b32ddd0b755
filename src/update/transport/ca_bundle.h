// The CA certificates an https transfer trusts: the system's ones and those of a configured
// file beside them, as one PEM text that libcurl reads in place, or from a temporary file for
// a library (or TLS back end) that takes them only from a file.
#pragma once

#include <string>
#include <string_view>

namespace zb {

class CaBundle {
 public:
  CaBundle() = default;
  CaBundle(const CaBundle&) = delete;
  CaBundle& operator=(const CaBundle&) = delete;
  ~CaBundle();  // removes the temporary file, if one was written

  // Reads the certificates of system_file (the library's own bundle; none when it is empty or
  // cannot be read) followed by those of extra_file. False when extra_file cannot be read, so
  // that a configured CA is never ignored.
  bool Read(const std::string& system_file, const std::string& extra_file);
  bool Empty() const { return pem_.empty(); }
  // The PEM text; it stays in place as long as the bundle lives.
  std::string_view Pem() const { return pem_; }

  // Writes the PEM text to a new temporary file (in TMPDIR, else /tmp), removed when the
  // bundle goes; false when it cannot be written.
  bool WriteFile();
  const std::string& FilePath() const { return path_; }

 private:
  std::string pem_;
  std::string path_;  // of the temporary file, once made
};

}  // namespace zb
