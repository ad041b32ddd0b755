#include "publish/folder_signing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "publish/patch_making.h"
#include "update/rules/patch_names.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/trust/manifest_trust.h"
#include "update/trust/sha256.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

constexpr char kUntrustedComment[] = "signature from zembrant-publish secret key";

// SIGINT, SIGTERM and SIGHUP wait while this object lives: what the signal handler reads
// is never seen half-changed.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kSignals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // The signals that end a signing from outside: Ctrl-C, kill, a closed terminal.
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

 private:
  sigset_t before_;
};

class FolderChange;
// The change under way, for the signal handler; set and cleared with signals held.
const FolderChange* change_under_way = nullptr;
extern "C" void RemoveChangeAndEnd(int signal);

// New contents for several files of one folder, each written and flushed to a temporary
// file beside its target; Commit gives them all their names, or none. Until then, and when
// anything fails, the folder is as it was; also when the program is ended by SIGINT,
// SIGTERM or SIGHUP, which delete the temporary files first. One change at a time.
class FolderChange {
 public:
  FolderChange() {
    SignalsHeld held;
    change_under_way = this;
    struct sigaction action {};
    action.sa_handler = RemoveChangeAndEnd;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(SignalsHeld::kSignals); ++i) {
      sigaction(SignalsHeld::kSignals[i], nullptr, &handlers_before_[i]);
      // A signal ignored by whoever started us (nohup, a background job) stays ignored.
      if (handlers_before_[i].sa_handler != SIG_IGN)
        sigaction(SignalsHeld::kSignals[i], &action, nullptr);
    }
  }
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;
  ~FolderChange() {
    SignalsHeld held;
    RemoveFiles();
    for (size_t i = 0; i < std::size(SignalsHeld::kSignals); ++i)
      sigaction(SignalsHeld::kSignals[i], &handlers_before_[i], nullptr);
    change_under_way = nullptr;
  }

  // Writes content for target (with the permission bits of an existing target). Throws
  // FileError.
  void Add(const std::string& target, std::string_view content) {
    FileDescriptor fd = CreateBeside(target);
    if (!WriteAll(fd.Get(), content)) WriteFailed(target);
    Finish(target, fd);
  }

  // The bytes of source for target: a second link to it where may_link and the file system
  // allows (for files that never change), else a copy; made by Commit, before any file takes
  // its name, from source as it is then.
  void AddCopy(const std::string& target, const std::string& source, bool may_link) {
    copies_.push_back({target, source, may_link});
  }

  // Deletes target when the change is committed.
  void Remove(const std::string& target) {
    SignalsHeld held;
    files_.push_back({target, "", ""});
  }

  // Renames every new file over its target. An old target is kept under a second name
  // first, so that when a rename fails those done already are undone. A signal waits until
  // all are done or undone. Throws FileError.
  void Commit() {
    for (const Copy& copy : copies_) MakeCopy(copy);
    copies_.clear();
    SignalsHeld held;
    for (File& file : files_) {
      struct stat st;
      if (lstat(file.target.c_str(), &st) != 0) continue;  // a new file
      int linked;
      do {
        file.backup = TemporaryFileName(file.target);
        linked = link(file.target.c_str(), file.backup.c_str());
      } while (linked != 0 && errno == EEXIST);
      if (linked != 0) {
        const int error = errno;
        file.backup.clear();
        throw FileError(FileProblem("Unable to replace", file.target, error));
      }
    }
    for (size_t i = 0; i < files_.size(); ++i) {
      const File& file = files_[i];
      if (file.temporary.empty() ? unlink(file.target.c_str()) != 0 && errno != ENOENT
                                 : rename(file.temporary.c_str(), file.target.c_str()) != 0) {
        const int error = errno;
        Undo(i);
        throw FileError(FileProblem("Unable to replace", files_[i].target, error));
      }
    }
    for (File& file : files_) {
      if (!file.backup.empty()) unlink(file.backup.c_str());
    }
    files_.clear();
  }

  // Deletes the new files and the second names of old ones; only unlink, so that the signal
  // handler may call it.
  void RemoveFiles() const {
    for (const File& file : files_) {
      if (!file.temporary.empty()) unlink(file.temporary.c_str());
      if (!file.backup.empty()) unlink(file.backup.c_str());
    }
  }

 private:
  struct File {
    std::string target, temporary, backup;  // temporary is empty for a file deleted
  };
  struct Copy {
    std::string target, source;
    bool may_link = false;
  };

  // Throws FileError.
  void MakeCopy(const Copy& copy) {
    if (copy.may_link && AddLink(copy.target, copy.source)) return;
    const FileDescriptor from = OpenToRead(copy.source);
    if (!from.IsOpen()) throw FileError(FileProblem("Unable to open file", copy.source, errno));
    FileDescriptor fd = CreateBeside(copy.target);
    if (!CopyContent(from.Get(), fd.Get())) WriteFailed(copy.target);
    Finish(copy.target, fd);
  }

  // A new temporary file beside target, known to the signal handler from the moment it
  // exists.
  FileDescriptor CreateBeside(const std::string& target) {
    SignalsHeld held;
    FileDescriptor fd;
    File file{target, "", ""};
    do {
      file.temporary = TemporaryFileName(target);
      fd.Reset(open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    } while (!fd.IsOpen() && errno == EEXIST);
    if (!fd.IsOpen()) throw FileError(FileProblem("Unable to create a file beside", target, errno));
    files_.push_back(std::move(file));
    return fd;
  }

  // Gives the new file the permission bits of an existing target and flushes it.
  static void Finish(const std::string& target, FileDescriptor& fd) {
    struct stat st;
    const mode_t mode =
        stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~FileCreationMask();
    if (fchmod(fd.Get(), mode) != 0 || fsync(fd.Get()) != 0 || !fd.Close()) WriteFailed(target);
  }

  [[noreturn]] static void WriteFailed(const std::string& target) {
    throw FileError(FileProblem("Unable to write the new content of", target, errno));
  }

  bool AddLink(const std::string& target, const std::string& source) {
    SignalsHeld held;
    File file{target, "", ""};
    int linked;
    do {
      file.temporary = TemporaryFileName(target);
      linked = link(source.c_str(), file.temporary.c_str());
    } while (linked != 0 && errno == EEXIST);
    if (linked != 0) return false;  // another file system, or links not allowed: copied
    files_.push_back(std::move(file));
    return true;
  }

  // Copies the rest of from into to: by the kernel where it can (a file system may share
  // the blocks), else through a buffer.
  static bool CopyContent(int from, int to) {
    for (;;) {
      const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      if (copied == 0) return true;
      if (copied > 0 || errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      break;
    }
    std::string buffer(size_t{1} << 20, '\0');
    for (;;) {
      const ssize_t got = read(from, buffer.data(), buffer.size());
      if (got == 0) return true;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || !WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(got))))
        return false;
    }
  }
  // Puts the old content back where the first count renames put the new.
  void Undo(size_t count) {
    for (size_t i = count; i-- > 0;) {
      File& file = files_[i];
      if (file.backup.empty()) {
        unlink(file.target.c_str());
      } else if (rename(file.backup.c_str(), file.target.c_str()) == 0) {
        file.backup.clear();
      }
    }
  }

  std::vector<File> files_;
  std::vector<Copy> copies_;
  struct sigaction handlers_before_[std::size(SignalsHeld::kSignals)];
};

