/*
 * Examines a download folder by the installers' rules and tells every problem to a ProblemSink as
 * soon as it is found. The two entry points, CheckContents and CheckFolder, wrap the folder in a
 * FolderCheck, which lists it once, builds the paths and counts the problems; the helpers report
 * through it. The manifest is read first, because it fills the FolderContents (modules, files to
 * be signed, installer version) that the version, digest, patch and signature checks then use.
 * Digests, release sections and expiry of the default manifest are looked at only when the folder
 * shows signs of being signed. What is worth telling but is no problem, such as a rollout's
 * progress, is gathered in a text for the caller to print.
 */
#include "publish/folder_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/text.h"
#include "platform/version_resource.h"
#include "publish/program_linkage.h"
#include "update/rules/patch_names.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/trust/manifest_trust.h"
#include "update/trust/sha256.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

// What the folder holds under a name, its symbolic links not followed.
enum class Entry { kMissing, kRegularFile, kSymbolicLink, kOther };

// The problems of one download folder, reported under the folder's name as given.
class FolderCheck {
 public:
  // The sink is kept by reference, so it has to outlive this object; a temporary made for the call
  // of CheckFolder or CheckContents does. Closing slashes are dropped, so "dl/" gives paths such
  // as "dl/version_zmb.ini".
  FolderCheck(const std::string& folder, const ProblemSink& report)
      : folder_(FolderName(folder)), report_(report) {}
  const std::string& Folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The overload with an error_code returns false instead of throwing when the path is missing or
  // cannot be examined. It follows links, so a link to a folder will do.
  bool IsFolder() const {
    std::error_code error;
    return std::filesystem::is_directory(folder_, error);
  }
  // A problem of the file name in the folder.
  void Add(const std::string& name, int line, std::string text) {
    Tell({Path(name), line, std::move(text)});
  }
  void AddForFolder(std::string text) { Tell({folder_, 0, std::move(text)}); }
  // Told as it is found, like a problem, but not counted as one.
  void Warn(const std::string& name, std::string text) {
    // Goes past Tell on purpose: problems_ stays as it is, so a warning alone neither blocks an
    // upload nor changes the exit status.
    report_({Path(name), 0, std::move(text), /*warning=*/true});
  }
  size_t Problems() const { return problems_; }

  // The folder is listed once: a manifest may name a million files, most of them missing.
  Entry EntryOf(const std::string& name) {
    // The listing is kept for the life of this object, so a file that comes or goes during the
    // check is not noticed here; code that opens files later has to cope with their absence.
    if (!entries_) ListFolder();
    auto found = entries_->find(name);
    return found == entries_->end() ? Entry::kMissing : found->second;
  }
  // Every name in the folder, sorted.
  std::vector<std::string> Names() {
    if (!entries_) ListFolder();
    std::vector<std::string> names;
    // An unordered_map has no fixed order; the sort below makes reports come out alike from run to
    // run.
    for (const auto& [name, entry] : *entries_) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void Tell(const Problem& problem) {
    ++problems_;
    report_(problem);
  }

  void ListFolder() {
    entries_.emplace();
    // closedir runs on every way out, also when storing a name throws.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder_.c_str()), closedir);
    if (!dir) throw FileError(FileProblem("Unable to read the folder", folder_, errno));
    while (const dirent* entry = readdir(dir.get())) {
      unsigned char type = entry->d_type;
      // Some file systems do not give the type with the name. lstat supplies it without following
      // a link; an entry that vanished in between is left out and so counts as missing. DT_DIR
      // here stands for everything else, which becomes kOther below, as a folder does.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (lstat(Path(entry->d_name).c_str(), &st) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_DIR;
      }
      (*entries_)[entry->d_name] = type == DT_REG   ? Entry::kRegularFile
                                   : type == DT_LNK ? Entry::kSymbolicLink
                                                    : Entry::kOther;
    }
  }

  std::string folder_;
  const ProblemSink& report_;
  size_t problems_ = 0;
  // Empty until EntryOf or Names first needs it; an empty map, in contrast, is a listing that
  // found nothing.
  std::optional<std::unordered_map<std::string, Entry>> entries_;
};

constexpr char kSymbolicLink[] =
    "a symbolic link: an upload copies the link and not the file, so installers would get 404 "
    "for it; copy the file in instead";

