// Keeping the installer itself current: the installer proper fetches a newer copy and starts
// it; the copy then overwrites the installer proper once the old process has gone.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "update/rules/update_files.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// How the downloaded copy takes over.
enum class Handover {
  kStartProcess,    // started as a process of its own; this one then ends
  kReplaceProcess,  // this process becomes the copy (same process id and exit status)
};

// The server's installer version file, fetched in the background from the start of the
// program, so that the check of StartNewerInstaller overlaps with the making of the windows
// instead of delaying them. While one exists, the StartNewerInstaller for the same download
// base takes its answer instead of asking the server again.
class RemoteVersionPrefetch {
 public:
  RemoteVersionPrefetch(const std::string& download_base, const HttpSettings& http);
  // Waits for the answer if it is still on its way.
  ~RemoteVersionPrefetch();
  RemoteVersionPrefetch(const RemoteVersionPrefetch&) = delete;
  RemoteVersionPrefetch& operator=(const RemoteVersionPrefetch&) = delete;

  // The answer for url (fetching it now when it is not the one fetched ahead, or was taken
  // already). Throws what the fetch threw.
  static HttpAnswer Take(const std::string& url, const HttpSettings& http);

 private:
  std::string url_;
  std::future<HttpAnswer> answer_;
};

// What became of a newer installer.
struct InstallerCheck {
  bool started = false;      // the copy was started: this process should end
  std::string not_replaced;  // a newer one is offered but was not taken: why (one line)
  // The server's installer version got no answer: why (one line); no newer installer then
  // counts as offered.
  std::string version_not_fetched;
};

// In folder (ending in "/"): deletes a leftover copy, compares the server's installer
// version with our own and, when the server's is higher, downloads the new installer as the
// copy and hands over to it with "-x <exit_option>", and with lock_fd (the run lock; -1 for
// none), so that the lock passes on without a gap. Never throws: no answer, or no newer
// version, means no update (no answer is told in version_not_fetched); a newer installer
// that cannot be had or does not start on this system is told in not_replaced, and its copy
// removed. With key, the new installer must be signed by it and carry a higher version
// stamp than this one.
[[nodiscard]] InstallerCheck StartNewerInstaller(const std::string& folder,
                                                 const std::string& download_base,
                                                 const std::string& exit_option, Handover handover,
                                                 const HttpSettings& http = {},
                                                 const PublicKey* key = nullptr, int lock_fd = -1);

// Overwrites installer with the bytes of copy (a new file under its name, with its permission
// bits), trying again (with a short pause) while that fails, for at most retry_bound. A
// process still running the old installer keeps its own file and is not waited for: a run
// waiting for the run lock runs it too. True when it worked.
[[nodiscard]] bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                                      std::chrono::milliseconds retry_bound);

}  // namespace zb
