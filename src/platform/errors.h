// Unexpected failures of the program. Expected ones are Results (platform/result.h); these
// exceptions escape the handler that met them and reach the default exception dialog, whose text is
// the message.
#pragma once

#include <stdexcept>
#include <string>

namespace zb {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number of the wanted kind.
class ConvertError : public Error {
 public:
  using Error::Error;
};

// A file that cannot be created, read or written.
class FileError : public Error {
 public:
  using Error::Error;
};

// An index outside a list (for example a version text with too few parts).
class IndexError : public Error {
 public:
  using Error::Error;
};

// A process that cannot be started.
class ProcessError : public Error {
 public:
  using Error::Error;
};

// A minisign key or signature that cannot be used (malformed, or a wrong password).
class SignatureError : public Error {
 public:
  using Error::Error;
};

// Anything the database connection or the server reports.
class DatabaseError : public Error {
 public:
  using Error::Error;
};

}  // namespace zb