// Each text names what the installer makes of the line, as the file still parses: of a repeated
// key or section the earlier line wins.
std::string UnreadLineText(const IniFile::UnreadLine& line) {
  switch (line.kind) {
    case IniFile::UnreadLine::kRepeatedKey:
      return "this key repeats line " + std::to_string(line.earlier) +
             ", which is the one the installer reads";
    case IniFile::UnreadLine::kRepeatedSection:
      return "this section repeats line " + std::to_string(line.earlier) +
             "; the installer reads only the first";
    case IniFile::UnreadLine::kNoKey:
      break;
  }
  return "neither [section], key=value nor a ; comment: the installer skips this line";
}

// Why name is no plain file name, for the report.
std::string NotPlainReason(const std::string& name) {
  // unsigned char matters: a byte of a UTF-8 letter such as 0xC3 is 195 here, but -61 as a signed
  // char, and would pass for a control character.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return " (it holds the control character " +
             QuotedName(std::string(1, static_cast<char>(c))) + ")";
    }
  }
  // Other reasons get no addition; the caller's sentence is complete without one.
  return "";
}

// A manifest of the folder: the default one, or a channel's, whose modules lie under their
// content names only.
struct ManifestFile {
  const char* name;
  bool plain_files;  // its modules lie under their own names too
};
// The flag decides what a listed module must have: a file under its own name here, an entry in
// [CONTENT] for the channel.
constexpr ManifestFile kDefaultManifest{kManifestFile, true};
constexpr ManifestFile kChannelManifest{kBetaManifestFile, false};

// The first three tests end the function, since a name that fails one is of no use as a file name
// or key and would only cause follow-up reports. After them the file and the version are judged
// independently, so one run shows both faults.
void CheckModule(FolderCheck& check, const IniFile& manifest, const ManifestFile& file,
                 const std::string& module, int list_line, FolderContents& contents) {
  const std::string name = QuotedName(module);
  if (!IsPlainFileName(module)) {
    check.Add(file.name, list_line,
              "the module name " + name + " is not a plain file name" + NotPlainReason(module) +
                  ": the installer skips it");
    return;
  }
  if (auto problem = ServedNameProblem(module)) {
    check.Add(file.name, list_line,
              "the module name " + name + " cannot be served as it is: " + *problem);
    return;
  }
  if (!IsUsableKey(module)) {
    check.Add(file.name, list_line,
              "the module name " + name + " cannot be a key of the manifest (blanks " +
                  "at an end, an \"=\" or a leading \";\"): its version is never found");
    return;
  }
  if (!file.plain_files) {
    // LineOf gives 0 for a key that is not there. That the content-named file exists is left to
    // CheckReleaseSections.
    if (manifest.LineOf(kContentSection, module) == 0)
      check.Add(file.name, list_line,
                "the module " + name + " has no content name in [CONTENT], the only name under " +
                    "which a channel serves it");
  } else {
    switch (check.EntryOf(module)) {
      case Entry::kRegularFile:
        // Only regular files get on this list, and only for a manifest with plain files. The
        // digest and patch checks go through it later, so a missing module is not reported a
        // second time there.
        contents.signed_files.push_back(module);
        break;
      case Entry::kSymbolicLink:
        check.Add(module, 0, kSymbolicLink);
        break;
      // Covers a missing name and a folder of that name alike. There may be no file to point at,
      // so the manifest's line is given, whereas a link is reported under its own name.
      default:
        check.Add(file.name, list_line,
                  "the module " + name + " is listed, but the folder has no file of that name");
    }
  }
  const int line = manifest.LineOf(kVersionSection, module);
  if (line == 0) {
    // An absent key has no line of its own, so the line of the module list stands in for it.
    check.Add(file.name, list_line,
              "the module " + name + " has no version key: its version counts as 0, " +
                  "so the installer never updates it");
  } else if (auto problem = ListedVersionProblem(ReadModuleVersion(manifest, module))) {
    check.Add(file.name, line, "the version of " + name + ": " + *problem);
  }
}

