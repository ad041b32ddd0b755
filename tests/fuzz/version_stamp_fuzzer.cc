// The FileVersion stamp reader on a file holding the input: any file, ELF or not, gives a
// stamp or an Error. A stamp is text from a section of at most 4 KiB, up to its first NUL.
#include <string>

#include "platform/errors.h"
#include "platform/version_resource.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = zb::test::WriteScratchFile("executable", zb::test::AsText(data, size));
  try {
    std::string file_version = zb::ReadFileVersion(path);
    ZB_FUZZ_CHECK(file_version.size() < 4096);
    ZB_FUZZ_CHECK(file_version.find('\0') == std::string::npos);
  } catch (const zb::Error&) {
  }
  return 0;
}
