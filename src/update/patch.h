// Patches: a module's new bytes made from the bytes an installer already has, with zstd's
// patch-from mode (the old file is the reference the new one is compressed against). The
// vendor makes them once (zembrant-publish sign --previous); the signed manifest lists, per
// module, the SHA-256 of every old file a patch exists for, and the patch's own size and
// digest like any other file's, so an installer uses one only with bytes it can check.
#pragma once

#include "platform/result.h"
#include "update/rules/update_files.h"

namespace zb {

// Applies the patch open as patch_fd (read from its start) to the reference file open as
// reference_fd, writing the result into out_fd (an empty file open for reading and
// writing). Done only when the result has exactly expected's size and SHA-256; otherwise
// the failure says why, and out_fd's content is to be thrown away. The memory it
// takes does not grow with the files: both the reference and the result are mapped, and
// pages already used are handed back as it goes. Throws FileError when a file cannot be
// read or written.
Done ApplyPatch(int reference_fd, int patch_fd, int out_fd, const ExpectedContent& expected);

}  // namespace zb
