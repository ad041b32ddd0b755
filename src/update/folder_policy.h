// The folder's policy: policy.ini in the application folder, the admin's own file, read once
// at the start of every run, --check and --verify. It keeps modules as they are (holds, up to
// a day) and lets only versions of one line of releases in (a prefix of their text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zb {

inline constexpr char kPolicyFile[] = "policy.ini";
inline constexpr char kPolicySection[] = "POLICY";
// hold=* holds every module and the installer itself.
inline constexpr char kHoldAll[] = "*";

struct FolderPolicy {
  // hold=: the names held, as listed; hold_all for "*".
  std::vector<std::string> held;
  bool hold_all = false;
  // hold_until=: when every hold ends (unix seconds: the start of that day, UTC).
  std::optional<int64_t> hold_until;
  // version_prefix=: only versions whose text starts so are installed; empty for all.
  std::string version_prefix;

  // Whether the holds are in force at now.
  [[nodiscard]] bool HoldsInForce(int64_t now) const;
  // Whether name (a module's, or the installer's) is held at now.
  [[nodiscard]] bool Holds(const std::string& name, int64_t now) const;
  // Whether a version of this text may be installed.
  [[nodiscard]] bool Allows(const std::string& version) const;
};

// The policy that file_name (in the working directory) gives; none when it is missing. A file
// that cannot be read or breaks the file's rules is the failure, one line naming the file and
// the line: "policy.ini:3: hold_until=\"soon\" is no date ...".
Result<FolderPolicy> ReadFolderPolicy(const std::string& file_name = kPolicyFile);

// Adds names to hold= of file_name (making the file, or its [POLICY] section or hold= line,
// where missing), rewritten whole through a temporary file, every other line kept as it was.
// The failure says why nothing was written: a file that breaks the rules, one that cannot be
// written.
Done AddHolds(const std::vector<std::string>& names, const std::string& file_name = kPolicyFile);

// Whether hold= can list name: a plain file name without "," and blanks at its ends.
[[nodiscard]] bool CanBeHeld(const std::string& name);

// How a held module (or installer) is told: "reports: held by policy.ini (201106.0 offered)".
std::string HeldLine(const std::string& name, const std::string& offered);

}  // namespace zb
