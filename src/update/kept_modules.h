// The previous file of each replaced module, kept so that --revert can put it back. A run that
// updates a module links its file (the bytes of its recorded version, never copied) as
// "<module>.zb-previous-new" and records the link's look and that version in kept_modules.ini,
// then the new file takes the module's name and its version is recorded in uupdate.ini, and
// only then the link takes the kept name "<module>.zb-previous", in place of the copy of the
// update before: one kept copy per module.
//
// A kill at any moment leaves a state that SettleKeptModule mends. A pending link that its
// record names holds the version recorded there: while uupdate.ini still records that version
// for the module (its new file was not recorded yet, or a revert recorded the kept version and
// was stopped), the link is put back in the module's place unless it is the module's own file;
// otherwise it takes the kept name. A link that no record names, and a kept copy that does not
// look as recorded, go.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/installed_files.h"

namespace zb {

// In the application folder: "<module>=<size> <mtime in ns> <inode> <version>" per kept copy.
inline constexpr char kKeptFile[] = "kept_modules.ini";
inline constexpr char kKeptSection[] = "KEPT";

std::string KeptFileOf(const std::string& module);         // "<module>.zb-previous"
std::string PendingKeptFileOf(const std::string& module);  // "<module>.zb-previous-new"

// A kept copy as its record names it.
struct KeptEntry {
  FileLook look;
  std::string version;
};
std::string KeptEntryText(const KeptEntry& entry);
// module's entry in kept (kKeptFile as read); nullopt for none (an empty value) or a damaged one.
std::optional<KeptEntry> ReadKeptEntry(const IniFile& kept, const std::string& module);

// True when a kept file's name of a listed module, or kKeptFile, is a listed module: no copy
// is then kept in that run.
[[nodiscard]] bool KeptNamesTaken(const std::vector<std::string>& modules);

// Links module's file as its pending kept copy of version recorded; the entry to record once
// the new file has taken the name, nullopt when the file cannot be linked (it is then not kept).
std::optional<KeptEntry> LinkPendingCopy(const std::string& module, const std::string& recorded);

// Once the entry is recorded: the pending copy takes the kept name. Throws FileError.
void TakeKeptName(const std::string& module);

// Deletes module's kept copy and pending copy; what is not there is no error.
void RemoveKeptFiles(const std::string& module);

// Settles module's kept files with kept (as read) and recorded, the version uupdate.ini records
// for it, into a state a finished run leaves (see above); the changes its record needs (an
// empty value drops an entry) are added to changes. Throws FileError when a file cannot be put
// back.
void SettleKeptModule(const IniFile& kept, const std::string& module, const std::string& recorded,
                      std::vector<IniFile::Value>& changes);

// Settles the kept files of every listed module in the working directory (recorded gives the
// version uupdate.ini records for one) and deletes those of modules no longer listed,
// recording the changes in kept (one rewrite, when there are any). Throws FileError.
void SettleKeptModules(IniFile& kept, const std::vector<std::string>& listed,
                       const std::function<std::string(const std::string&)>& recorded);

// Applies changes to kept (an empty value drops an entry) and rewrites the file, holding only
// the entries of kept copies.
void WriteKeptRecords(IniFile& kept, const std::vector<IniFile::Value>& changes);

// Whether module's kept copy is the one its record in kept names (and not its own file).
[[nodiscard]] bool HasKeptCopy(const IniFile& kept, const std::string& module);

}  // namespace zb