void CheckManifest(FolderCheck& check, const IniFile& manifest, const ManifestFile& file,
                   FolderContents& contents) {
  for (const IniFile::UnreadLine& line : manifest.UnreadLines()) {
    check.Add(file.name, line.number, UnreadLineText(line));
  }
  // The whole list is the value of one key, so every problem of a listed name points to this line.
  const int list_line = manifest.LineOf(kVersionSection, kModulesKey);
  if (list_line == 0) {
    check.Add(file.name, 0,
              "no key \"moduls\" in a section [VERSION]: the installer sees no modules");
    return;
  }
  const std::vector<std::string> modules = ReadModuleList(manifest);
  // The length of the list as read, before the loop below passes over repeated names.
  contents.modules = modules.size();
  // The first of each name: two that differ only in letter case would share their keys.
  std::unordered_set<std::string_view, CaseBlindHash, CaseBlindEqual> seen;
  // The set holds views into modules, which has to stay unchanged while the set is in use.
  seen.reserve(modules.size());
  for (const std::string& module : modules) {
    // When the name is already there, first leads to the earlier spelling. After "a.so", a second
    // "a.so" is passed over silently, while "A.so" is reported and not examined further, because
    // its keys would be those of "a.so".
    auto [first, added] = seen.insert(module);
    if (!added && *first == module) continue;  // installed twice over; harmless
    if (!added) {
      check.Add(file.name, list_line,
                "the modules " + QuotedName(*first) + " and " + QuotedName(module) +
                    " differ only in letter case, so they share their keys in the manifest");
      continue;
    }
    CheckModule(check, manifest, file, module, list_line, contents);
  }
}

// Whether name is a regular file of the folder (the client library, the installer, a listed
// patch or content-named file): a symbolic link is a problem of name's, no file at all the
// problem missing, told of listing at line (of name itself when no listing is given).
bool CheckFileEntry(FolderCheck& check, const std::string& name, const std::string& missing,
                    const std::string& listing = "", int line = 0) {
  // Anything that is neither a regular file nor a link, such as a folder, gets the text for a
  // missing file too. A true result is the only one without a report.
  switch (check.EntryOf(name)) {
    case Entry::kRegularFile:
      return true;
    case Entry::kSymbolicLink:
      check.Add(name, 0, kSymbolicLink);
      return false;
    default:
      check.Add(listing.empty() ? name : listing, line, missing);
      return false;
  }
}

// Leaves one of three states: both versions set, only file_version set (the stamp was read but
// gives no usable version), or neither. Later steps ask for the one they need.
void ReadInstallerVersion(FolderCheck& check, FolderContents& contents) {
  if (!CheckFileEntry(check, kInstallerName,
                      "missing: installers download it to update themselves")) {
    return;
  }
  try {
    // Stored before the conversion, because the handler for IndexError quotes it. A stamp such as
    // "20.11.5", with three parts, ends there.
    contents.file_version = ReadFileVersion(check.Path(kInstallerName));
    contents.version = VersionStringFromFileVersion(*contents.file_version);
  } catch (const IndexError&) {
    check.Add(
        kInstallerName, 0,
        "its FileVersion " + QuotedName(*contents.file_version) + " has fewer than four parts");
    return;
  } catch (const Error& error) {
    check.Add(kInstallerName, 0, error.what());
    return;
  }
  if (auto problem = VersionNumberProblem(*contents.version)) {
    check.Add(
        kInstallerName, 0,
        "its FileVersion " + QuotedName(*contents.file_version) + " gives no version: " + *problem);
    // An unusable version must not be compared with version_zmb.html, which would add a misleading
    // second report. file_version stays, so the installer's libraries are still examined.
    contents.version.reset();
  }
}

void CheckVersionFile(FolderCheck& check, const FolderContents& contents) {
  std::string text;
  if (!ReadWholeFile(check.Path(kRemoteVersionFile), text)) {
    check.Add(kRemoteVersionFile, 0,
              "missing: installers compare its first line with their own version");
    return;
  }
  const std::optional<std::string> line = FirstLine(text);
  if (!line) {
    check.Add(kRemoteVersionFile, 1, "empty: the first line must be the installer's version");
    return;
  }
  if (auto problem = VersionNumberProblem(*line)) {
    check.Add(kRemoteVersionFile, 1, *problem);
    return;
  }
  // Compares what ParseVersion makes of the two and not their text. Without a version from the
  // installer the comparison is left out, the reason having been reported. Where version is set,
  // file_version is set as well, so the message may use both.
  if (contents.version && ParseVersion(*line) != ParseVersion(*contents.version)) {
    check.Add(kRemoteVersionFile, 1,
              QuotedName(*line) + " differs from the version of " + kInstallerName + ", " +
                  *contents.version + " (its FileVersion is " + *contents.file_version + ")");
  }
}

