#include "platform/ini_file.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace zb {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

IniFile::IniFile(std::string file_name, mode_t new_file_mode)
    : file_name_(std::move(file_name)), new_file_mode_(new_file_mode) {
  if (ReadWholeFile(file_name_, content_)) Parse();
}

IniFile::IniFile(std::string file_name, std::string content, mode_t new_file_mode)
    : file_name_(std::move(file_name)),
      new_file_mode_(new_file_mode),
      content_(std::move(content)) {
  Parse();
}

void IniFile::AddSection(std::string_view name) {
  // emplace leaves an existing entry alone, so a repeated name still leads to its first section.
  // The index holds a position, not a pointer, since sections_ may reallocate as it grows.
  first_sections_.emplace(name, sections_.size());
  sections_.push_back({name, {}, {}});
}

void IniFile::AddLine(Section& section, Line line) {
  // Must come before push_back: the size at this point is the place the new line will get.
  if (line.is_key) section.first_keys.emplace(line.key, section.lines.size());
  section.lines.push_back(line);
}

void IniFile::Parse() {
  std::string_view rest = content_;
  if (rest.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    had_bom_ = true;
    rest.remove_prefix(kUtf8Bom.size());
  }
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = TrimBlanks(rest.substr(0, end));
    // A last line without a line end takes all that is left; npos + 1 would wrap to 0, remove
    // nothing and loop forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      AddSection(line.substr(1, line.size() - 2));
      continue;
    }
    bool comment = line.front() == ';';
    if (sections_.empty()) {
      // Before the first section only comments survive a rewrite.
      (comment ? head_comments_ : head_dropped_).push_back(line);
      continue;
    }
    Line entry;
    entry.text = line;
    size_t equals = line.find('=');
    // "path = a=b" gives the key "path" and the value "a=b"; a comment that contains "=" stays a
    // comment.
    if (!comment && equals != std::string_view::npos) {
      entry.is_key = true;
      entry.key = TrimBlanks(line.substr(0, equals));
      entry.value = TrimBlanks(line.substr(equals + 1));
    }
    AddLine(sections_.back(), entry);
  }
}

const IniFile::Section* IniFile::FindSection(const std::string& name) const {
  auto found = first_sections_.find(name);
  return found == first_sections_.end() ? nullptr : &sections_[found->second];
}

