// INI text files: reading and whole-file rewriting with the program's own text rules.
//
// Reading: lines are trimmed and empty lines skipped; "[name]" opens a section; a line
// starting with ";" is a comment ("#" is not); "key=value" splits at the first "=", both
// sides trimmed; a value in a pair of double or single quotes loses them. Section and key
// names compare without regard to ASCII case, and the first of equal names counts.
//
// Writing rewrites the whole file: sections as "[name]" and "key=value" lines, one empty
// line between sections, comments where they were, other lines before the first section
// dropped, LF line ends, a UTF-8 byte-order mark only if the file had one, values raw.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace zb {

class IniFile {
 public:
  // Reads file_name; a missing file reads as empty. new_file_mode is the permission of a
  // file that a write creates (subject to the file-creation mask). Throws FileError when
  // the file exists but cannot be read.
  explicit IniFile(std::string file_name, mode_t new_file_mode = 0666);
  // The file as if it held content (already read from it).
  IniFile(std::string file_name, std::string content, mode_t new_file_mode);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // The value of key in section (names compared without regard to ASCII case, first match
  // counts), or default_value when the key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;
  // As ReadString, but a value in quotes keeps them: for values with quoting rules of their
  // own.
  std::string ReadRawString(const std::string& section, const std::string& key,
                            const std::string& default_value) const;

  // How many keys of different names section holds (0 when there is no such section).
  size_t KeyCount(const std::string& section) const;

  // The number (from 1) of the line of the file as read that ReadString takes the key
  // from; 0 when the key is missing or was added by WriteString.
  int LineOf(const std::string& section, const std::string& key) const;

  // The keys of section as ReadString finds them (the first line of each name), in file
  // order; none when the section is missing.
  std::vector<std::string> Keys(const std::string& section) const;

  // A line of the file that no ReadString ever looks at.
  struct UnreadLine {
    enum Kind {
      kNoKey,            // neither "[section]", "key=value" nor a comment
      kRepeatedKey,      // a key that an earlier line of its section already gives
      kRepeatedSection,  // the "[name]" of a section that an earlier one already opened
    };
    int number = 0;
    Kind kind = kNoKey;
    int earlier = 0;  // for a repetition: the number of the line that counts
  };
  // The lines of the file as read that a reader never sees, in file order.
  std::vector<UnreadLine> UnreadLines() const;

  // Changes key in place, or appends it to its section, or appends a new section; then
  // rewrites the whole file (temporary file + rename, permission bits kept). Throws
  // FileError when the file cannot be written; the old file then stays as it was.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

  // WriteString for each of values in turn, with a single rewrite of the file at the end.
  struct Value {
    std::string section, key, value;
  };
  void WriteStrings(const std::vector<Value>& values);
  // The same changes in memory only, for a caller that writes Text() itself (together with
  // other files).
  void SetStrings(const std::vector<Value>& values);
  // Drops every section of that name, in memory only, like SetStrings.
  void RemoveSection(const std::string& name);
  // The text a rewrite writes.
  std::string Text() const;

  // The bytes the file held when it was read.
  const std::string& Content() const { return content_; }

 private:
  // One line of a section: a key line, a comment, or another line kept as it was. The
  // texts point into content_ or, once written, into written_; reading a file makes no
  // copies of its lines, since a run reads the same files once per module.
  struct Line {
    bool is_key = false;
    std::string_view text;   // trimmed line, written as it is unless is_key
    std::string_view key;    // trimmed
    std::string_view value;  // trimmed, quotes kept
  };
  // Where the first of each name is, names compared without regard to ASCII case: a run
  // looks up every module in files of thousands.
  using NameIndex = std::unordered_map<std::string_view, size_t, CaseBlindHash, CaseBlindEqual>;
  struct Section {
    std::string_view name;
    std::vector<Line> lines;
    NameIndex first_keys;  // the first key line of each name, by its place in lines
  };
  void Parse();
  void AddSection(std::string_view name);
  void AddLine(Section& section, Line line);
  std::string_view Keep(const std::string& text);
  // Changes or adds the value in memory only.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // The number of the line of content_ that holds text; 0 when text lies elsewhere.
  int LineNumber(std::string_view text) const;

  // The trimmed value of key in section, quotes kept; nullptr when missing.
  const std::string_view* FindValue(const std::string& section, const std::string& key) const;
  Section* FindSection(const std::string& name);
  const Section* FindSection(const std::string& name) const;
  void Save() const;

  std::string file_name_;
  mode_t new_file_mode_;
  bool had_bom_ = false;
  std::string content_;                          // the file as read
  std::deque<std::string> written_;              // names and values given to WriteString
  std::vector<std::string_view> head_comments_;  // comments before the first section
  std::vector<std::string_view> head_dropped_;   // other lines there, never read
  mutable std::vector<size_t> line_starts_;      // offsets into content_, made when needed
  std::vector<Section> sections_;
  NameIndex first_sections_;  // the first section of each name, by its place in sections_
};

}  // namespace zb
