/*
 * Keeps a module's previous file as a hard link and brings links, records and module files back
 * into agreement after an interrupted run. The caller links the pending copy, writes its entry,
 * replaces the module's file, records the new version and only then gives the link its kept name.
 * Settling relies on that order: it compares the entry's look with the pending link, and its
 * version with the recorded one, to tell how far the run came.
 */
#include "update/kept_modules.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

constexpr std::string_view kKeptSuffix = ".zb-previous";
constexpr std::string_view kPendingSuffix = ".zb-previous-new";

// The look of a regular file (never through a link); nullopt for anything else.
std::optional<FileLook> LookOf(const std::string& file_name) {
  struct stat st;
  if (lstat(file_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileLook(st);
}

void RenameOrThrow(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0)
    throw FileError(FileProblem("Unable to rename file", from, errno));
}

}  // namespace

std::string KeptFileOf(const std::string& module) { return module + std::string(kKeptSuffix); }
std::string PendingKeptFileOf(const std::string& module) {
  return module + std::string(kPendingSuffix);
}

std::string KeptEntryText(const KeptEntry& entry) {
  return std::to_string(entry.look.size) + " " + std::to_string(entry.look.modified_ns) + " " +
         std::to_string(entry.look.inode) + " " + entry.version;
}

std::optional<KeptEntry> ReadKeptEntry(const IniFile& kept, const std::string& module) {
  std::istringstream in(kept.ReadString(kKeptSection, module, ""));
  KeptEntry entry;
  // The version is read up to the first blank.
  if (!(in >> entry.look.size >> entry.look.modified_ns >> entry.look.inode >> entry.version))
    return std::nullopt;
  return entry;
}

bool KeptNamesTaken(const std::vector<std::string>& modules) {
  const std::set<std::string> listed(modules.begin(), modules.end());
  if (listed.contains(kKeptFile)) return true;
  for (const std::string& module : modules) {
    // Listing both "a" and "a.zb-previous" gives true, since a's kept copy would take the other
    // module's name.
    if (listed.contains(KeptFileOf(module)) || listed.contains(PendingKeptFileOf(module)))
      return true;
  }
  return false;
}

std::optional<KeptEntry> LinkPendingCopy(const std::string& module, const std::string& recorded) {
  const std::string pending = PendingKeptFileOf(module);
  // A link left from an earlier run would make link fail with EEXIST.
  unlink(pending.c_str());
  if (link(module.c_str(), pending.c_str()) != 0) return std::nullopt;
  const std::optional<FileLook> look = LookOf(pending);
  if (!look) {
    unlink(pending.c_str());
    return std::nullopt;
  }
  // A rename changes neither size, modification time nor inode, so this look still fits once the
  // link has its kept name.
  return KeptEntry{*look, recorded};
}

void TakeKeptName(const std::string& module) {
  RenameOrThrow(PendingKeptFileOf(module), KeptFileOf(module));
}

void RemoveKeptFiles(const std::string& module) {
  unlink(PendingKeptFileOf(module).c_str());
  unlink(KeptFileOf(module).c_str());
}

void SettleKeptModule(const IniFile& kept, const std::string& module, const std::string& recorded,
                      std::vector<IniFile::Value>& changes) {
  std::optional<KeptEntry> entry = ReadKeptEntry(kept, module);
  const std::string pending = PendingKeptFileOf(module);
  // Say the entry names version 4. With 5 recorded, the link takes the kept name; with 4 still
  // recorded and a different inode under the module's name, the link goes back there.
  if (const std::optional<FileLook> pending_look = LookOf(pending)) {
    const std::optional<FileLook> module_look = LookOf(module);
    if (!entry || entry->look != *pending_look) {
      unlink(pending.c_str());  // linked before its record was written
    } else if (entry->version != recorded) {
      TakeKeptName(module);  // the new file is recorded
    } else if (!module_look || module_look->inode != pending_look->inode) {
      // The module's file is not the recorded version's: put the kept version back.
      RenameOrThrow(pending, module);
      // The rename must last before the entry is dropped. Otherwise a crash could leave the link
      // pending without an entry, and the next settling would delete it.
      if (!SyncFolderOf(module))
        throw FileError(FileProblem("Unable to flush the folder of", module, errno));
      changes.push_back({kKeptSection, module, ""});
      return;
    } else {
      unlink(pending.c_str());  // still the module's own file
    }
  }
  // Looked up after the steps above, since TakeKeptName may just have put a file there. A missing
  // file equals no look, so its entry goes too.
  const std::optional<FileLook> kept_look = LookOf(KeptFileOf(module));
  if (entry && kept_look != entry->look) {
    changes.push_back({kKeptSection, module, ""});
    entry.reset();
  }
  // Without an entry nothing tells which version the copy holds.
  if (!entry && kept_look) unlink(KeptFileOf(module).c_str());
}

void SettleKeptModules(IniFile& kept, const std::vector<std::string>& listed,
                       const std::function<std::string(const std::string&)>& recorded) {
  const std::set<std::string> modules(listed.begin(), listed.end());
  std::set<std::string> found;
  // Names come from the records and from the folder, as either can be left without the other.
  for (const std::string& module : kept.Keys(kKeptSection))
    if (!kept.ReadString(kKeptSection, module, "").empty()) found.insert(module);
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir); dir) {
    while (const dirent* file = readdir(dir.get())) {
      const std::string_view name = file->d_name;
      if (modules.contains(std::string(name))) continue;  // a listed module's own file
      for (std::string_view suffix : {kKeptSuffix, kPendingSuffix}) {
        if (name.size() > suffix.size() && name.ends_with(suffix))
          found.emplace(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  std::vector<IniFile::Value> changes;
  for (const std::string& module : found) {
    if (modules.contains(module)) {
      SettleKeptModule(kept, module, recorded(module), changes);
      continue;
    }
    RemoveKeptFiles(module);
    if (!kept.ReadString(kKeptSection, module, "").empty())
      changes.push_back({kKeptSection, module, ""});
  }
  // Files are settled before this write. If it fails, the leftover entries match no kept file and
  // the next settling drops them.
  if (!changes.empty()) WriteKeptRecords(kept, changes);
}

void WriteKeptRecords(IniFile& kept, const std::vector<IniFile::Value>& changes) {
  kept.SetStrings(changes);
  std::vector<IniFile::Value> entries;
  // The section is rebuilt from the entries that still have a value, so dropped ones leave no
  // empty lines behind.
  for (const std::string& module : kept.Keys(kKeptSection)) {
    std::string entry = kept.ReadString(kKeptSection, module, "");
    if (!entry.empty()) entries.push_back({kKeptSection, module, std::move(entry)});
  }
  kept.RemoveSection(kKeptSection);
  kept.WriteStrings(entries);
}

bool HasKeptCopy(const IniFile& kept, const std::string& module) {
  const std::optional<KeptEntry> entry = ReadKeptEntry(kept, module);
  const std::optional<FileLook> module_look = LookOf(module);
  // A copy with the module's own inode is the same file under another name, so there is nothing to
  // go back to. A missing module file does not rule the copy out.
  return entry && LookOf(KeptFileOf(module)) == entry->look &&
         (!module_look || module_look->inode != entry->look.inode);
}

}  // namespace zb