// Installers hand over only to a new installer that starts on their system, so one built for
// the vendor's machine alone keeps every customer at the old version: told, not refused.
void CheckInstallerLinkage(FolderCheck& check) {
  ProgramLinkage linkage;
  try {
    linkage = ReadProgramLinkage(check.Path(kInstallerName));
  } catch (const Error& error) {
    // Not being able to read the libraries says nothing about whether the installer starts
    // elsewhere, so this too is a warning and the check goes on.
    check.Warn(kInstallerName, std::string("the libraries it needs cannot be read (") +
                                   error.what() + "); installers take it only where it starts");
    return;
  }
  if (!linkage.portable) {
    check.Warn(kInstallerName,
               "not the build that ships (scripts/build-portable): it may not start on other "
               "systems than this one, and installers there keep their old version");
  }
  std::vector<std::string> others;
  for (const std::string& library : linkage.needed) {
    // A library may be named more than once; the search keeps each name once, in the order of
    // first appearance.
    if (!IsPortableLibrary(library) &&
        std::find(others.begin(), others.end(), library) == others.end()) {
      others.push_back(library);
    }
  }
  if (others.empty()) return;
  std::string list;
  for (const std::string& library : others) list += (list.empty() ? "" : ", ") + library;
  check.Warn(kInstallerName, "it needs " + list +
                                 ", beyond the C library family and GTK 2: systems without " +
                                 (others.size() == 1 ? "it" : "them") +
                                 " cannot start it and keep their old installer");
}

// Whether the folder holds a signature or a size or digest entry: then it is meant to be
// signed.
bool IsSigned(const FolderCheck& check, const FolderContents& contents) {
  // A single trace is enough. A folder signed only in part is thus checked as a signed one and its
  // gaps are reported, instead of passing as not signed.
  for (const char* name : {kManifestFile, kInstallerName}) {
    if (FileExists(check.Path(std::string(name) + kSignatureSuffix))) return true;
  }
  // Without a manifest there are no entries to look for, and the pointer is null.
  if (!contents.manifest) return false;
  for (const std::string& name : contents.signed_files) {
    if (contents.manifest->LineOf(kSha256Section, name) != 0 ||
        contents.manifest->LineOf(kSizeSection, name) != 0) {
      return true;
    }
  }
  return false;
}

// Compares the manifest's sizes and digests of files with the files, as installers will:
// where they would refuse a file, every entry that differs from what signing writes is
// reported.
void CheckSignedContents(FolderCheck& check, const IniFile& manifest, const char* manifest_file,
                         const std::vector<std::string>& files) {
  // Reads each file in full to get its real size and digest, so the time taken grows with the size
  // of the release.
  for (const std::string& name : files) {
    if (!FileExists(check.Path(name))) continue;  // gone meanwhile
    const ExpectedContent actual = ContentOfFile(check.Path(name));
    const std::optional<ExpectedContent> listed = SignedContent(manifest, name);
    // The installers' view comes first: if they would take the file, differences in how an entry
    // is written do not matter. Only for a refused file are the entries compared as text, one by
    // one, so with a right size and a wrong digest only the digest is reported.
    if (listed && HasContent(*listed, actual.size, actual.sha256)) continue;
    for (const IniFile::Value& entry : SignedContentEntries(name, actual)) {
      const std::string what = entry.section == kSha256Section ? "SHA-256" : "size";
      const int line = manifest.LineOf(entry.section, name);
      const std::string text = manifest.ReadString(entry.section, name, "");
      if (line == 0) {
        check.Add(manifest_file, 0,
                  "no entry for " + QuotedName(name) + " in section [" + entry.section + "]");
      } else if (text != entry.value) {
        check.Add(manifest_file, line,
                  "the " + what + " of " + QuotedName(name) + " is " + entry.value + ", not " +
                      QuotedName(text) + " (changed after signing?)");
      }
    }
  }
}

// Whether the folder holds name, a file that listing (at line) names as what of module.
bool HasListedFile(FolderCheck& check, const std::string& name, const std::string& what,
                   const std::string& module, const std::string& listing, int line) {
  return CheckFileEntry(check, name,
                        what + " " + QuotedName(name) + " of " + QuotedName(module) +
                            " is listed, but the folder has no file of that name",
                        listing, line);
}