// Leaves the folder as it was, then ends the program as the signal would have, so that
// whoever started it sees the signal in its exit status.
extern "C" void RemoveChangeAndEnd(int signal) {
  if (change_under_way) change_under_way->RemoveFiles();
  ::signal(signal, SIG_DFL);
  raise(signal);  // delivered as the handler returns
}

std::string ReadFile(const std::string& file_name) {
  std::string bytes;
  if (!ReadWholeFile(file_name, bytes))
    throw FileError(FileProblem("Unable to open file", file_name, ENOENT));
  return bytes;
}

// The text of a .minisig for content as the file name, checked with the installer's own rule
// before anything is written.
std::string Sign(const SecretKey& key, const PublicKey& public_key, const std::string& name,
                 std::string_view content, int64_t timestamp) {
  // minisign's own trusted comment: installers read the time and the file's name from it.
  std::string signature =
      SignToMinisig(key, content, DefaultTrustedComment(name, timestamp), kUntrustedComment);
  if (auto verified = VerifySignature(public_key, name, MessagePieces(&content, 1), signature);
      !verified)
    throw SignatureError("The new signature of " + name + " does not verify: " + verified.reason());
  return signature;
}

// Room in a file name for what follows a patch's name while it is written.
constexpr size_t kLongestPatchName = 200;

// Some bytes of a module and a file that holds them.
struct ModuleBytes {
  std::string file;
  ExpectedContent content;
};

