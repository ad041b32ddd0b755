// Putting a file in the place of another, so that a kill or a power loss at any moment
// leaves the old or the new file, never a truncated one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/result.h"

namespace zb {

// Why a file could not be put in the place of another: error is the system's error number
// (ETXTBSY for a running program, ESTALE when another program replaced the file meanwhile).
struct ReplaceFailure : Failure {
  int error = 0;
};
ReplaceFailure CannotReplace(int error);

// Whether destination may be replaced: it is missing, or it can be opened for writing. A
// program that is running refuses (ETXTBSY, in errno), as a write in place would; nothing
// changes.
[[nodiscard]] bool MayReplace(const std::string& destination);

// Reads the whole source into memory, then replaces destination with those bytes (an
// existing destination keeps its owner, group and permission bits; a new one gets read and
// write permission as the file-creation mask allows). A destination that cannot be opened
// for writing, such as a program that is running, is refused and left as it is. Never throws.
Done CopyFileThroughMemory(const std::string& source, const std::string& destination);

// Renames each source over its destination (files of one folder, in order), with the
// destination's owner and group (as far as this process may give them: KeepOwner) and
// permission bits (or, for a new one, read and write permission as the file-creation mask
// allows) plus the bits of extra_mode that the mask lets through. The
// sources are flushed to disk together before, and the folder once after, so a later step
// never reaches the disk before the new files do. A destination that cannot be opened for
// writing is refused like CopyFileThroughMemory refuses it. For each move whether it worked;
// a failed one leaves both of its files as they were, except ESTALE: the file that took the
// destination's name is not the one opened (another program put a file under the source's
// name meanwhile). Never throws.
struct FileMove {
  std::string source, destination;
};
std::vector<Result<void, ReplaceFailure>> MoveFilesOver(const std::vector<FileMove>& moves,
                                                        mode_t extra_mode = 0);

}  // namespace zb
