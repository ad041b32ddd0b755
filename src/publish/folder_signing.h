// Signing a download folder, all at once or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "publish/folder_check.h"
#include "publish/signing.h"

namespace zb {

// What a signing is asked for besides the folder and the key.
struct SignRequest {
  // The folders of earlier releases: patches from their modules, their content-named files
  // kept; a rollout starts from the first.
  std::vector<std::string> previous;
  // A phased rollout from previous[0]: seconds between two groups, and the first group's
  // start (unix seconds; the signing time when not given).
  std::optional<int64_t> rollout_interval;
  std::optional<int64_t> rollout_start;
  std::vector<std::string> critical;  // modules that skip the rollout
  bool rollout_halt = false;          // re-sign the folder's rollout as halted now
  bool beta = false;                  // sign the folder as the beta channel's
  // The manifest's [TRUST]: it expires this many seconds after the signing, and announces
  // the key that signs later releases (never the signing key itself).
  std::optional<int64_t> expires_after;
  std::optional<PublicKey> next_key;
};

// Signs folder: the remote version file from the installer's stamp, the [SHA256] and [SIZE]
// entries of every module and the client library in the manifest (replacing earlier ones),
// and the minisign signatures of the manifest and the installer, with timestamp (unix
// seconds) in their trusted comments. Every new file is written and flushed beside its
// target first, and all take their names together only then; whatever fails before, the
// folder stays byte for byte as it was, also when SIGINT, SIGTERM or SIGHUP end the program
// (their default action follows once the new files are deleted). Temporary files that an
// interrupted signing left (IsTemporaryFileName) are deleted first.
// When the folder's content has problems (CheckContents'), they go to report, nothing is
// written, and their number is returned; load_key is called only for a folder that can be
// signed. With previous (the folders of earlier releases), each module whose bytes differ
// from the file of its name in one of them also gets a patch from those bytes (when it is
// less than half the module), written beside it and listed in the manifest's [PATCH]
// section, its size and digest like any other file's. Every module is also written under its
// content name, listed in [CONTENT], and previous folders' content-named files are kept in
// folder. A rollout, a halt and the beta channel follow request (see README, Publishing a
// release). What was written goes to progress.
// Throws Error (FileError, SignatureError) when something cannot be read or written; the
// folder is then as it was.
size_t SignFolder(const std::string& folder, const SignRequest& request,
                  const std::function<SecretKey()>& load_key, int64_t timestamp,
                  std::ostream& progress, const ProblemSink& report);

// Signs folder's manifest (version_zmb.ini, and version_zmb.beta.ini where the folder holds
// one) again at timestamp with an expiry expires_after seconds later, changing no other byte
// of it and no other file: a quiet release stays fresh. Each manifest must verify with the
// key that load_key gives, have a readable [TRUST] section and not be signed after
// timestamp. All or nothing, like SignFolder; what was written goes to progress. Throws
// Error (FileError, SignatureError) when the folder cannot be refreshed; it is then as it
// was.
void RefreshFolder(const std::string& folder, int64_t expires_after,
                   const std::function<SecretKey()>& load_key, int64_t timestamp,
                   std::ostream& progress);

}  // namespace zb
