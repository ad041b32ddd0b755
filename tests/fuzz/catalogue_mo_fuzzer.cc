// The translation catalogue reader on a .mo file holding the input: any file gives a
// catalogue, perhaps empty, that never holds an empty text or translation.
#include <map>
#include <string>

#include "platform/translator.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = zb::test::WriteScratchFile("fuzz.mo", zb::test::AsText(data, size));
  for (const auto& [text, translation] : zb::ReadCatalogue(path)) {
    ZB_FUZZ_CHECK(!text.empty() && !translation.empty());
  }
  return 0;
}
