#include "platform/version_resource.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

constexpr char kStampSection[] = ".zmb_version";
constexpr char kStampPrefix[] = "FileVersion=";
// Far more than the stamp's 64 bytes; a larger section is not ours.
constexpr uint64_t kMaxStampSize = 4096;

class ElfFile {
 public:
  explicit ElfFile(const std::string& file_name)
      : file_name_(file_name), in_(file_name, std::ios::binary) {
    if (!in_) throw FileError(FileProblem("Unable to open file", file_name, errno));
  }

  // Reads size bytes at offset.
  std::string Bytes(uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(bytes.data(), static_cast<std::streamsize>(size)))
      ThrowUnreadable("is cut short");
    return bytes;
  }

  template <typename T>
  T Read(uint64_t offset) {
    T value;
    std::string bytes = Bytes(offset, sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  }

  [[noreturn]] void ThrowUnreadable(const std::string& what) const {
    throw Error("The version resource of \"" + file_name_ + "\" " + what);
  }

 private:
  std::string file_name_;
  std::ifstream in_;
};

// Where a section's bytes lie in the file.
struct SectionPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The place of the named section, or an Error when there is none. Ehdr and Shdr are the
// 32- or 64-bit ELF header and section header types.
template <typename Ehdr, typename Shdr>
SectionPlace FindSection(ElfFile& elf, const std::string& wanted) {
  auto header = elf.Read<Ehdr>(0);
  if (header.e_shentsize != sizeof(Shdr)) elf.ThrowUnreadable("has unknown section headers");
  uint64_t count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  // With many sections the real count and name table index live in section header 0.
  if (count == 0 || names_index == SHN_XINDEX) {
    auto first = elf.Read<Shdr>(header.e_shoff);
    if (count == 0) count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  }
  if (names_index >= count) elf.ThrowUnreadable("has no section names");
  auto section_at = [&](uint64_t index) {
    return elf.Read<Shdr>(header.e_shoff + index * sizeof(Shdr));
  };
  auto names = section_at(names_index);
  for (uint64_t i = 0; i < count; ++i) {
    auto section = section_at(i);
    if (section.sh_name >= names.sh_size) continue;
    uint64_t name_size = std::min<uint64_t>(wanted.size() + 1, names.sh_size - section.sh_name);
    std::string name = elf.Bytes(names.sh_offset + section.sh_name, name_size);
    if (name != std::string(wanted.c_str(), wanted.size() + 1)) continue;
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxStampSize) {
      elf.ThrowUnreadable("is not readable");
    }
    return {section.sh_offset, section.sh_size};
  }
  elf.ThrowUnreadable("is missing");
}

// The place of the stamp section in an ELF file of this machine's byte order.
SectionPlace FindStamp(ElfFile& elf) {
  std::string ident = elf.Bytes(0, EI_NIDENT);
  if (ident.compare(0, SELFMAG, ELFMAG) != 0) elf.ThrowUnreadable("is missing (not an ELF file)");
  bool little_endian = ident[EI_DATA] == ELFDATA2LSB;
  if (little_endian != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) {
    elf.ThrowUnreadable("is in a foreign byte order");
  }
  return ident[EI_CLASS] == ELFCLASS64 ? FindSection<Elf64_Ehdr, Elf64_Shdr>(elf, kStampSection)
                                       : FindSection<Elf32_Ehdr, Elf32_Shdr>(elf, kStampSection);
}

// Four numbers separated by ".", as GetVersionString expects of a FileVersion.
bool IsFourPartVersion(const std::string& text) {
  int parts = 1;
  bool digits_in_part = false;
  for (char c : text) {
    if (c == '.') {
      if (!digits_in_part) return false;
      ++parts;
      digits_in_part = false;
    } else if (c >= '0' && c <= '9') {
      digits_in_part = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digits_in_part;
}

}  // namespace

std::string ReadFileVersion(const std::string& executable) {
  ElfFile elf(executable);
  SectionPlace place = FindStamp(elf);
  std::string stamp = elf.Bytes(place.offset, place.size);
  stamp = stamp.substr(0, stamp.find('\0'));
  if (stamp.compare(0, std::strlen(kStampPrefix), kStampPrefix) != 0) {
    elf.ThrowUnreadable("has no FileVersion");
  }
  return stamp.substr(std::strlen(kStampPrefix));
}

// The stamp of a program built with version_stamp.cc (its fixed size there); absent (null) in
// one built without.
constexpr size_t kVersionStampSize = 64;
extern "C" __attribute__((weak)) const char zembrant_version_stamp[kVersionStampSize];

std::string ReadFileVersion() {
  constexpr char kOwnFile[] = "/proc/self/exe";
  if (!zembrant_version_stamp) return ReadFileVersion(kOwnFile);
  // The stamp section is mapped from the program's file, so its bytes in memory are the
  // file's, restamped or not: no need to look for them in the file. The compiler must not
  // take them for the bytes it built the program with.
  const char* stamp = zembrant_version_stamp;
  asm("" : "+r"(stamp));
  const std::string text(stamp, strnlen(stamp, kVersionStampSize));
  if (!text.starts_with(kStampPrefix))
    throw Error(std::string("The version resource of \"") + kOwnFile + "\" has no FileVersion");
  return text.substr(std::strlen(kStampPrefix));
}

void WriteFileVersion(const std::string& executable, const std::string& file_version) {
  if (!IsFourPartVersion(file_version)) {
    throw Error("The FileVersion \"" + file_version +
                "\" is not four numbers separated by \".\" (for example 20.10.31.0)");
  }
  SectionPlace place;
  {
    ElfFile elf(executable);
    place = FindStamp(elf);
  }
  std::string stamp = kStampPrefix + file_version;
  if (stamp.size() > place.size) {
    const uint64_t room = std::max<uint64_t>(place.size, std::strlen(kStampPrefix));
    throw Error("The FileVersion \"" + file_version + "\" is too long: \"" + executable +
                "\" has room for " + std::to_string(room - std::strlen(kStampPrefix)) +
                " characters");
  }
  stamp.resize(place.size, '\0');
  std::string content;
  if (!ReadWholeFile(executable, content)) {
    throw FileError(FileProblem("Unable to open file", executable, ENOENT));
  }
  if (place.offset + place.size > content.size()) {
    throw Error("The version resource of \"" + executable + "\" is cut short");
  }
  content.replace(place.offset, place.size, stamp);
  // Through a temporary copy renamed over the file, which keeps its permission bits: a
  // failure leaves the old file whole.
  ReplaceFileContent(executable, content);
}

}  // namespace zb
