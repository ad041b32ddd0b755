// Small text rules shared by the INI files, number parsing and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zb {

// Without the blanks and control characters at both ends.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// text with ASCII capital letters made small: a key for names compared as SameText does.
inline std::string AsciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return lower;
}

// Equal without regard to ASCII letter case.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Hash and equality for names compared as SameText does (INI keys and sections, the
// manifest's module names), for unordered containers.
struct CaseBlindHash {
  size_t operator()(std::string_view text) const {
    size_t hash = 14695981039346656037u;  // FNV-1a over the small letters
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    return hash;
  }
};
struct CaseBlindEqual {
  bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

// message as a sentence for the user: with a full stop at its end, added when it has none.
inline std::string WithFullStop(std::string message) {
  if (message.empty() || message.back() != '.') message += '.';
  return message;
}

}  // namespace zb
