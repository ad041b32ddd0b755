// Keeping the installer itself current: the installer proper fetches a newer copy and starts
// it; the copy then overwrites the installer proper once the old process has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/rules/update_files.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// How the downloaded copy takes over.
enum class Handover {
  kStartProcess,    // started as a process of its own; this one then ends
  kReplaceProcess,  // this process becomes the copy (same process id and exit status)
};

// Told while the check fetches file (the version file, the installer or its signature), about
// every 50 ms (also while a try waits to be repeated): the bytes so far and, when known, how
// many there will be. Returning false abandons the check: nothing more is fetched or started.
using CheckProgress =
    std::function<bool(std::string_view file, uint64_t received, std::optional<uint64_t> total)>;

// What became of a newer installer.
struct InstallerCheck {
  bool started = false;      // the copy was started: this process should end
  std::string not_replaced;  // a newer one is offered but was not taken: why (one line)
  // The server's installer version got no answer: why (one line); no newer installer then
  // counts as offered.
  std::string version_not_fetched;
  // A newer installer is offered but the folder's policy holds the installer: its version.
  std::string held;
};

// In folder (ending in "/"): deletes a leftover copy, compares the server's installer
// version with our own and, when the server's is higher, downloads the new installer as the
// copy and hands over to it with "-x <exit_option>", and with lock_fd (the run lock; -1 for
// none), so that the lock passes on without a gap. Never throws: no answer, or no newer
// version, means no update (no answer is told in version_not_fetched); a newer installer
// that cannot be had or does not start on this system is told in not_replaced, and its copy
// removed. With key, the new installer must be signed by one of its keys and carry a higher version
// stamp than this one. progress, when given, is told how each transfer goes. held: the folder's
// policy holds the installer, so a newer one is only told in InstallerCheck::held.
[[nodiscard]] InstallerCheck StartNewerInstaller(
    const std::string& folder, const DownloadServers& servers, const std::string& exit_option,
    Handover handover, const HttpSettings& http = {}, const TrustedKeys* key = nullptr,
    int lock_fd = -1, const CheckProgress& progress = nullptr, bool held = false);

// Overwrites installer with the bytes of copy (a new file under its name, with its permission
// bits), trying again (with a short pause) while that fails, for at most retry_bound. A
// process still running the old installer keeps its own file and is not waited for: a run
// waiting for the run lock runs it too. True when it worked.
[[nodiscard]] bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                                      std::chrono::milliseconds retry_bound);

}  // namespace zb