// The patches the manifest lists for its modules, each a regular file of the folder (else
// reported); installers fetch them like modules.
std::vector<std::string> ListedPatches(FolderCheck& check, const FolderContents& contents) {
  // The caller has made sure that there is a manifest. Patches are looked up only for modules
  // found as regular files.
  std::vector<std::string> patches;
  for (const std::string& module : contents.signed_files) {
    // signed_files holds the client library too, for which no patches are looked up.
    if (module == kClientLibrary) continue;
    for (const std::string& base : ListedPatchBases(*contents.manifest, module)) {
      // The manifest lists only the bases; the file name is put together from module and base, in
      // the form MODULE.<16 hex digits>.zpatch.
      const std::string name = PatchFileName(module, base);
      if (HasListedFile(check, name, "the patch", module, kManifestFile,
                        contents.manifest->LineOf(kPatchSection, module)))
        patches.push_back(name);
    }
  }
  return patches;
}

// Installers refuse a manifest signed more than a day ahead of their clock.
std::optional<std::string> FutureSigningProblem(int64_t signed_at, int64_t now) {
  if (!SignedInTheFuture(signed_at, now)) return std::nullopt;
  return "signed at " + UtcTime(signed_at) + ", more than a day ahead of this machine's clock (" +
         UtcTime(now) + "): installers refuse it";
}

void CheckSignature(FolderCheck& check, const std::string& name, const PublicKey& key,
                    int64_t now) {
  // The signature lies beside its file under the same name with a suffix, and problems are
  // reported under the signature's name, not the signed file's.
  const std::string signature_name = name + kSignatureSuffix;
  std::string text, bytes;
  if (!ReadWholeFile(check.Path(signature_name), text)) {
    check.Add(
        signature_name, 0,
        "missing: an installer with a public key refuses " + QuotedName(name) + " without it");
    return;
  }
  if (!ReadWholeFile(check.Path(name), bytes)) return;  // reported as missing already
  // The installer's own rule, so the two never disagree.
  std::string_view content = bytes;
  const auto verified = VerifySignature(key, name, MessagePieces(&content, 1), text);
  if (verified) {
    // The signing time is judged for manifests only; for the installer a signature that verifies
    // is enough.
    if (name == kInstallerName) return;
    if (auto ahead = FutureSigningProblem(*verified, now)) check.Add(signature_name, 3, *ahead);
    return;
  }
  const SignatureProblem& problem = verified.failure();
  // The kinds need different remedies, so they get different texts: the file is no signature at
  // all, it does not fit the key or the content, or its trusted comment is at fault.
  switch (problem.kind) {
    case SignatureProblem::Kind::kMalformed:
      check.Add(signature_name, 0, "not a minisign signature: " + problem.reason);
      break;
    case SignatureProblem::Kind::kNotVerified:
      check.Add(signature_name, 0, "does not verify: " + problem.reason);
      break;
    case SignatureProblem::Kind::kTrustedComment:  // its third line
      check.Add(signature_name, 3, problem.reason + ": installers refuse it");
      break;
  }
}

// The release sections of a manifest, read by the installers' rules, and the content-named
// files they list: each a regular file whose bytes the manifest signs, and [CONTENT] naming
// the bytes of the plain file where there is one. nullopt when the sections are malformed.
std::optional<ReleaseSections> CheckReleaseSections(FolderCheck& check, const IniFile& manifest,
                                                    const ManifestFile& file) {
  // When the sections do not parse, nothing they list can be relied on, so the content-named files
  // are not looked at and the caller prints no rollout state.
  Result<ReleaseSections, SectionProblem> sections = ReadReleaseSections(manifest);
  if (!sections) {
    const SectionProblem& problem = sections.failure();
    check.Add(file.name, problem.line,
              "[" + problem.section + "] " + problem.reason + ": installers stop at this manifest");
    return std::nullopt;
  }
  std::vector<std::string> present;
  for (const char* section : {kContentSection, kRolloutContentSection}) {
    for (const std::string& module : manifest.Keys(section)) {
      const std::string name = manifest.ReadString(section, module, "");
      const int line = manifest.LineOf(section, module);
      // Files that are missing or links have just been reported and are kept out of the digest
      // check below.
      if (!HasListedFile(check, name, "the content-named file", module, file.name, line)) continue;
      present.push_back(name);
      // Only [CONTENT] has to match the plain file. A rollout's files differ from it by design,
      // since groups not yet reached keep the previous release, and a channel has no plain files.
      if (section != kContentSection || !file.plain_files) continue;
      const std::optional<ExpectedContent> plain = SignedContent(manifest, module);
      const std::optional<ExpectedContent> named = SignedContent(manifest, name);
      // Compares the two signed entries with each other, without reading a file. If one is absent
      // there is nothing to compare, and the digest check of that file reports the gap.
      if (plain && named && !HasContent(*plain, named->size, named->sha256)) {
        check.Add(file.name, line,
                  "the content-named file " + QuotedName(name) + " is signed with other bytes " +
                      "than " + QuotedName(module) + ": installers that read [CONTENT] would " +
                      "install another file as the same version");
      }
    }
  }
  CheckSignedContents(check, manifest, file.name, present);
  // Moved out of the Result, which is a local about to end, to spare a copy of all sections.
  return std::move(*sections);
}

