#include "main/self_replacement.h"

#include <unistd.h>

#include <optional>
#include <tuple>
#include <thread>

#include "platform/format_settings.h"
#include "platform/process.h"
#include "update/file_copy.h"
#include "update/update_files.h"
#include "update/version.h"

namespace zb {

bool StartNewerInstaller(const std::string& folder, const std::string& download_base,
                         const std::string& exit_option, Handover handover,
                         const HttpSettings& http) {
  try {
    unlink((folder + kInstallerCopyName).c_str());

    HttpResponse response = HttpGet(download_base + kRemoteVersionFile, http);
    std::optional<std::string> remote_text;
    if (response.complete) remote_text = FirstLine(response.body);
    long double remote, local;
    if (!remote_text || !TryStrToFloat(*remote_text, remote)) return false;
    if (!TryStrToFloat(GetVersionString(), local) || !(local < remote)) return false;

    // Only the file this run has just downloaded is ever started: a failed download leaves
    // nothing to start, whatever other file of that name exists on PATH.
    std::string copy = folder + kInstallerCopyName;
    if (!DownloadFile(download_base + kInstallerName, copy, http)) return false;
    // Without execute permission the start below fails, which counts as no update.
    std::ignore = AddExecutePermission(copy);
    std::vector<std::string> words =
        SplitCommandLine(std::string(kInstallerCopyName) + " -x " + exit_option);
    ProcessOptions options;
    options.arguments.assign(words.begin() + 1, words.end());
    if (handover == Handover::kReplaceProcess) {
      ReplaceProcess(copy, options.arguments);
      return false;  // the copy could not be executed: carry on as we are
    }
    // A copy that cannot be executed (a broken download) is no update either.
    return StartProcess(copy, options);
  } catch (...) {
    // A failed check is the same as no newer installer: the installer carries on.
    return false;
  }
}

bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                        std::chrono::milliseconds retry_bound) {
  auto deadline = std::chrono::steady_clock::now() + retry_bound;
  while (!CopyFileThroughMemory(copy, installer)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace zb
