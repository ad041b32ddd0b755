// zembrant-publish: the vendor's command that checks, stamps and signs the download folder
// the installer reads. Every rule it applies (INI text, module list, version numbers, file
// names, signatures) is the installer's own code, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "update/signature.h"

namespace zb {

// Something in a download folder that the installer would read otherwise than meant.
struct Problem {
  std::string file;  // the folder as given + "/" + the file's name
  int line = 0;      // from 1; 0 when it concerns the whole file
  std::string text;
};

// "<file>:<line>: <text>", or "<file>: <text>" without a line.
std::string ProblemText(const Problem& problem);

// What a check saw besides its problems.
struct FolderSummary {
  size_t modules = 0;
  std::string installer_version;  // the version text of the stamp; empty when unreadable
  bool is_signed = false;         // it holds signatures or [SHA256]/[SIZE] entries
};

// Reads folder as the installer does and returns every problem found: the manifest, each
// module it lists (a plain file name, present, a finite version greater than 0), the client
// library, the stamp of the installer and the first line of the remote version file (equal
// numbers). With key, the folder must be signed and every signature and hash verify; without,
// the hashes and sizes of a signed folder are still compared with the files.
std::vector<Problem> CheckFolder(const std::string& folder, const std::optional<PublicKey>& key,
                                 FolderSummary* summary = nullptr);

// Signs folder: writes the remote version file from the installer's stamp, the [SHA256]
// and [SIZE] entries of every module and the client library into the manifest (replacing
// earlier ones), then the minisign signatures of the manifest and the installer, with
// timestamp (unix seconds) in their trusted comments. Progress goes to progress.
// When the folder's content has problems (CheckFolder's, apart from the version file and
// signatures), they are returned and nothing is written. load_key is called only for a
// folder that can be signed, before the first write; whatever it throws leaves the folder
// untouched. Throws Error (FileError, SignatureError) when a file cannot be read or written.
std::vector<Problem> SignFolder(const std::string& folder,
                                const std::function<SecretKey()>& load_key, int64_t timestamp,
                                std::ostream& progress);

// The command: arguments without the program's name; results on out, problems and errors
// on err. Returns the exit status: 0 success, 1 problems or a failure, 2 wrong usage.
int RunPublish(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace zb
