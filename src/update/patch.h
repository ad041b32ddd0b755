// Applying a patch (see rules/patch_names.h for what a patch is and how the folder lists
// it): the old file is the reference zstd's patch-from mode decompresses against.
#pragma once

#include "platform/result.h"
#include "update/rules/update_files.h"

namespace zb {

// Applies the patch open as patch_fd (read from its start) to the reference file open as
// reference_fd, writing the result into out_fd (an empty file open for reading and
// writing). Done only when the result has exactly expected's size and SHA-256; otherwise
// the failure says why, and out_fd's content is to be thrown away. The memory it
// takes does not grow with the files: both the reference and the result are mapped, and
// pages already used are handed back as it goes. The result is hashed as it is made, on a
// thread of its own that ends before this returns. Throws FileError when a file cannot be
// read or written.
Done ApplyPatch(int reference_fd, int patch_fd, int out_fd, const ExpectedContent& expected);

}  // namespace zb
