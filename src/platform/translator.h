// The interface language: a catalogue of translated texts, found beside the executable and
// applied to the program's texts, the platform's own messages and every window.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zb {

// The places where a catalogue for lang is looked for, in order: every ".po" place first,
// then every ".mo" place. exe_dir ends with "/"; exe_name is the file name of the executable.
std::vector<std::string> CatalogueCandidates(const std::string& exe_dir,
                                             const std::string& exe_name, const std::string& lang);

// Reads a .po (through libgettextpo) or .mo catalogue into msgid -> msgstr; untranslated,
// fuzzy and obsolete entries are left out. An unreadable file gives an empty catalogue.
std::map<std::string, std::string> ReadCatalogue(const std::string& file_name);

// Sets the interface language: the first catalogue found among CatalogueCandidates becomes
// the one Tr() uses; none found leaves the built-in texts in force. Returns the file used, or "".
std::string SetDefaultLang(const std::string& exe_dir, const std::string& exe_name,
                           const std::string& lang);

// The translation of text in the catalogue in force, or text itself.
std::string Tr(const std::string& text);

}  // namespace zb
