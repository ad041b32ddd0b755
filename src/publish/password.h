// The password of an encrypted secret key: from a file descriptor, or asked for on the
// terminal without echo.
#pragma once

#include <string>

namespace zb {

// A password is one line of at most this many bytes; a longer one (or an endless stream)
// is refused rather than read on.
inline constexpr size_t kMostPasswordBytes = 1024;

// The first line read from descriptor fd, without its line break (and a CR before it).
// Throws Error when fd cannot be read or the line is longer than kMostPasswordBytes.
std::string ReadPasswordFrom(int fd);

// Asks for the password of key_file on the controlling terminal, without echo. Throws
// SignatureError when there is no terminal.
std::string AskPassword(const std::string& key_file);

}  // namespace zb