// Whether file is a regular file with these bytes.
bool Holds(const std::string& file, const ExpectedContent& content) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != content.size) {
    return false;
  }
  return ContentOfFile(file).sha256 == content.sha256;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The patches of one module, from the file of its name in each previous folder whose bytes
// differ from newest (once per distinct old content): each is written through change, its
// size and digest and the module's list of bases go to entries, and a line for each to told.
void AddModulePatches(const std::string& folder, const std::string& module,
                      const ModuleBytes& newest, const std::vector<std::string>& previous,
                      const IniFile& manifest, const std::unordered_set<std::string>& taken,
                      FolderChange& change, std::vector<IniFile::Value>& entries,
                      std::ostream& told) {
  std::vector<std::string> bases;
  for (const std::string& earlier : previous) {
    const std::string old_file = earlier + "/" + module;
    struct stat st;
    if (lstat(old_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const ExpectedContent old_content = ContentOfFile(old_file);
    if (old_content.sha256 == newest.content.sha256 ||
        std::find(bases.begin(), bases.end(), old_content.sha256) != bases.end()) {
      continue;
    }
    const std::string name = PatchFileName(module, old_content.sha256);
    if (name.size() > kLongestPatchName || taken.contains(name)) continue;
    const FileDescriptor old_fd = OpenToRead(old_file);
    const FileDescriptor new_fd = OpenToRead(newest.file);
    if (!old_fd.IsOpen() || !new_fd.IsOpen()) continue;  // gone meanwhile
    const FileMapping old_bytes(old_fd.Get(), old_file);
    const FileMapping new_bytes(new_fd.Get(), newest.file);
    const std::optional<std::string> patch = MakePatch(old_bytes.Bytes(), new_bytes.Bytes());
    if (!patch) continue;
    change.Add(folder + "/" + name, *patch);
    for (IniFile::Value& entry : SignedContentEntries(name, {patch->size(), Sha256Hex(*patch)})) {
      entries.push_back(std::move(entry));
    }
    bases.push_back(old_content.sha256);
    told << folder << "/" << name << ": patch from " << old_file << ", " << patch->size()
         << " bytes instead of " << newest.content.size << "\n";
  }
  // Rewritten whenever listed before, so that no earlier signing's patch outlives it.
  if (!bases.empty() || manifest.LineOf(kPatchSection, module) != 0)
    entries.push_back({kPatchSection, module, PatchBasesValue(bases)});
}

// The content-named files of a signing: written where the folder does not hold them yet, and
// listed with their sizes and digests.
class ContentFiles {
 public:
  ContentFiles(const std::string& folder, const std::vector<std::string>& signed_files,
               FolderChange& change, std::vector<IniFile::Value>& entries)
      : folder_(folder),
        taken_(signed_files.begin(), signed_files.end()),
        change_(change),
        entries_(entries) {}

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  const std::unordered_set<std::string>& Taken() const { return taken_; }

  // The content name of bytes of module, listed in [SHA256] and [SIZE] and put in the
  // folder. Throws FileError when another file of the release has that name.
  std::string Add(const std::string& module, const ModuleBytes& bytes) {
    const std::string name = ContentFileName(module, bytes.content.sha256);
    if (taken_.contains(name)) {
      throw FileError("The content name " + QuotedName(name) + " of " + QuotedName(module) +
                      " is the name of another file of the release: rename one of them");
    }
    if (!listed_.insert(name).second) return name;
    for (IniFile::Value& entry : SignedContentEntries(name, bytes.content))
      entries_.push_back(std::move(entry));
    if (!Holds(Path(name), bytes.content)) {
      // A copy, never a link: the vendor may overwrite the plain file in place later.
      change_.AddCopy(Path(name), bytes.file, /*may_link=*/false);
      ++written_;
    }
    return name;
  }

  // Keeps the content-named files that earlier's manifest lists, so that a cache or mirror
  // still serving that manifest finds them. Throws FileError for one whose bytes are not
  // those its manifest signs.
  void KeepEarlier(const std::string& earlier, std::ostream& told) {
    const std::string manifest_file = earlier + "/" + kManifestFile;
    const IniFile manifest(manifest_file);
    for (const char* section : {kContentSection, kRolloutContentSection}) {
      for (const std::string& module : manifest.Keys(section)) {
        const std::string name = manifest.ReadString(section, module, "");
        if (!IsContentFileNameOf(name, module) || taken_.contains(name) ||
            !listed_.insert(name).second) {
          continue;
        }
        const std::string source = earlier + "/" + name;
        const std::optional<ExpectedContent> content = SignedContent(manifest, name);
        if (!content || !IsRegularFile(source)) {
          told << source << ": listed by " << manifest_file << ", but not there: not kept\n";
          continue;
        }
        if (SameFile(source, Path(name)) || Holds(Path(name), *content)) continue;
        if (!Holds(source, *content)) {
          throw FileError(source + " does not hold the bytes that " + manifest_file +
                          " signs for it");
        }
        change_.AddCopy(Path(name), source, /*may_link=*/true);  // never changes: may be linked
        ++kept_;
      }
    }
  }

  size_t Listed() const { return listed_.size(); }
  size_t Written() const { return written_; }
  size_t Kept() const { return kept_; }

 private:
  std::string folder_;
  std::unordered_set<std::string> taken_;   // the release's other files
  std::unordered_set<std::string> listed_;  // content names handled so far
  FolderChange& change_;
  std::vector<IniFile::Value>& entries_;
  size_t written_ = 0, kept_ = 0;
};

// One module as the new manifest gives it.
struct ModulePlan {
  std::string module;
  std::string version;  // in [VERSION]: every installer's unless a rollout reached it
  ModuleBytes plain;    // under the plain name and the [CONTENT] name
  std::string rollout_version;
  std::optional<ModuleBytes> rollout;  // the rolled-out bytes, under their content name
  const ModuleBytes& Newest() const { return rollout ? *rollout : plain; }
};

// The version and bytes that an earlier signing of folder rolls out for module, while its
// plain file still holds what that signing put there (a new file there is the release).
// Throws FileError when the rolled-out bytes are no longer in the folder.
std::optional<std::pair<std::string, ModuleBytes>> RolledOutRelease(const std::string& folder,
                                                                    const IniFile& manifest,
                                                                    const std::string& module,
                                                                    const ExpectedContent& plain) {
  const std::string version = manifest.ReadString(kRolloutVersionSection, module, "");
  const std::string name = manifest.ReadString(kRolloutContentSection, module, "");
  const std::optional<ExpectedContent> signed_plain = SignedContent(manifest, module);
  if (version.empty() || !IsContentFileNameOf(name, module) || !signed_plain ||
      !HasContent(*signed_plain, plain.size, plain.sha256)) {
    return std::nullopt;
  }
  const std::string file = folder + "/" + name;
  const std::optional<ExpectedContent> content = SignedContent(manifest, name);
  if (!content || !Holds(file, *content)) {
    throw FileError(file + " does not hold the bytes of " + module + " " + version +
                    " that the folder rolls out: put that file back, or the module's new file "
                    "under its own name");
  }
  return std::pair{version, ModuleBytes{file, *content}};
}

// The signed release a rollout starts from: its manifest, verified with the signing key, and
// the file of each module it lists.
class PreviousRelease {
 public:
  PreviousRelease(const std::string& folder, const PublicKey& key)
      : folder_(FolderName(folder)), manifest_(folder_ + "/" + kManifestFile) {
    const std::string file = folder_ + "/" + kManifestFile;
    std::string signature;
    if (!IsRegularFile(file) || !ReadWholeFile(file + kSignatureSuffix, signature)) {
      throw SignatureError(folder_ + " holds no signed " + kManifestFile +
                           ": a rollout starts from the signed release that installers have");
    }
    std::string_view content = manifest_.Content();
    if (auto verified = VerifySignature(key, kManifestFile, MessagePieces(&content, 1), signature);
        !verified) {
      throw SignatureError(file + " does not verify with this key: " + verified.reason());
    }
    for (std::string& module : ReadModuleList(manifest_)) listed_.insert(std::move(module));
  }

  // Its version and bytes of module; nullopt when it lists no such module. Throws FileError
  // when its file is not the one its manifest signs.
  std::optional<std::pair<std::string, ModuleBytes>> Module(const std::string& module) const {
    if (!listed_.contains(module)) return std::nullopt;
    const std::string file = folder_ + "/" + module;
    const std::optional<ExpectedContent> content = SignedContent(manifest_, module);
    if (!content || !Holds(file, *content)) {
      throw FileError(file + " is not the file that " + folder_ + "/" + kManifestFile +
                      " signs: a rollout starts from the signed release that installers have");
    }
    return std::pair{ReadModuleVersion(manifest_, module), ModuleBytes{file, *content}};
  }

 private:
  std::string folder_;
  IniFile manifest_;
  std::unordered_set<std::string> listed_;
};

// What a request asks of the folder that it cannot give: critical modules it does not list;
// for a halt, a rollout to halt and files as they were signed. Each goes to report.
size_t RequestProblems(const std::string& folder, const FolderContents& contents,
                       const SignRequest& request, const ProblemSink& report) {
  size_t problems = 0;
  const auto add = [&](const std::string& name, int line, std::string text) {
    ++problems;
    report({folder + "/" + name, line, std::move(text)});
  };
  for (const std::string& module : request.critical) {
    if (std::find(contents.signed_files.begin(), contents.signed_files.end(), module) ==
            contents.signed_files.end() ||
        module == kClientLibrary) {
      add(kManifestFile, 0,
          "--critical " + QuotedName(module) + " names no module of \"moduls\" in the folder");
    }
  }
  if (!request.rollout_halt) return problems;
  Result<ReleaseSections, SectionProblem> sections = ReadReleaseSections(*contents.manifest);
  if (!sections) {
    add(kManifestFile, sections.failure().line,
        "[" + sections.failure().section + "] " + sections.reason());
  } else if (!sections->rollout) {
    add(kManifestFile, 0, "no rollout to halt: the manifest has no [ROLLOUT] section");
  }
  for (const std::string& name : contents.signed_files) {
    const std::optional<ExpectedContent> content = SignedContent(*contents.manifest, name);
    if (!content || !Holds(folder + "/" + name, *content)) {
      add(name, 0,
          "changed since the folder was signed: --rollout-halt signs the rollout as it is; sign "
          "without it to publish the change");
    }
  }
  return problems;
}

// The release manifest's new text: every module under its content name too, a rollout from
// the first previous folder where asked for, an earlier rollout released to everyone where
// not; patches and the previous releases' content files added to change.
std::string ReleaseManifest(const std::string& folder, const SignRequest& request,
                            const FolderContents& contents, const PublicKey& public_key,
                            int64_t timestamp, FolderChange& change, std::ostream& told) {
  IniFile& manifest = *contents.manifest;
  std::vector<IniFile::Value> entries;
  ContentFiles files(folder, contents.signed_files, change, entries);
  std::optional<PreviousRelease> old;
  if (request.rollout_interval) old.emplace(request.previous.front(), public_key);
  const std::unordered_set<std::string> critical(request.critical.begin(), request.critical.end());

  std::vector<ModulePlan> plans;
  std::ostringstream rollout_told;
  for (const std::string& module : contents.signed_files) {
    if (module == kClientLibrary) continue;
    ModulePlan plan;
    plan.module = module;
    plan.version = ReadModuleVersion(manifest, module);
    plan.plain = {files.Path(module), ContentOfFile(files.Path(module))};
    if (auto rolled_out = RolledOutRelease(folder, manifest, module, plan.plain.content)) {
      std::tie(plan.version, plan.plain) = std::move(*rolled_out);
      if (!old)
        rollout_told << folder << ": " << module << " " << plan.version
                     << " released to every group\n";
    }
    if (old && critical.contains(module)) {
      rollout_told << folder << ": " << module << " " << plan.version
                   << " is critical: every group takes it at once\n";
    } else if (old) {
      if (auto before = old->Module(module);
          before && before->second.content.sha256 != plan.plain.content.sha256) {
        plan.rollout_version = std::move(plan.version);
        plan.rollout = std::move(plan.plain);
        std::tie(plan.version, plan.plain) = std::move(*before);
        rollout_told << folder << ": " << module << " " << plan.rollout_version
                     << " rolls out (until its group's turn: " << plan.version << ")\n";
      }
    }
    plans.push_back(std::move(plan));
  }

  for (const ModulePlan& plan : plans) {
    for (IniFile::Value& entry : SignedContentEntries(plan.module, plan.plain.content))
      entries.push_back(std::move(entry));
  }
  for (IniFile::Value& entry :
       SignedContentEntries(kClientLibrary, ContentOfFile(files.Path(kClientLibrary))))
    entries.push_back(std::move(entry));
  if (request.rollout_interval) {
    const int64_t start = request.rollout_start.value_or(timestamp);
    entries.push_back({kRolloutSection, kRolloutStartKey, std::to_string(start)});
    entries.push_back(
        {kRolloutSection, kRolloutIntervalKey, std::to_string(*request.rollout_interval)});
    entries.push_back({kRolloutSection, kRolloutGroupsKey, std::to_string(kRolloutGroups)});
    if (!request.critical.empty())
      entries.push_back({kRolloutSection, kRolloutCriticalKey, ModuleListValue(request.critical)});
    rollout_told << folder << ": rollout to " << kRolloutGroups << " groups from "
                 << RolloutTimeText(start) << ", one more every "
                 << RolloutIntervalText(*request.rollout_interval) << "\n";
  }
  for (const ModulePlan& plan : plans) {
    if (plan.plain.file != files.Path(plan.module))
      change.AddCopy(files.Path(plan.module), plan.plain.file, /*may_link=*/false);
    if (ReadModuleVersion(manifest, plan.module) != plan.version)
      entries.push_back({kVersionSection, plan.module, plan.version});
    entries.push_back({kContentSection, plan.module, files.Add(plan.module, plan.plain)});
    if (plan.rollout) {
      entries.push_back({kRolloutVersionSection, plan.module, plan.rollout_version});
      entries.push_back(
          {kRolloutContentSection, plan.module, files.Add(plan.module, *plan.rollout)});
    }
    AddModulePatches(folder, plan.module, plan.Newest(), request.previous, manifest, files.Taken(),
                     change, entries, told);
  }
  for (const std::string& earlier : request.previous) files.KeepEarlier(FolderName(earlier), told);
  told << folder << ": " << plans.size() << (plans.size() == 1 ? " module" : " modules")
       << " also under content names (" << files.Written() << " written, " << files.Kept()
       << " kept from earlier releases)\n"
       << rollout_told.str();

  // Rewritten whole, in the order a reader meets them: content names, then the rollout.
  const std::vector<std::string> release_sections = {
      kContentSection, kRolloutSection, kRolloutVersionSection, kRolloutContentSection};
  for (const std::string& section : release_sections) manifest.RemoveSection(section);
  const auto rank = [&release_sections](const IniFile::Value& entry) {
    const auto found = std::find(release_sections.begin(), release_sections.end(), entry.section);
    return found == release_sections.end() ? -1 : found - release_sections.begin();
  };
  std::stable_sort(
      entries.begin(), entries.end(),
      [&rank](const IniFile::Value& a, const IniFile::Value& b) { return rank(a) < rank(b); });
  manifest.SetStrings(entries);
  return manifest.Text();
}

// The manifest of the beta channel: the folder's modules under their content names only,
// added to change; the plain module files and the folder's own manifest deleted.
std::string ChannelManifest(const std::string& folder, const FolderContents& contents,
                            FolderChange& change, std::ostream& told) {
  const IniFile& manifest = *contents.manifest;
  std::vector<IniFile::Value> entries = {
      {kVersionSection, kModulesKey, manifest.ReadRawString(kVersionSection, kModulesKey, "")}};
  std::vector<IniFile::Value> content_entries;
  ContentFiles files(folder, contents.signed_files, change, content_entries);
  for (const std::string& module : contents.signed_files) {
    entries.push_back(
        {kVersionSection, module, manifest.ReadRawString(kVersionSection, module, "")});
    const ModuleBytes bytes{files.Path(module), ContentOfFile(files.Path(module))};
    entries.push_back({kContentSection, module, files.Add(module, bytes)});
    change.Remove(files.Path(module));
  }
  entries.insert(entries.end(), content_entries.begin(), content_entries.end());
  for (const std::string& name :
       {std::string(kManifestFile), kManifestFile + std::string(kSignatureSuffix)}) {
    if (FileExists(files.Path(name))) change.Remove(files.Path(name));
  }
  told << folder << "/" << kBetaManifestFile << ": " << contents.signed_files.size()
       << (contents.signed_files.size() == 1 ? " module" : " modules")
       << " under content names only (" << files.Written() << " written); " << folder << "/"
       << kManifestFile << " and the plain module files deleted\n";
  IniFile channel(folder + "/" + kBetaManifestFile, "", 0666);
  channel.SetStrings(entries);
  return channel.Text();
}

// manifest (the text of manifest_name) with its [TRUST] section as request asks: written anew
// at each signing, so that an expiry always counts from the signing that made it; a halt
// without these options keeps it, as it keeps everything else. Throws SignatureError for a
// next key that is the signing key.
std::string WithTrust(const std::string& folder, const std::string& manifest_name,
                      const std::string& manifest, const SignRequest& request,
                      const PublicKey& signing_key, int64_t timestamp, std::ostream& told) {
  ManifestTrust trust;
  if (request.expires_after) trust.expires = timestamp + *request.expires_after;
  if (request.next_key) {
    if (request.next_key->key_id == signing_key.key_id &&
        request.next_key->key == signing_key.key) {
      throw SignatureError("--next-key names the key that signs the folder (" +
                           KeyIdText(signing_key.key_id) +
                           "): announce the new key that is to sign later releases");
    }
    trust.next_key = request.next_key;
  }
  IniFile text(folder + "/" + manifest_name, manifest, 0666);
  if (!trust.expires && !trust.next_key &&
      (request.rollout_halt || text.Keys(kTrustSection).empty()))
    return manifest;
  text.RemoveSection(kTrustSection);
  text.SetStrings(ManifestTrustEntries(trust));
  if (trust.expires) {
    told << folder << "/" << manifest_name << ": expires on " << RolloutTimeText(*trust.expires)
         << " (in " << DurationText(*request.expires_after) << ")\n";
  }
  if (trust.next_key) {
    told << folder << "/" << manifest_name << ": announces the next key "
         << KeyIdText(trust.next_key->key_id) << "\n";
  }
  return text.Text();
}

// The start of line number (from 1) in text, or text.size() past its last line.
size_t LineStart(const std::string& text, int number) {
  size_t at = 0;
  for (int line = 1; line < number && at < text.size(); ++line) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return at;
}

// manifest (as read into its IniFile) with expires= set to expires and every other byte as it
// was: the value of the line that holds it replaced, or a line added to [TRUST], or a [TRUST]
// section added at the end.
std::string WithExpiry(const std::string& manifest, const IniFile& ini, int64_t expires) {
  const std::string line = std::string(kTrustExpiresKey) + "=" + std::to_string(expires);
  if (const int number = ini.LineOf(kTrustSection, kTrustExpiresKey)) {
    const size_t start = LineStart(manifest, number);
    size_t end = manifest.find('\n', start);
    if (end == std::string::npos) end = manifest.size();
    if (end > start && manifest[end - 1] == '\r') --end;
    return manifest.substr(0, start) + line + manifest.substr(end);
  }
  const std::vector<std::string> keys = ini.Keys(kTrustSection);
  if (!keys.empty()) {
    const size_t start = LineStart(manifest, ini.LineOf(kTrustSection, keys.front()));
    return manifest.substr(0, start) + line + "\n" + manifest.substr(start);
  }
  std::string text = manifest;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + "[" + kTrustSection + "]\n" + line + "\n";
}

}  // namespace

void RefreshFolder(const std::string& folder_as_given, int64_t expires_after,
                   const std::function<SecretKey()>& load_key, int64_t timestamp,
                   std::ostream& progress) {
  const std::string folder = FolderName(folder_as_given);
  struct Manifest {
    std::string name, path, content, signature;
    std::unique_ptr<IniFile> ini;
  };
  std::vector<Manifest> manifests;
  for (const std::string name : {kManifestFile, kBetaManifestFile}) {
    const std::string path = folder + "/" + name;
    if (!IsRegularFile(path)) continue;
    Manifest manifest{name, path, ReadFile(path), "", nullptr};
    if (!ReadWholeFile(path + kSignatureSuffix, manifest.signature)) {
      throw SignatureError(path + " is not signed: refresh signs a signed folder's manifest " +
                           "again; sign the folder first");
    }
    manifest.ini = std::make_unique<IniFile>(path, manifest.content, 0666);
    if (auto trust = ReadManifestTrust(*manifest.ini); !trust)
      throw SignatureError(path + ": " + SectionProblemText(trust.failure()));
    manifests.push_back(std::move(manifest));
  }
  if (manifests.empty()) {
    throw FileError(folder + " holds no " + kManifestFile +
                    ": refresh signs a signed folder's manifest again; sign the folder first");
  }
  const SecretKey key = load_key();
  const PublicKey public_key = ParsePublicKey(PublicKeyLine(key)).value();
  FolderChange change;
  std::ostringstream told;
  for (const Manifest& manifest : manifests) {
    std::string_view content = manifest.content;
    const auto verified =
        VerifySignature(public_key, manifest.name, MessagePieces(&content, 1), manifest.signature);
    if (!verified) {
      throw SignatureError(manifest.path + " does not verify with this key: " + verified.reason() +
                           "; refresh signs a folder again with the key that signed it");
    }
    if (*verified > timestamp) {
      throw SignatureError(manifest.path + " was signed at " + UtcTime(*verified) +
                           ", after this machine's clock (" + UtcTime(timestamp) +
                           "): installers would take a refreshed copy for an older release");
    }
    const int64_t expires = timestamp + expires_after;
    const std::string text = WithExpiry(manifest.content, *manifest.ini, expires);
    change.Add(manifest.path, text);
    change.Add(manifest.path + kSignatureSuffix,
               Sign(key, public_key, manifest.name, text, timestamp));
    told << manifest.path << ": expires on " << RolloutTimeText(expires) << " (in "
         << DurationText(expires_after) << ")\n"
         << manifest.path << kSignatureSuffix << "\n";
  }
  change.Commit();
  std::ignore = SyncFolderOf(manifests.front().path);
  progress << told.str() << "Refreshed " << folder << " with key " << KeyIdText(key.key_id) << "\n";
}

size_t SignFolder(const std::string& folder_as_given, const SignRequest& request,
                  const std::function<SecretKey()>& load_key, int64_t timestamp,
                  std::ostream& progress, const ProblemSink& report) {
  const std::string folder = FolderName(folder_as_given);
  // What an interrupted signing left would otherwise be uploaded with the folder.
  RemoveTemporaryFiles(folder);
  FolderContents contents = CheckContents(folder, report, /*whole_release=*/!request.beta);
  if (contents.problems > 0) return contents.problems;
  if (size_t problems = RequestProblems(folder, contents, request, report)) return problems;
  for (const std::string& earlier : request.previous) {
    std::error_code error;
    if (!std::filesystem::is_directory(earlier, error))
      throw FileError(FileProblem("Unable to read the previous release folder", earlier, ENOENT));
  }
  const SecretKey key = load_key();
  const std::string public_line = PublicKeyLine(key);
  const PublicKey public_key = ParsePublicKey(public_line).value();
  const auto path = [&folder](const std::string& name) { return folder + "/" + name; };

  FolderChange change;
  std::ostringstream told;
  const std::string manifest_name = request.beta ? kBetaManifestFile : kManifestFile;
  std::string manifest;
  if (request.beta) {
    manifest = ChannelManifest(folder, contents, change, told);
  } else if (request.rollout_halt) {
    const Rollout rollout = ReadReleaseSections(*contents.manifest)->rollout.value();
    // A second halt keeps the first: a later one would let more groups in.
    const int64_t halted = rollout.halted.value_or(timestamp);
    contents.manifest->SetStrings({{kRolloutSection, kRolloutHaltedKey, std::to_string(halted)}});
    manifest = contents.manifest->Text();
    Rollout now_halted = rollout;
    now_halted.halted = halted;
    told << folder << ": rollout halted at " << RolloutTimeText(halted) << ": "
         << now_halted.GroupsReached(timestamp) << " of " << kRolloutGroups
         << " groups reached, no further group takes it\n";
  } else {
    manifest = ReleaseManifest(folder, request, contents, public_key, timestamp, change, told);
  }
  manifest = WithTrust(folder, manifest_name, manifest, request, public_key, timestamp, told);
  change.Add(path(manifest_name), manifest);
  change.Add(path(manifest_name + kSignatureSuffix),
             Sign(key, public_key, manifest_name, manifest, timestamp));
  if (!request.beta) {
    const std::string installer = ReadFile(path(kInstallerName));
    change.Add(path(kRemoteVersionFile), *contents.version + "\n");
    change.Add(path(kInstallerName + std::string(kSignatureSuffix)),
               Sign(key, public_key, kInstallerName, installer, timestamp));
  }
  change.Commit();
  std::ignore = SyncFolderOf(path(manifest_name));

  if (request.beta) {
    progress << told.str() << path(manifest_name + kSignatureSuffix) << "\n";
  } else {
    progress << path(kManifestFile) << ": SHA-256 and size of " << contents.signed_files.size()
             << " files\n"
             << path(kRemoteVersionFile) << ": " << *contents.version << " (FileVersion "
             << *contents.file_version << " of " << kInstallerName << ")\n"
             << told.str();
    for (const std::string name : {kManifestFile, kInstallerName})
      progress << path(name + kSignatureSuffix) << "\n";
  }
  progress << "Signed " << folder << " with key " << KeyIdText(key.key_id)
           << ". Installers verify it with ZEMBRANT_PUBLIC_KEY=" << public_line << "\n";
  return 0;
}

}  // namespace zb
