// Root runs. The installer runs whatever it finds in its folder (the newer installer it
// downloads, the modules it makes executable), so a run as root must never let someone who
// can write the folder act as root: in a folder that another user owns it works as that
// user from its first step, and in root's own folder it first makes sure that root alone
// can change the folder and the installer, as logrotate does for its files.
#pragma once

#include <optional>
#include <string>

namespace zb {

// For a process whose effective user is root: gives root up for the owner of folder (ending
// in "/") when that is another user, else checks that neither folder nor installer (the
// running program's file) can be changed by anyone but root. Does nothing for other users.
// Throws Error with the one line that stops the run when root cannot be given up or the
// folder is not safe for root, saying how to mend it.
void WorkAsFolderOwner(const std::string& folder, const std::string& installer);

// The owner's name (or number) of folder when this process may not write it: another
// user's runs keep it up to date, as the timer's runs as root do for a desk user's folder.
// nullopt when it may, or when it cannot be told (the run then meets what stands in its way).
std::optional<std::string> OwnerOfUnwritableFolder(const std::string& folder);

}  // namespace zb