// A rollout's state at now, for the vendor: groups reached, a halt, when each group starts,
// the modules it rolls out and the critical ones. Empty without a rollout.
std::string RolloutState(const std::string& folder, const IniFile& manifest,
                         const ReleaseSections& sections, int64_t now) {
  if (!sections.rollout) return "";
  const Rollout& rollout = *sections.rollout;
  // The number of groups whose turn has come by now; the list of groups below uses it to mark
  // them.
  const int reached = rollout.GroupsReached(now);
  std::string state = folder + ": rollout from " + RolloutTimeText(rollout.start) +
                      ", one group every " + RolloutIntervalText(rollout.interval) + "; ";
  if (rollout.halted) state += "halted at " + RolloutTimeText(*rollout.halted) + "; ";
  state += std::to_string(reached) + " of " + std::to_string(kRolloutGroups) +
           " groups reached at " + RolloutTimeText(now) +
           (rollout.halted ? ", no further group takes it\n" : "\n");
  for (const std::string& module : ReadModuleList(manifest)) {
    // Null for a module that is not part of the rollout. For the others both versions are shown:
    // the new one and, from [VERSION], the one that groups still waiting keep.
    if (const RolledOutModule* rolled_out = sections.RolledOut(module)) {
      state += "  " + module + ": " + rolled_out->version +
               " rolls out (groups not reached: " + ReadModuleVersion(manifest, module) + ")\n";
    }
  }
  for (int group = 0; group < kRolloutGroups; ++group) {
    state += "  group " + RolloutGroupText(group) + ": from " +
             RolloutTimeText(rollout.GroupStart(group));
    // Asked before the comparison with reached, since a halt shuts a group out for good although
    // its start time is still printed. A group that is merely waiting gets no remark.
    if (!rollout.Reaches(group)) {
      state += ", never (halted before)";
    } else if (group < reached) {
      state += ", reached";
    }
    state += "\n";
  }
  if (!rollout.critical.empty()) {
    std::string list;
    for (const std::string& module : rollout.critical) list += (list.empty() ? "" : ", ") + module;
    state += "  critical (every group at once): " + list + "\n";
  }
  return state;
}

