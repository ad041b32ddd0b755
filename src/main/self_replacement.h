// Keeping the installer itself current: the installer proper fetches a newer copy and starts
// it; the copy then overwrites the installer proper once the old process has gone.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "update/download.h"
#include "update/signature.h"
#include "update/update_files.h"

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
  static HttpResponse Take(const std::string& url, const HttpSettings& http);

 private:
  std::string url_;
  std::future<HttpResponse> response_;
};

// In folder (ending in "/"): deletes a leftover copy, compares the server's installer
// version with our own and, when the server's is higher, downloads the new installer as the
// copy and hands over to it with "-x <exit_option>". True when the copy was started, so
// this process should end. Never throws: any failure means "no update".
// With key, the new installer must be signed by it and carry a higher version stamp than
// this one; otherwise there is no update.
[[nodiscard]] bool StartNewerInstaller(const std::string& folder, const std::string& download_base,
                                       const std::string& exit_option, Handover handover,
                                       const HttpSettings& http = {},
                                       const PublicKey* key = nullptr);

// Overwrites installer with the bytes of copy, trying again (with a short pause) while the
// old installer still runs its executable, for at most retry_bound. True when it worked.
[[nodiscard]] bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                        std::chrono::milliseconds retry_bound);

}  // namespace zb