IniFile::Section* IniFile::FindSection(const std::string& name) {
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

// The pointer leads into the section's vector of lines, so it holds only until a write adds a line
// or section.
const std::string_view* IniFile::FindValue(const std::string& section,
                                           const std::string& key) const {
  const Section* found = FindSection(section);
  if (!found) return nullptr;
  auto line = found->first_keys.find(key);
  return line == found->first_keys.end() ? nullptr : &found->lines[line->second].value;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& default_value) const {
  const std::string_view* found = FindValue(section, key);
  if (!found) return default_value;
  std::string_view value = *found;
  // The size test keeps a value that is a single quote character from counting as its own closing
  // quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

std::string IniFile::ReadRawString(const std::string& section, const std::string& key,
                                   const std::string& default_value) const {
  const std::string_view* found = FindValue(section, key);
  return found ? std::string(*found) : default_value;
}

size_t IniFile::KeyCount(const std::string& section) const {
  const Section* found = FindSection(section);
  return found ? found->first_keys.size() : 0;
}

int IniFile::LineOf(const std::string& section, const std::string& key) const {
  const Section* found = FindSection(section);
  if (!found) return 0;
  auto line = found->first_keys.find(key);
  // Asks by the key, not the value: Set points the value of a line into written_, while the key of
  // a line that was read stays in content_.
  return line == found->first_keys.end() ? 0 : LineNumber(found->lines[line->second].key);
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  const Section* found = FindSection(section);
  if (!found) return keys;
  for (size_t i = 0; i < found->lines.size(); ++i) {
    const Line& line = found->lines[i];
    if (line.is_key && found->first_keys.at(line.key) == i) keys.emplace_back(line.key);
  }
  return keys;
}

std::vector<IniFile::UnreadLine> IniFile::UnreadLines() const {
  std::vector<UnreadLine> unread;
  for (std::string_view line : head_dropped_) unread.push_back({LineNumber(line)});
  for (const Section& section : sections_) {
    const Section* first = FindSection(std::string(section.name));
    // FindSection returns the first section of a name, so another address means a repetition. It
    // is reported once, by its heading, and its lines are not listed.
    if (first != &section) {
      unread.push_back(
          {LineNumber(section.name), UnreadLine::kRepeatedSection, LineNumber(first->name)});
      continue;
    }
    std::unordered_map<std::string, int> first_lines;  // by key in lower case
    for (const Line& line : section.lines) {
      if (!line.is_key) {
        if (line.text.front() != ';') unread.push_back({LineNumber(line.text)});
        continue;
      }
      int number = LineNumber(line.key);
      // emplace keeps the first line number of a key, so a third occurrence also names the first
      // as the earlier one.
      auto [earlier, added] = first_lines.emplace(AsciiLowerCase(line.key), number);
      if (!added) unread.push_back({number, UnreadLine::kRepeatedKey, earlier->second});
    }
  }
  // Entries that LineNumber cannot place in content_ have no line to report.
  std::erase_if(unread, [](const UnreadLine& line) { return line.number == 0; });
  std::sort(unread.begin(), unread.end(),
            [](const UnreadLine& a, const UnreadLine& b) { return a.number < b.number; });
  return unread;
}

int IniFile::LineNumber(std::string_view text) const {
  // Compared as integers, since text may lie outside content_ and the order of pointers into
  // different objects is unspecified.
  const auto begin = reinterpret_cast<uintptr_t>(content_.data());
  const auto at = reinterpret_cast<uintptr_t>(text.data());
  if (at < begin || at >= begin + content_.size()) return 0;
  // Where each line starts, found once: a checker asks for many lines of a large file.
  if (line_starts_.empty()) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < content_.size(); ++i) {
      if (content_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), at - begin);
  return static_cast<int>(after - line_starts_.begin());
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  // When Save throws, the change remains in memory and a later Save includes it.
  Set(section, key, value);
  Save();
}

void IniFile::WriteStrings(const std::vector<Value>& values) {
  SetStrings(values);
  Save();
}

void IniFile::SetStrings(const std::vector<Value>& values) {
  for (const Value& value : values) Set(value.section, value.key, value.value);
}

void IniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section* target = FindSection(section);
  if (!target) {
    AddSection(Keep(section));
    // Fetched after AddSection, because the push_back there may have moved the sections.
    target = &sections_.back();
  }
  auto existing = target->first_keys.find(key);
  if (existing != target->first_keys.end()) {
    // Only the value changes, so the key keeps the spelling and place it had in the file.
    target->lines[existing->second].value = Keep(value);
  } else {
    AddLine(*target, {true, "", Keep(key), Keep(value)});
  }
}

void IniFile::RemoveSection(const std::string& name) {
  std::erase_if(sections_,
                [&name](const Section& section) { return SameText(section.name, name); });
  first_sections_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) first_sections_.emplace(sections_[i].name, i);
}

// A deque's emplace_back leaves its elements where they are, so views handed out earlier stay
// valid; a vector could move the strings and leave those views dangling.
std::string_view IniFile::Keep(const std::string& text) { return written_.emplace_back(text); }

std::string IniFile::Text() const {
  std::string text(had_bom_ ? kUtf8Bom : "");
  for (std::string_view comment : head_comments_) (text += comment) += "\n";
  // The empty line goes before a section unless that section opens the file; after head comments
  // even the first section gets one.
  bool first = head_comments_.empty();
  for (const Section& section : sections_) {
    if (!first) text += "\n";
    first = false;
    ((text += "[") += section.name) += "]\n";
    for (const Line& line : section.lines) {
      if (line.is_key) {
        ((text += line.key) += "=") += line.value;
      } else {
        text += line.text;
      }
      text += "\n";
    }
  }
  return text;
}

// The whole file is rewritten through a temporary file, so a failed write (full disk,
// quota) leaves the old file whole.
void IniFile::Save() const { ReplaceFileContent(file_name_, Text(), new_file_mode_); }

}  // namespace zb
