// Writing whole files so that a failure never leaves a half-written one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zb {

// A regular file (not a folder or device) of that name exists.
bool IsRegularFile(const std::string& file_name);

// Writes all of data to fd; false (with errno set) on failure.
bool WriteAll(int fd, std::string_view data);

// Replaces file_name's content: the text goes to a temporary file beside it, which is then
// renamed over it. An existing file keeps its permission bits; a new one gets
// new_file_mode & ~umask. Throws FileError; on failure the old file stays as it was.
void ReplaceFileContent(const std::string& file_name, std::string_view content,
                        mode_t new_file_mode = 0666);

}  // namespace zb
