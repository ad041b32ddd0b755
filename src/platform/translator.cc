#include "platform/translator.h"

#include <gettext-po.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/paths.h"

namespace zb {
namespace {

std::map<std::string, std::string>& Catalogue() {
  static std::map<std::string, std::string> catalogue;
  return catalogue;
}

// libgettextpo calls back on problems and wants no return from a fatal one.
std::jmp_buf po_fatal;
void PoError(int severity, po_message_t, const char*, size_t, size_t, int, const char*) {
  if (severity == PO_SEVERITY_FATAL_ERROR) std::longjmp(po_fatal, 1);
}
void PoError2(int severity, po_message_t, const char*, size_t, size_t, int, const char*,
              po_message_t, const char*, size_t, size_t, int, const char*) {
  if (severity == PO_SEVERITY_FATAL_ERROR) std::longjmp(po_fatal, 1);
}

std::map<std::string, std::string> ReadPo(const std::string& file_name) {
  static const po_xerror_handler handler = {PoError, PoError2};
  std::map<std::string, std::string> entries;
  if (setjmp(po_fatal) != 0) return {};
  po_file_t file = po_file_read(file_name.c_str(), &handler);
  if (!file) return entries;
  po_message_iterator_t it = po_message_iterator(file, nullptr);
  while (po_message_t message = po_next_message(it)) {
    const char* id = po_message_msgid(message);
    const char* str = po_message_msgstr(message);
    if (!*id || !str || !*str || po_message_is_fuzzy(message) || po_message_is_obsolete(message))
      continue;
    entries.emplace(id, str);
  }
  po_message_iterator_free(it);
  po_file_free(file);
  return entries;
}

// The GNU .mo layout: magic, revision, count, offset of the original table, offset of the
// translation table; each table entry is (length, offset).
std::map<std::string, std::string> ReadMo(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> entries;
  if (data.size() < 20) return entries;
  auto word = [&](size_t offset, bool swap) -> uint32_t {
    uint32_t value;
    std::memcpy(&value, data.data() + offset, 4);
    return swap ? __builtin_bswap32(value) : value;
  };
  bool swap;
  if (word(0, false) == 0x950412de) {
    swap = false;
  } else if (word(0, true) == 0x950412de) {
    swap = true;
  } else {
    return entries;
  }
  uint32_t count = word(8, swap), originals = word(12, swap), translations = word(16, swap);
  auto text = [&](uint32_t table, uint32_t i, std::string& out) {
    uint64_t entry = uint64_t{table} + uint64_t{i} * 8;
    if (entry + 8 > data.size()) return false;
    uint64_t length = word(entry, swap), offset = word(entry + 4, swap);
    if (offset + length > data.size()) return false;
    out.assign(data, offset, length);
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    std::string id, str;
    if (!text(originals, i, id) || !text(translations, i, str)) break;
    if (!id.empty() && !str.empty()) entries.emplace(id, str);
  }
  return entries;
}

}  // namespace

std::vector<std::string> CatalogueCandidates(const std::string& exe_dir,
                                             const std::string& exe_name,
                                             const std::string& lang) {
  std::vector<std::string> candidates;
  std::string base = WithoutExtension(exe_name);
  for (const char* ext : {".po", ".mo"}) {
    std::string name = base + ext;
    for (const std::string& folder : {lang + "/", "languages/" + lang + "/", "locale/" + lang + "/",
                                      "locale/" + lang + "/LC_MESSAGES/"})
      candidates.push_back(exe_dir + folder + name);
    candidates.push_back("/usr/share/locale/" + lang + "/LC_MESSAGES/" + name);
    for (const std::string& file : {base + "." + lang + ext, name})
      for (const char* folder : {"", "locale/", "languages/"})
        candidates.push_back(exe_dir + folder + file);
  }
  return candidates;
}

std::map<std::string, std::string> ReadCatalogue(const std::string& file_name) {
  return file_name.ends_with(".mo") ? ReadMo(file_name) : ReadPo(file_name);
}

std::string SetDefaultLang(const std::string& exe_dir, const std::string& exe_name,
                           const std::string& lang) {
  for (const std::string& candidate : CatalogueCandidates(exe_dir, exe_name, lang)) {
    if (!IsRegularFile(candidate)) continue;
    Catalogue() = ReadCatalogue(candidate);
    return candidate;
  }
  Catalogue().clear();
  return {};
}

std::string Tr(const std::string& text) {
  auto it = Catalogue().find(text);
  return it == Catalogue().end() ? text : it->second;
}

}  // namespace zb