// A signed manifest's [TRUST] by the installers' rules: its expiry told on state, warned about
// when less than a quarter of its duration (from the signing) is left and a problem once
// installers refuse it; and, where it announces a key, the key that signed it and that one.
void CheckTrust(FolderCheck& check, const IniFile& manifest, const std::string& name, int64_t now,
                std::string& state) {
  const Result<ManifestTrust, SectionProblem> trust = ReadManifestTrust(manifest);
  // An absent [TRUST] is not this case: expires and next_key are then simply not set, and the
  // blocks below are passed over.
  if (!trust) {
    check.Add(name, trust.failure().line,
              "[TRUST] " + trust.reason() + ": installers stop at this manifest");
    return;
  }
  std::optional<Signature> signature;
  // The signature is parsed here but not verified, as that takes a key and is CheckSignature's
  // task. If it is missing or malformed, the warning about the last quarter and the line about the
  // keys are left out without a report.
  if (std::string text; ReadWholeFile(check.Path(name + kSignatureSuffix), text)) {
    if (Result<Signature> parsed = ParseSignature(text)) signature = std::move(*parsed);
  }
  const std::string path = check.Path(name);
  if (const std::optional<int64_t> expires = trust->expires) {
    const std::string when = RolloutTimeText(*expires);
    // The three ranges are: expired beyond the slack, a problem; not yet expired; and expired
    // within the slack, which is only told. With a slack of one day, a manifest that expired 6
    // hours ago is shown as accepted for 18 hours more.
    if (ExpiredBeyondSlack(*expires, now)) {
      check.Add(name, manifest.LineOf(kTrustSection, kTrustExpiresKey),
                "expired on " + when + ", more than a day ago: installers refuse it as an old " +
                    "copy; sign it again with zembrant-publish refresh --key KEY --expires " +
                    "DURATION FOLDER");
      return;
    }
    if (*expires >= now) {
      state += path + ": expires on " + when + " (in " + DurationText(*expires - now) + ")\n";
    } else {
      state += path + ": expired on " + when + " (" + DurationText(now - *expires) +
               " ago); installers take it for " + DurationText(*expires + kExpirySlack - now) +
               " more\n";
    }
    const std::optional<int64_t> signed_at =
        signature ? ParseTrustedComment(signature->trusted_comment).timestamp : std::nullopt;
    // Multiplying by 4 avoids the rounding of a division. For 30 days, 2592000 s, the warning
    // starts below 648000 s, or 7.5 days: 7 days left give 2419200, which is less, and 8 days give
    // 2764800, which is not. Within the slack the time left is negative, so the warning comes then
    // too. The test against signed_at keeps the duration positive.
    if (signed_at && *signed_at < *expires && (*expires - now) * 4 < *expires - *signed_at) {
      // Measured from signing to expiry, so the command suggested asks for the same duration
      // again.
      const std::string duration = RolloutIntervalText(*expires - *signed_at);
      check.Warn(name, "less than a quarter of its " + duration + " is left before it expires on " +
                           when + ": sign it again with zembrant-publish refresh --key KEY " +
                           "--expires " + duration + " FOLDER");
    }
  }
  // The signing key is named only beside an announced one, where the vendor has to tell the two
  // apart.
  if (signature && trust->next_key) {
    state += path + ": signed by key " + KeyIdText(signature->key_id) +
             "; announces the next key " + KeyIdText(trust->next_key->key_id) + "\n";
  }
}

// A channel's manifest beside the default one: the same rules and key, its modules under
// their content names only. The number of modules it lists.
size_t CheckChannel(FolderCheck& check, const ManifestFile& file,
                    const std::optional<PublicKey>& key, int64_t now, std::string& state) {
  // The caller has ruled out a missing entry, so the default case is something like a folder of
  // that name.
  switch (check.EntryOf(file.name)) {
    case Entry::kRegularFile:
      break;
    case Entry::kSymbolicLink:
      check.Add(file.name, 0, kSymbolicLink);
      return 0;
    default:
      check.Add(file.name, 0, "not a file: installers read the channel's manifest from it");
      return 0;
  }
  const IniFile manifest(check.Path(file.name));
  // Contents of its own: the channel's modules must not mix with those of the default manifest,
  // whose count and file list are used separately.
  FolderContents contents;
  CheckManifest(check, manifest, file, contents);
  // Called for the problems it reports; the sections themselves are not needed, as no rollout
  // state is told for a channel.
  std::ignore = CheckReleaseSections(check, manifest, file);
  // Depends on the key alone and not on whether the default release is signed, so with a key an
  // unsigned channel manifest is always reported.
  if (key) CheckSignature(check, file.name, *key, now);
  CheckTrust(check, manifest, file.name, now, state);
  return contents.modules;
}

// The temporary files that an interrupted signing left: an upload would copy them too.
void CheckTemporaryFiles(FolderCheck& check) {
  for (const std::string& name : check.Names()) {
    if (!IsTemporaryFileName(name)) continue;
    check.Add(name, 0,
              "a temporary file that an interrupted signing left: an upload would copy it; "
              "signing again deletes it");
  }
}

// The part common to both entry points. A missing manifest does not end it: the pointer stays
// null, which later steps test for, and the client library and installer are still examined.
FolderContents CheckContents(FolderCheck& check, bool whole_release) {
  FolderContents contents;
  if (!IsRegularFile(check.Path(kManifestFile))) {
    check.Add(kManifestFile, 0, "missing: the manifest lists the modules");
  } else {
    contents.manifest = std::make_unique<IniFile>(check.Path(kManifestFile));
    CheckManifest(check, *contents.manifest, kDefaultManifest, contents);
  }
  // Without whole_release only the manifest and its modules count, as for a channel's folder,
  // which holds neither client library nor installer of its own.
  if (!whole_release) {
    contents.problems = check.Problems();
    return contents;
  }
  if (CheckFileEntry(check, kClientLibrary,
                     "missing: the installer downloads this client library")) {
    contents.signed_files.push_back(kClientLibrary);
  }
  ReadInstallerVersion(check, contents);
  // A snapshot. CheckFolder finds more problems after this and takes its total from the
  // FolderCheck instead.
  contents.problems = check.Problems();
  return contents;
}

}  // namespace

