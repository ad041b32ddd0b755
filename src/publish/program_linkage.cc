/*
 * Reads an ELF file's own section headers to learn which shared libraries the program asks for and
 * whether it carries the portable build's marker. ReadProgramLinkage loads the whole file, checks
 * its identity from the first bytes on, then walks the section table once and fills a
 * ProgramLinkage. File offsets are followed through ProgramBytes, so a damaged or shortened file
 * ends in an Error instead of a read past the buffer. IsPortableLibrary shares no state with that
 * walk: it judges one library name by its spelling alone.
 */
#include "publish/program_linkage.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

// The section the portable build stamps into its programs (src/platform/version_stamp.cc).
constexpr char kPortableSection[] = ".zmb_portable";

// The program file's bytes, read with every offset checked against their end.
class ProgramBytes {
 public:
  explicit ProgramBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  // Copies the bytes out because a file offset need not be aligned for T; T must be a plain
  // structure that memcpy may fill.
  template <typename T>
  T Read(uint64_t offset) const {
    T value;
    std::memcpy(&value, At(offset, sizeof value), sizeof value);
    return value;
  }
  // The NUL-terminated text at offset within [begin, begin + size).
  std::string Text(uint64_t begin, uint64_t size, uint64_t offset) const {
    if (offset >= size) throw Error("it names a text outside its string table");
    const char* start = At(begin + offset, 1);
    // At has checked only the first byte, and the table may claim to reach past the file's end, so
    // the search stops at whichever end comes first. With a table of 50 bytes at 1000, offset 10
    // and a file of 1020 bytes, room is min(40, 10) = 10.
    const uint64_t room = std::min<uint64_t>(size - offset, bytes_.size() - (begin + offset));
    const void* end = std::memchr(start, '\0', room);
    if (!end) throw Error("a text of its string table has no end");
    return std::string(start, static_cast<const char*>(end));
  }

 private:
  const char* At(uint64_t offset, uint64_t size) const {
    // Compares by subtraction because offset + size could wrap around for a huge offset. In a file
    // of 100 bytes, 8 bytes at offset 96 are refused, since 8 > 100 - 96.
    if (offset > bytes_.size() || size > bytes_.size() - offset) throw Error("it is cut short");
    return bytes_.data() + offset;
  }
  std::string bytes_;
};

}  // namespace

ProgramLinkage ReadProgramLinkage(const std::string& file) {
  std::string content;
  if (!ReadWholeFile(file, content)) throw Error(std::strerror(ENOENT));
  // The length test comes first: it also covers the identity bytes indexed just below.
  if (content.size() < EI_NIDENT || content.compare(0, SELFMAG, ELFMAG) != 0)
    throw Error("it is not an ELF file");
  if (content[EI_CLASS] != ELFCLASS64 || content[EI_DATA] != ELFDATA2LSB)
    throw Error("it is not a 64-bit little-endian program");
  const ProgramBytes bytes(std::move(content));
  const auto header = bytes.Read<Elf64_Ehdr>(0);
  if (header.e_machine != EM_X86_64) throw Error("it is not an x86-64 program");
  // The entry size must match exactly because section() steps through the table by
  // sizeof(Elf64_Shdr).
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr))
    throw Error("it has no section headers that can be read");
  auto section = [&](uint64_t index) {
    return bytes.Read<Elf64_Shdr>(header.e_shoff + index * sizeof(Elf64_Shdr));
  };
  // Held in 64 bits since the header's own fields have only 16, and the values that may replace
  // them can be larger.
  uint64_t count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  // With many sections the real count and name table index live in section header 0.
  if (count == 0) count = section(0).sh_size;
  if (names_index == SHN_XINDEX) names_index = section(0).sh_link;
  // Also ends a file whose count is still 0, as no index is below that.
  if (names_index >= count) throw Error("it has no section names");
  const Elf64_Shdr names = section(names_index);

  ProgramLinkage linkage;
  for (uint64_t i = 0; i < count; ++i) {
    const Elf64_Shdr current = section(i);
    // The section's presence is the whole marker; its content is not read. Each section's name is
    // looked up, so one unreadable name fails the file.
    if (bytes.Text(names.sh_offset, names.sh_size, current.sh_name) == kPortableSection)
      linkage.portable = true;
    if (current.sh_type != SHT_DYNAMIC) continue;
    if (current.sh_link >= count) throw Error("its dynamic section has no string table");
    const Elf64_Shdr strings = section(current.sh_link);
    // A trailing piece shorter than an entry is ignored: with 16-byte entries and sh_size 40,
    // those at 0 and 16 are read.
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= current.sh_size; at += sizeof(Elf64_Dyn)) {
      const auto entry = bytes.Read<Elf64_Dyn>(current.sh_offset + at);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED)
        linkage.needed.push_back(bytes.Text(strings.sh_offset, strings.sh_size, entry.d_un.d_val));
    }
  }
  return linkage;
}

// Splits the name at its first ".so" and compares the part before it exactly, so "libc.so.6"
// matches by "libc" while "libcurl.so.4" does not.
bool IsPortableLibrary(const std::string& soname) {
  // What scripts/build-portable links dynamically, by the name before ".so".
  static constexpr std::string_view kPortable[] = {"libc",
                                                   "libm",
                                                   "libdl",
                                                   "libpthread",
                                                   "librt",
                                                   "ld-linux-x86-64",
                                                   "libgtk-x11-2.0",
                                                   "libgdk-x11-2.0",
                                                   "libgdk_pixbuf-2.0",
                                                   "libglib-2.0",
                                                   "libgobject-2.0",
                                                   "libgio-2.0",
                                                   "libgmodule-2.0",
                                                   "libpango-1.0",
                                                   "libpangocairo-1.0",
                                                   "libpangoft2-1.0",
                                                   "libcairo",
                                                   "libatk-1.0",
                                                   "libX11",
                                                   "libfontconfig",
                                                   "libfreetype"};
  const size_t so = soname.find(".so");
  if (so == std::string::npos) return false;
  // Then only ".<number>" parts: "libc.so.6", "libcairo.so.2".
  std::string_view rest = std::string_view(soname).substr(so + 3);
  // Each round removes one part: ".0.28" loses ".0", then ".28". A bare "libc.so" leaves nothing
  // to check and passes this step.
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return false;
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The count starts at 1 for the dot, so 1 here means that no digit followed it, as in ".x".
    if (digits == 1) return false;
    rest.remove_prefix(digits);
  }
  const std::string_view stem = std::string_view(soname).substr(0, so);
  for (std::string_view portable : kPortable)
    if (stem == portable) return true;
  return false;
}

}  // namespace zb
