// The translation catalogue reader on a .po file holding the input: any file gives a
// catalogue, perhaps empty, that never holds an empty text or translation.
#include <map>
#include <string>

#include "platform/translator.h"
#include "tests/fuzz/fuzz_support.h"

// Leaks of libgettextpo (0.21) itself, not of the reader: its parser never frees the text
// of a msgctxt nor the tokens it drops after a syntax error, and each read drops the file
// name the previous one kept. Blocks lost otherwise (a catalogue never freed) still count.
// The library has no frame pointers, so only full unwinding at every allocation shows where
// a leaked block came from (at a tenth of the speed).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgettextpo_po_gram_parse\n"
         "leak:libgettextpo_lex_start\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = zb::test::WriteScratchFile("fuzz.po", zb::test::AsText(data, size));
  for (const auto& [text, translation] : zb::ReadCatalogue(path)) {
    ZB_FUZZ_CHECK(!text.empty() && !translation.empty());
  }
  return 0;
}
