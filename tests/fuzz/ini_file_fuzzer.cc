// The INI reader and writer. The input is a file's text, optionally followed by
// NUL section NUL key NUL value: the value to write (else a fixed one). The file is read,
// the value written and the file read again; a value that fits on its key line must read
// back as written, and rewriting the rewritten file must change nothing.
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zb::test::ReadFile;

struct Write {
  std::string section = "Fuzz";
  std::string key = "key";
  std::string value = "value";
};

// Splits off the last three NUL-separated fields as the write, if there are three.
std::string_view SplitWrite(std::string_view input, Write& write) {
  std::string_view fields[3];
  std::string_view rest = input;
  for (int i = 2; i >= 0; --i) {
    size_t nul = rest.rfind('\0');
    if (nul == std::string_view::npos) return input;
    fields[i] = rest.substr(nul + 1);
    rest = rest.substr(0, nul);
  }
  write = {std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
  return rest;
}

// The written "key=value" line reads back as key and value: one line, nothing the reader
// trims, no "=" in the key, not a comment, not a section header, no quotes the reader strips.
bool ReadsBack(const Write& w) {
  for (const std::string* text : {&w.section, &w.key, &w.value}) {
    if (text->find('\n') != std::string::npos) return false;
  }
  if (zb::TrimBlanks(w.key) != w.key || zb::TrimBlanks(w.value) != w.value) return false;
  if (w.key.find('=') != std::string::npos || w.key.starts_with(';')) return false;
  if (w.key.starts_with('[') && w.value.ends_with(']')) return false;
  bool quoted = w.value.size() >= 2 && (w.value.front() == '"' || w.value.front() == '\'') &&
                w.value.back() == w.value.front();
  return !quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write write;
  std::string_view file = SplitWrite(zb::test::AsText(data, size), write);
  std::string path = zb::test::WriteScratchFile("fuzz.ini", file);
  try {
    zb::IniFile ini(path);
    ini.ReadString(write.section, write.key, "");
    ini.WriteString(write.section, write.key, write.value);
    std::string written = ReadFile(path);

    zb::IniFile again(path);
    std::string read_back = again.ReadString(write.section, write.key, "\n(missing)");
    again.WriteString(write.section, write.key, write.value);
    if (ReadsBack(write)) {
      ZB_FUZZ_CHECK(read_back == write.value);
      ZB_FUZZ_CHECK(ReadFile(path) == written);
    }
  } catch (const zb::Error&) {
  }
  return 0;
}
