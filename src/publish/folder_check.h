// The check of a download folder: every rule it applies (INI text, module list, names,
// versions, signed sizes and digests, signatures) is the installer's own code, so the two
// cannot disagree. Problems are told as they are found, so a folder of a million modules
// is checked in one pass with little memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/trust/signature.h"

namespace zb {

// Something in a download folder that the installer would read otherwise than meant.
struct Problem {
  std::string file;  // the folder as given + "/" + the file's name
  int line = 0;      // from 1; 0 when it concerns the whole file
  std::string text;
  bool warning = false;  // told, but no problem: the folder may still be signed and uploaded
};

// "<file>:<line>: <text>", or "<file>: <text>" without a line; "warning: " before the text of
// a warning.
std::string ProblemText(const Problem& problem);

// Where problems go as they are found.
using ProblemSink = std::function<void(const Problem&)>;

// How long seconds is, for a person: "12 days", "1 day", "5 hours", "3 minutes", "20 seconds".
std::string DurationText(int64_t seconds);

// The name of a folder as given, without "/" at its end: reports add "/" and a file name.
std::string FolderName(std::string folder);

// What the check of a folder's content read, for the checks and the signing after it.
struct FolderContents {
  std::unique_ptr<IniFile> manifest;  // null when missing or unreadable
  size_t modules = 0;                 // as listed
  // The files whose size and digest the manifest carries: each listed module present (once),
  // and the client library.
  std::vector<std::string> signed_files;
  std::optional<std::string> file_version;  // the installer's stamp
  std::optional<std::string> version;       // its version text, when it is a number
  size_t problems = 0;
};

// Reads folder's content as the installer does, everything but the remote version file and
// the signatures (what signing needs): the manifest, each module it lists (a plain file
// name that servers serve as it is, a regular file and no symbolic link, a finite version
// greater than 0), the client library and the stamp of the installer. Without whole_release
// only the manifest and its modules (a channel's folder, whose installer and client library
// are the default release's).
FolderContents CheckContents(const std::string& folder, const ProblemSink& report,
                             bool whole_release = true);

// What a check saw besides its problems.
struct FolderSummary {
  size_t problems = 0;
  size_t modules = 0;
  std::string installer_version;  // the version text of the stamp; empty when unreadable
  bool is_signed = false;         // it holds signatures or [SHA256]/[SIZE] entries
  // A rollout's state and the manifests' expiry and announced keys, in lines; often empty.
  std::string release_state;
  std::optional<size_t> beta_modules;  // the beta channel's, when the folder holds it
};

// The whole check: CheckContents, the first line of the remote version file (the number of
// the installer's stamp); with key, the folder must be signed and every signature verify
// (signed at most a day ahead of now, unix seconds); signed or not, the sizes and digests
// of a signed folder are compared with the files; a temporary file that an interrupted
// signing left is a problem of its own. The release sections are read by the installers'
// rules and the content-named files they list compared with them; a beta channel's manifest
// beside the default one is checked by the same rules and key. An installer that may not start on
// other systems than this one (not the portable build, or needing a library outside the portable
// set) is warned about.
FolderSummary CheckFolder(const std::string& folder, const std::optional<PublicKey>& key,
                          int64_t now, const ProblemSink& report);

}  // namespace zb
