#include "main/folder_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {
namespace {

// The group of no one (Debian's nogroup, the kernel's overflow group): what an owner
// without an account works as when its folder's group is root's.
constexpr gid_t kNoGroup = 65534;

// A path as a shell reads it back: in single quotes unless it needs none.
std::string ShellWord(const std::string& path) {
  if (path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

[[noreturn]] void RefuseRootRun(const std::string& path, const std::string& problem,
                                const std::string& mend) {
  throw Error("refusing to run as root: " + path + " " + problem + "; mend it with: " + mend + " " +
              ShellWord(path));
}

// Root's folder: root alone may change what root runs.
void CheckRootsFolder(const std::string& folder, const struct stat& folder_state,
                      const std::string& installer) {
  if (folder_state.st_mode & (S_IWGRP | S_IWOTH))
    RefuseRootRun(folder, "can be written by its group or by others", "chmod go-w");
  struct stat state;
  if (stat(installer.c_str(), &state) != 0)
    throw Error(FileProblem("Unable to open file", installer, errno));
  if (state.st_uid != 0)
    RefuseRootRun(installer, "belongs to user " + std::to_string(state.st_uid) + ", not to root",
                  "chown root");
  if (state.st_mode & (S_IWGRP | S_IWOTH))
    RefuseRootRun(installer, "can be written by its group or by others", "chmod go-w");
}

// Works as user from here on, as su does: the user's groups, then its group, then the user
// itself, for the real, effective and saved ids alike; checked, since a run left half
// switched would still be root.
void BecomeOwner(uid_t user, gid_t folder_group, const std::string& folder) {
  const passwd* account = getpwuid(user);
  const std::string name = account ? std::string(account->pw_name) : "user " + std::to_string(user);
  const gid_t group = account ? account->pw_gid : folder_group != 0 ? folder_group : kNoGroup;
  const bool switched =
      (account ? initgroups(account->pw_name, group) : setgroups(0, nullptr)) == 0 &&
      setresgid(group, group, group) == 0 && setresuid(user, user, user) == 0;
  std::string problem = switched ? "" : std::strerror(errno);
  uid_t real_user, effective_user, saved_user;
  gid_t real_group, effective_group, saved_group;
  if (switched &&
      (getresuid(&real_user, &effective_user, &saved_user) != 0 ||
       getresgid(&real_group, &effective_group, &saved_group) != 0 || real_user != user ||
       effective_user != user || saved_user != user || real_group != group ||
       effective_group != group || saved_group != group || setuid(0) == 0))
    problem = "root's rights were not given up";
  if (!problem.empty())
    throw Error("cannot work as " + name + ", who owns " + folder + ": " + problem);
}

}  // namespace

void WorkAsFolderOwner(const std::string& folder, const std::string& installer) {
  if (geteuid() != 0) return;
  // Told without the final "/", as the commands to mend it take it.
  const std::string path = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  struct stat state;
  if (stat(folder.c_str(), &state) != 0)
    throw Error(FileProblem("Unable to open folder", path, errno));
  if (state.st_uid == 0) {
    CheckRootsFolder(path, state, installer);
  } else {
    BecomeOwner(state.st_uid, state.st_gid, path);
  }
}

std::optional<std::string> OwnerOfUnwritableFolder(const std::string& folder) {
  struct stat state;
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES ||
      stat(folder.c_str(), &state) != 0)
    return std::nullopt;
  if (const passwd* owner = getpwuid(state.st_uid)) return std::string(owner->pw_name);
  return std::to_string(state.st_uid);
}

}  // namespace zb
