#include "update/folder_policy.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"

namespace zb {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kKeys[] = {"hold", "hold_until", "version_prefix"};

// The policy as read, and where its lines are (numbers from 1; 0 when missing), so that a
// rewrite changes only the hold= line.
struct ParsedPolicy {
  FolderPolicy policy;
  int section_line = 0;
  int hold_line = 0;
};

// The lines of text, each with its line end (the last one may have none).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// The unix time at which the day of a "YYYY-MM-DD" text begins (UTC); nullopt for a text that
// is no such date.
std::optional<int64_t> DayStart(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  const Result<int64_t> start = ParseRolloutTime(std::string(text) + "T00:00:00Z");
  if (!start) return std::nullopt;
  return *start;
}

// Whether value can start a version: versions are digits with one ".".
bool IsVersionPrefix(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
         std::count(value.begin(), value.end(), '.') <= 1;
}

// Reads one key's value into policy; the problem with it otherwise.
std::optional<std::string> ReadValue(const std::string& key, const std::string& value,
                                     FolderPolicy& policy) {
  const std::string shown = key + "=" + QuotedName(value);
  if (value.empty()) return std::nullopt;  // an empty value sets nothing
  if (key == "hold") {
    for (std::string_view rest = value;;) {
      const size_t comma = rest.find(',');
      const std::string name(TrimBlanks(rest.substr(0, comma)));
      if (name.empty()) return shown + " lists an empty module name";
      if (name == kHoldAll) {
        policy.hold_all = true;
      } else if (!IsPlainFileName(name)) {
        return shown + ": " + QuotedName(name) + " is no module name";
      } else {
        policy.held.push_back(name);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (policy.hold_all && !policy.held.empty())
      return shown + ": \"*\" holds every module and stands alone";
  } else if (key == "hold_until") {
    policy.hold_until = DayStart(value);
    if (!policy.hold_until) return shown + " is no date: write the day as YYYY-MM-DD (2027-02-01)";
  } else if (!IsVersionPrefix(value)) {
    return shown + " can start no version: versions are digits with one \".\" (201106.0)";
  } else {
    policy.version_prefix = value;
  }
  return std::nullopt;
}

// The policy that text (the file's bytes) gives; the failure names file_name and the line.
Result<ParsedPolicy> ParsePolicy(std::string_view text, const std::string& file_name) {
  ParsedPolicy parsed;
  std::vector<std::pair<std::string, int>> given;  // each key read, with its line
  const std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const auto problem = [&](const std::string& what) {
      return Failed(file_name + ":" + std::to_string(number) + ": " + what);
    };
    std::string_view line = lines[i];
    if (i == 0 && line.starts_with(kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = TrimBlanks(line.substr(1, line.size() - 2));
      if (!SameText(name, kPolicySection))
        return problem(std::string(line) + " is no section of " + file_name + ": it has [" +
                       kPolicySection + "] alone");
      if (parsed.section_line)
        return problem("a second [" + std::string(kPolicySection) + "] (the first is on line " +
                       std::to_string(parsed.section_line) + ")");
      parsed.section_line = number;
      continue;
    }
    const size_t equals = line.find('=');
    const std::string key =
        equals == std::string_view::npos ? "" : AsciiLowerCase(TrimBlanks(line.substr(0, equals)));
    if (key.empty()) {
      return problem(QuotedName(line) + " is no INI line: write [" + kPolicySection +
                     "], key=value, or a comment that starts with \";\"");
    }
    if (!parsed.section_line)
      return problem(QuotedName(line) + " comes before [" + kPolicySection + "]");
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      return problem(QuotedName(key) + " is no setting of [" + kPolicySection +
                     "]: it takes hold, hold_until and version_prefix");
    for (const auto& [earlier, at] : given) {
      if (earlier == key)
        return problem(key + " is given twice (first on line " + std::to_string(at) + ")");
    }
    given.emplace_back(key, number);
    std::string_view value = TrimBlanks(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (std::optional<std::string> wrong = ReadValue(key, std::string(value), parsed.policy))
      return problem(*wrong);
    if (key == "hold") parsed.hold_line = number;
  }
  return parsed;
}

// The file's bytes; none (empty) when it is missing.
Result<std::string> ReadPolicyText(const std::string& file_name) {
  std::string text;
  try {
    std::ignore = ReadWholeFile(file_name, text);
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  return text;
}

}  // namespace

bool FolderPolicy::HoldsInForce(int64_t now) const { return !hold_until || now < *hold_until; }

bool FolderPolicy::Holds(const std::string& name, int64_t now) const {
  return HoldsInForce(now) && (hold_all || std::find(held.begin(), held.end(), name) != held.end());
}

bool FolderPolicy::Allows(const std::string& version) const {
  return version.starts_with(version_prefix);
}

Result<FolderPolicy> ReadFolderPolicy(const std::string& file_name) {
  Result<std::string> text = ReadPolicyText(file_name);
  if (!text) return text.failure();
  Result<ParsedPolicy> parsed = ParsePolicy(*text, file_name);
  if (!parsed) return parsed.failure();
  return std::move(parsed->policy);
}

Done AddHolds(const std::vector<std::string>& names, const std::string& file_name) {
  Result<std::string> text = ReadPolicyText(file_name);
  if (!text) return text.failure();
  Result<ParsedPolicy> parsed = ParsePolicy(*text, file_name);
  if (!parsed) return parsed.failure();
  if (parsed->policy.hold_all) return {};
  std::vector<std::string> held = parsed->policy.held;
  for (const std::string& name : names)
    if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(name);
  if (held.size() == parsed->policy.held.size()) return {};
  std::string hold_line = "hold=";
  for (size_t i = 0; i < held.size(); ++i) hold_line += (i ? "," : "") + held[i];

  std::vector<std::string_view> lines = SplitLines(*text);
  std::string rewritten;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    if (number == parsed->hold_line) {
      // The line's own end stays (CRLF where the admin's editor writes it).
      const size_t end = lines[i].find_last_not_of("\r\n") + 1;
      rewritten += hold_line + std::string(lines[i].substr(end));
      if (end == lines[i].size()) rewritten += "\n";
      continue;
    }
    rewritten += lines[i];
    if (number == parsed->section_line && !parsed->hold_line) {
      if (!lines[i].ends_with('\n')) rewritten += "\n";
      rewritten += hold_line + "\n";
    }
  }
  if (!parsed->section_line) {
    if (!rewritten.empty() && !rewritten.ends_with('\n')) rewritten += "\n";
    rewritten += "[" + std::string(kPolicySection) + "]\n" + hold_line + "\n";
  }
  try {
    ReplaceFileContent(file_name, rewritten, 0644);
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  return {};
}

bool CanBeHeld(const std::string& name) {
  return IsPlainFileName(name) && name != kHoldAll && name.find(',') == std::string::npos &&
         TrimBlanks(name).size() == name.size();
}

std::string HeldLine(const std::string& name, const std::string& offered) {
  return name + ": held by policy.ini (" + offered + " offered)";
}

}  // namespace zb
