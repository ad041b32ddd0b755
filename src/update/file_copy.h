// Putting a file in the place of another, so that a kill or a power loss at any moment
// leaves the old or the new file, never a truncated one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zb {

// Reads the whole source into memory, then replaces destination with those bytes (an
// existing destination keeps its permission bits; a new one gets read and write permission
// as the file-creation mask allows). A destination that cannot be opened for writing, such
// as a program that is running, is refused and left as it is. False on any failure; never
// throws.
[[nodiscard]] bool CopyFileThroughMemory(const std::string& source, const std::string& destination);

// Renames source over destination, with the destination's permission bits (or, for a new
// one, read and write permission as the file-creation mask allows) plus the bits of
// extra_mode that the mask lets through; source and the folder are flushed to disk first
// and after, so a later step never reaches the disk before the new file does. Refused like
// CopyFileThroughMemory when destination cannot be opened for writing. False on failure,
// with both files as they were; never throws.
[[nodiscard]] bool MoveFileOver(const std::string& source, const std::string& destination,
                                mode_t extra_mode = 0);

// MoveFileOver for each of several files of one folder, in order, with the same guarantees
// for each; the sources are flushed together and the folder once, which costs about what a
// single move does. For each move 0 when it worked, else the system's error number (ETXTBSY
// for a running program); a failed one leaves both of its files as they were. Never throws.
struct FileMove {
  std::string source, destination;
};
std::vector<int> MoveFilesOver(const std::vector<FileMove>& moves, mode_t extra_mode = 0);

}  // namespace zb
