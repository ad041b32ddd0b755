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
#include <ostream>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "publish/patch_making.h"
#include "update/rules/patch_names.h"
#include "update/rules/update_files.h"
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
    FileDescriptor fd;
    {
      // Known to the handler from the moment it exists.
      SignalsHeld held;
      File file{target, "", ""};
      do {
        file.temporary = TemporaryFileName(target);
        fd.Reset(open(file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      } while (!fd.IsOpen() && errno == EEXIST);
      if (!fd.IsOpen())
        throw FileError(FileProblem("Unable to create a file beside", target, errno));
      files_.push_back(std::move(file));
    }
    struct stat st;
    const mode_t mode =
        stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~FileCreationMask();
    if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), content) || fsync(fd.Get()) != 0 ||
        !fd.Close()) {
      throw FileError(FileProblem("Unable to write the new content of", target, errno));
    }
  }

  // Renames every new file over its target. An old target is kept under a second name
  // first, so that when a rename fails those done already are undone. A signal waits until
  // all are done or undone. Throws FileError.
  void Commit() {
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
      if (rename(files_[i].temporary.c_str(), files_[i].target.c_str()) != 0) {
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
      unlink(file.temporary.c_str());
      if (!file.backup.empty()) unlink(file.backup.c_str());
    }
  }

 private:
  struct File {
    std::string target, temporary, backup;
  };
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

// The patches of one module, from the file of its name in each previous folder whose bytes
// differ (once per distinct old content): each is written through change, its size and
// digest and the module's list of bases go to entries, and a line for each to told.
void AddModulePatches(const std::string& folder, const std::string& module,
                      const ExpectedContent& content, const std::vector<std::string>& previous,
                      const IniFile& manifest, const std::unordered_set<std::string>& taken,
                      FolderChange& change, std::vector<IniFile::Value>& entries,
                      std::ostream& told) {
  std::vector<std::string> bases;
  for (const std::string& earlier : previous) {
    const std::string old_file = earlier + "/" + module;
    struct stat st;
    if (lstat(old_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const ExpectedContent old_content = ContentOfFile(old_file);
    if (old_content.sha256 == content.sha256 ||
        std::find(bases.begin(), bases.end(), old_content.sha256) != bases.end()) {
      continue;
    }
    const std::string name = PatchFileName(module, old_content.sha256);
    if (name.size() > kLongestPatchName || taken.contains(name)) continue;
    const FileDescriptor old_fd = OpenToRead(old_file);
    const FileDescriptor new_fd = OpenToRead(folder + "/" + module);
    if (!old_fd.IsOpen() || !new_fd.IsOpen()) continue;  // gone meanwhile
    const FileMapping old_bytes(old_fd.Get(), old_file);
    const FileMapping new_bytes(new_fd.Get(), folder + "/" + module);
    const std::optional<std::string> patch = MakePatch(old_bytes.Bytes(), new_bytes.Bytes());
    if (!patch) continue;
    change.Add(folder + "/" + name, *patch);
    for (IniFile::Value& entry : SignedContentEntries(name, {patch->size(), Sha256Hex(*patch)})) {
      entries.push_back(std::move(entry));
    }
    bases.push_back(old_content.sha256);
    told << folder << "/" << name << ": patch from " << old_file << ", " << patch->size()
         << " bytes instead of " << content.size << "\n";
  }
  // Rewritten whenever listed before, so that no earlier signing's patch outlives it.
  if (!bases.empty() || manifest.LineOf(kPatchSection, module) != 0)
    entries.push_back({kPatchSection, module, PatchBasesValue(bases)});
}

}  // namespace

size_t SignFolder(const std::string& folder_as_given, const std::vector<std::string>& previous,
                  const std::function<SecretKey()>& load_key, int64_t timestamp,
                  std::ostream& progress, const ProblemSink& report) {
  const std::string folder = FolderName(folder_as_given);
  // What an interrupted signing left would otherwise be uploaded with the folder.
  RemoveTemporaryFiles(folder);
  FolderContents contents = CheckContents(folder, report);
  if (contents.problems > 0) return contents.problems;
  for (const std::string& earlier : previous) {
    std::error_code error;
    if (!std::filesystem::is_directory(earlier, error))
      throw FileError(FileProblem("Unable to read the previous release folder", earlier, ENOENT));
  }
  const SecretKey key = load_key();
  const std::string public_line = PublicKeyLine(key);
  const PublicKey public_key = ParsePublicKey(public_line).value();
  const auto path = [&folder](const std::string& name) { return folder + "/" + name; };

  FolderChange change;
  std::vector<IniFile::Value> entries;
  std::ostringstream patches_told;
  const std::unordered_set<std::string> taken(contents.signed_files.begin(),
                                              contents.signed_files.end());
  for (const std::string& name : contents.signed_files) {
    const ExpectedContent content = ContentOfFile(path(name));
    for (IniFile::Value& entry : SignedContentEntries(name, content))
      entries.push_back(std::move(entry));
    // The client library is fetched once and never replaced, so it needs no patch.
    if (name != kClientLibrary) {
      AddModulePatches(folder, name, content, previous, *contents.manifest, taken, change, entries,
                       patches_told);
    }
  }
  contents.manifest->SetStrings(entries);
  const std::string manifest = contents.manifest->Text();
  const std::string installer = ReadFile(path(kInstallerName));

  change.Add(path(kManifestFile), manifest);
  change.Add(path(kRemoteVersionFile), *contents.version + "\n");
  for (const auto& [name, content] :
       {std::pair<std::string, std::string_view>{kManifestFile, manifest},
        {kInstallerName, installer}}) {
    change.Add(path(name + kSignatureSuffix), Sign(key, public_key, name, content, timestamp));
  }
  change.Commit();
  std::ignore = SyncFolderOf(path(kManifestFile));

  progress << path(kManifestFile) << ": SHA-256 and size of " << contents.signed_files.size()
           << " files\n"
           << path(kRemoteVersionFile) << ": " << *contents.version << " (FileVersion "
           << *contents.file_version << " of " << kInstallerName << ")\n"
           << patches_told.str();
  for (const std::string name : {kManifestFile, kInstallerName})
    progress << path(name + kSignatureSuffix) << "\n";
  progress << "Signed " << folder << " with key " << KeyIdText(key.key_id)
           << ". Installers verify it with ZEMBRANT_PUBLIC_KEY=" << public_line << "\n";
  return 0;
}

}  // namespace zb