// Gives "dl/version_zmb.ini:12: text" with a line and "dl/version_zmb.ini: text" without; for a
// warning the word "warning: " comes before the text.
std::string ProblemText(const Problem& problem) {
  const std::string text = (problem.warning ? "warning: " : "") + problem.text;
  if (problem.line == 0) return problem.file + ": " + text;
  return problem.file + ":" + std::to_string(problem.line) + ": " + text;
}

std::string DurationText(int64_t seconds) {
  static const struct {
    const char* name;
    int64_t seconds;
  } kUnits[] = {{"day", 86400}, {"hour", 3600}, {"minute", 60}};
  // The units run from large to small and the first that fits is used, rounded down: 90000 s is "1
  // day", 7199 s is "1 hour" and 59 s is "59 seconds". Fine for a report, too coarse for a
  // command.
  for (const auto& unit : kUnits) {
    if (seconds >= unit.seconds) {
      const int64_t count = seconds / unit.seconds;
      return std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
    }
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string FolderName(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The last character is never removed, so "/" stays the root and "dl//" becomes "dl".
  return folder;
}

FolderContents CheckContents(const std::string& folder, const ProblemSink& report,
                             bool whole_release) {
  FolderCheck check(folder, report);
  if (!check.IsFolder()) {
    // The one problem told in this case. The contents go back with a null manifest, so a caller
    // has to look at problems before using it.
    check.AddForFolder("no such folder");
    FolderContents contents;
    contents.problems = check.Problems();
    return contents;
  }
  return CheckContents(check, whole_release);
}

FolderSummary CheckFolder(const std::string& folder, const std::optional<PublicKey>& key,
                          int64_t now, const ProblemSink& report) {
  FolderCheck check(folder, report);
  FolderSummary summary;
  if (!check.IsFolder()) {
    check.AddForFolder("no such folder");
    summary.problems = check.Problems();
    return summary;
  }
  // Has to come first: the steps below use the manifest, the installer's version and the file list
  // it collects.
  const FolderContents contents = CheckContents(check, /*whole_release=*/true);
  CheckVersionFile(check, contents);
  CheckTemporaryFiles(check);
  // A set file_version shows that the installer is there and its stamp could be read; otherwise
  // the fault has been reported and a warning about libraries would add nothing.
  if (contents.file_version) CheckInstallerLinkage(check);
  const bool is_signed = IsSigned(check, contents);
  // Before signing, the manifest has no digests yet, and each file would be reported for lacking
  // one.
  if (is_signed && contents.manifest) {
    CheckSignedContents(check, *contents.manifest, kManifestFile, contents.signed_files);
    // ListedPatches reports patches that are not in the folder; those it returns are then held
    // against their signed sizes and digests.
    CheckSignedContents(check, *contents.manifest, kManifestFile, ListedPatches(check, contents));
    if (auto sections = CheckReleaseSections(check, *contents.manifest, kDefaultManifest))
      summary.release_state = RolloutState(check.Folder(), *contents.manifest, *sections, now);
    CheckTrust(check, *contents.manifest, kManifestFile, now, summary.release_state);
  }
  // One problem for the whole folder, instead of a missing signature for each file.
  if (key && !is_signed) {
    check.AddForFolder(
        "not signed, so an installer with a public key refuses it (zembrant-publish sign "
        "signs it)");
  } else if (key) {
    for (const char* name : {kManifestFile, kInstallerName}) CheckSignature(check, name, *key, now);
  }
  // Asks for any entry, not just a regular file, so a link or a folder under the channel's name is
  // reported instead of being passed over. beta_modules stays unset when there is no channel,
  // which differs from a channel with 0 modules.
  if (check.EntryOf(kBetaManifestFile) != Entry::kMissing) {
    summary.beta_modules = CheckChannel(check, kChannelManifest, key, now, summary.release_state);
  }
  // Read last, so it includes what every step above has found.
  summary.problems = check.Problems();
  summary.modules = contents.modules;
  summary.installer_version = contents.version.value_or("");
  summary.is_signed = is_signed;
  return summary;
}

}  // namespace zb
