// One run at a time per application folder. Every run (interactive, silent, the replacement
// copy, --check) holds an exclusive flock on a lock file in the folder for its whole life;
// the kernel drops the lock with the last descriptor of it, so a killed run never blocks
// the next one. A run that hands over to a downloaded installer hands the descriptor on too,
// so the lock is never free between the two.
#pragma once

#include <functional>
#include <string>

#include "platform/files.h"
#include "update/rules/update_files.h"

namespace zb {

// What a run says while another one holds the lock.
inline constexpr char kWaitingForRunText[] = "waiting for another installer run in this folder";
// Names the inherited descriptor of the lock in a process started by a run.
inline constexpr char kRunLockVariable[] = "ZEMBRANT_RUN_LOCK_FD";

class RunLock {
 public:
  // The lock of folder (ending in "/"): the descriptor handed on by the run that started
  // this process, else the lock file, made when missing if create says so. The file is
  // opened as it is, never through a symbolic link and never waiting (a FIFO), and must be
  // a regular file; in a folder the run can write, one that cannot be used throws Error
  // with the line that stops the run, since going on unlocked would let two runs share
  // their files. A folder the run cannot write has no lock: nothing can be written there
  // either.
  RunLock(const std::string& folder, bool create);

  // Takes the lock when no other run holds it; true when this run holds it now.
  [[nodiscard]] bool TryAcquire();
  // Takes the lock, waiting for as long as another run holds it; waiting is called once
  // before the wait when there is one.
  void Acquire(const std::function<void()>& waiting);

  // The descriptor a started program inherits to carry the lock on (-1 when there is none).
  int Fd() const { return fd_.Get(); }

 private:
  FileDescriptor fd_;
  bool held_ = false;
};

// While it lives, programs started by this process find fd as the run lock they carry on.
class LockNamedInEnvironment {
 public:
  explicit LockNamedInEnvironment(int fd);
  ~LockNamedInEnvironment();
  LockNamedInEnvironment(const LockNamedInEnvironment&) = delete;
  LockNamedInEnvironment& operator=(const LockNamedInEnvironment&) = delete;
};

}  // namespace zb
