/*
 * Reads one password line, either from a descriptor the caller names or from the terminal.
 * AskPassword opens the terminal, turns echo off, prompts, and leaves the reading to
 * ReadPasswordFrom, so both ways share the same line and length rules.
 */
#include "publish/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"

namespace zb {

namespace {

[[noreturn]] void RefuseLongPassword() {
  throw Error("The password is longer than " + std::to_string(kMostPasswordBytes) +
              " bytes (or has no line break): a password is one line");
}

}  // namespace

std::string ReadPasswordFrom(int fd) {
  std::string password;
  for (;;) {
    char c;
    // One byte per read, so whatever follows the line break stays in the descriptor for its next
    // reader.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Error("Cannot read the password from file descriptor " + std::to_string(fd) + ": " +
                  std::strerror(errno));
    }
    if (n == 0 || c == '\n') break;
    // Room for the CR of a CRLF line end, no more: an endless stream is not read on.
    if (password.size() > kMostPasswordBytes) {
      sodium_memzero(password.data(), password.size());
      RefuseLongPassword();
    }
    password += c;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The loop lets 1025 bytes in: 1024 and a CR pass once the CR is gone, while 1025 other bytes
  // are refused here.
  if (password.size() > kMostPasswordBytes) {
    sodium_memzero(password.data(), password.size());
    RefuseLongPassword();
  }
  return password;
}

std::string AskPassword(const std::string& key_file) {
  FileDescriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.IsOpen()) {
    throw SignatureError("The secret key is encrypted and there is no terminal to ask for its " +
                         std::string("password: give it with --password-fd N"));
  }
  termios saved;
  const bool is_terminal = tcgetattr(tty.Get(), &saved) == 0;
  // Puts echo back however the reading ends.
  struct EchoRestorer {
    int fd;
    const termios* saved;
    ~EchoRestorer() {
      // A null saved means the settings could not be read, so there is nothing to put back.
      if (saved) tcsetattr(fd, TCSAFLUSH, saved);
    }
  } restorer{tty.Get(), is_terminal ? &saved : nullptr};
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty.Get(), TCSAFLUSH, &quiet);
  }
  std::ignore = WriteAll(tty.Get(), "Password for " + key_file + ": ");
  std::string password = ReadPasswordFrom(tty.Get());
  // With echo off the user's Enter does not show, so the line is ended here.
  std::ignore = WriteAll(tty.Get(), "\n");
  return password;
}

}  // namespace zb
