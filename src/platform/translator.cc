#include "platform/translator.h"

#include <fcntl.h>
#include <gettext-po.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zb {
namespace {

std::map<std::string, std::string>& Catalogue() {
  static std::map<std::string, std::string> catalogue;
  return catalogue;
}

// libgettextpo's handles, each with one owner.
struct PoFileFree {
  void operator()(po_file_t file) const { po_file_free(file); }
};
struct PoIteratorFree {
  void operator()(po_message_iterator_t it) const { po_message_iterator_free(it); }
};
using PoFile = std::unique_ptr<std::remove_pointer_t<po_file_t>, PoFileFree>;
using PoIterator = std::unique_ptr<std::remove_pointer_t<po_message_iterator_t>, PoIteratorFree>;

// libgettextpo must not get control back after a fatal error (an unreadable or broken
// file), and whatever it holds open at that moment would stay behind. So the catalogue is
// read in a child process that ends there, and the entries come back through a pipe as
// length-prefixed texts.
[[noreturn]] void EndReader() { _exit(1); }
void PoError(int severity, po_message_t, const char*, size_t, size_t, int, const char*) {
  if (severity == PO_SEVERITY_FATAL_ERROR) EndReader();
}
void PoError2(int severity, po_message_t, const char*, size_t, size_t, int, const char*,
              po_message_t, const char*, size_t, size_t, int, const char*) {
  if (severity == PO_SEVERITY_FATAL_ERROR) EndReader();
}

bool SendText(int fd, std::string_view text) {
  uint64_t size = text.size();
  return WriteAll(fd, {reinterpret_cast<const char*>(&size), sizeof size}) && WriteAll(fd, text);
}

// In the child: reads the catalogue and sends msgid, msgstr pairs to fd.
[[noreturn]] void SendPoEntries(const std::string& file_name, int fd) {
  static const po_xerror_handler handler = {PoError, PoError2};
  PoFile file(po_file_read(file_name.c_str(), &handler));
  if (!file) EndReader();
  PoIterator it(po_message_iterator(file.get(), nullptr));
  while (po_message_t message = po_next_message(it.get())) {
    const char* id = po_message_msgid(message);
    const char* str = po_message_msgstr(message);
    if (!*id || !str || !*str || po_message_is_fuzzy(message) || po_message_is_obsolete(message))
      continue;
    if (!SendText(fd, id) || !SendText(fd, str)) EndReader();
  }
  _exit(0);
}

std::map<std::string, std::string> ReadPo(const std::string& file_name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  FileDescriptor in(fds[0]), out(fds[1]);
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    in.Reset();
    SendPoEntries(file_name, out.Get());
  }
  out.Reset();
  std::string data;
  char buffer[65536];
  for (ssize_t n; (n = read(in.Get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    data.append(buffer, n);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

  std::map<std::string, std::string> entries;
  std::string_view rest = data;
  auto next_text = [&rest](std::string& text) {
    uint64_t size;
    if (rest.size() < sizeof size) return false;
    std::memcpy(&size, rest.data(), sizeof size);
    rest.remove_prefix(sizeof size);
    if (size > rest.size()) return false;
    text.assign(rest.substr(0, size));
    rest.remove_prefix(size);
    return true;
  };
  for (std::string id, str; next_text(id) && next_text(str);) entries.emplace(id, str);
  return entries;
}

// The GNU .mo layout: magic, revision, count, offset of the original table, offset of the
// translation table; each table entry is (length, offset).
std::map<std::string, std::string> ReadMo(const std::string& file_name) {
  std::string data;
  std::map<std::string, std::string> entries;
  try {
    if (!ReadWholeFile(file_name, data)) return entries;
  } catch (const FileError&) {
    return entries;
  }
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
  // The texts of a real catalogue do not overlap, so together they are no longer than the
  // file. A crafted one could point every entry at the same long text and cost memory and
  // time with the square of its size; such a file is not read further.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::string id, str;
    if (!text(originals, i, id) || !text(translations, i, str)) break;
    total += id.size() + str.size();
    if (total > data.size()) return {};
    if (!id.empty() && !str.empty()) entries.emplace(std::move(id), std::move(str));
  }
  return entries;
}

}  // namespace

std::vector<std::string> CatalogueCandidates(const std::string& exe_dir,
                                             const std::string& exe_name, const std::string& lang) {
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
