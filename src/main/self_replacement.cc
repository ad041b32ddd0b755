#include "main/self_replacement.h"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <tuple>
#include <thread>

#include "platform/format_settings.h"
#include "platform/process.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/version_resource.h"
#include "update/file_copy.h"
#include "update/trust.h"
#include "update/update_files.h"
#include "update/version.h"

namespace zb {
namespace {

bool Succeeded(const HttpResponse& response) {
  return response.complete && response.status >= 200 && response.status <= 299;
}

// Fetches the installer and its signature; only an installer signed by key, for its own
// name, whose stamped version is higher than local, is written to copy (without execute
// permission). False otherwise, with nothing left behind.
bool DownloadSignedInstaller(const PublicKey& key, const std::string& download_base,
                             const std::string& copy, long double local, const HttpSettings& http) {
  HttpResponse installer = HttpGet(download_base + kInstallerName, http);
  if (!Succeeded(installer)) return false;
  HttpResponse signature = HttpGet(download_base + kInstallerName + kSignatureSuffix, http);
  if (!Succeeded(signature)) return false;
  try {
    VerifyFileSignature(key, kInstallerName, installer.body, signature.body);
  } catch (const SignatureError&) {
    return false;
  }
  ReplaceFileContent(copy, installer.body);
  // A validly signed old installer is no update: its own stamp must be newer than ours,
  // whatever the server's version file says.
  long double offered;
  try {
    if (TryStrToFloat(VersionStringFromFileVersion(ReadFileVersion(copy)), offered) &&
        offered > local)
      return true;
  } catch (const Error&) {
    // No readable stamp: not an installer of ours.
  }
  unlink(copy.c_str());
  return false;
}

// The prefetch that exists, if any (the program makes at most one).
RemoteVersionPrefetch* current_prefetch = nullptr;

}  // namespace

RemoteVersionPrefetch::RemoteVersionPrefetch(const std::string& download_base,
                                             const HttpSettings& http)
    : url_(download_base + kRemoteVersionFile) {
  try {
    response_ = std::async(std::launch::async, [url = url_, http] { return HttpGet(url, http); });
    current_prefetch = this;
  } catch (const std::system_error&) {
    // No thread to spare: the check asks the server itself.
  }
}

RemoteVersionPrefetch::~RemoteVersionPrefetch() {
  if (current_prefetch == this) current_prefetch = nullptr;
  if (response_.valid()) response_.wait();
}

HttpResponse RemoteVersionPrefetch::Take(const std::string& url, const HttpSettings& http) {
  RemoteVersionPrefetch* prefetch = current_prefetch;
  if (!prefetch || prefetch->url_ != url || !prefetch->response_.valid()) return HttpGet(url, http);
  return prefetch->response_.get();
}

bool StartNewerInstaller(const std::string& folder, const std::string& download_base,
                         const std::string& exit_option, Handover handover,
                         const HttpSettings& http, const PublicKey* key) {
  try {
    unlink((folder + kInstallerCopyName).c_str());

    HttpResponse response = RemoteVersionPrefetch::Take(download_base + kRemoteVersionFile, http);
    std::optional<std::string> remote_text;
    if (response.complete) remote_text = FirstLine(response.body);
    long double remote, local;
    if (!remote_text || !TryStrToFloat(*remote_text, remote)) return false;
    // Only the file this run has just downloaded is ever started: a failed download leaves
    // nothing to start, whatever other file of that name exists on PATH.
    std::string copy = folder + kInstallerCopyName;
    if (!TryStrToFloat(GetVersionString(), local) || !(local < remote)) {
      // What an earlier run fetched of an installer is of no use once ours is current.
      RemovePartialFile(copy);
      return false;
    }

    if (key) {
      if (!DownloadSignedInstaller(*key, download_base, copy, local, http)) return false;
    } else {
      // A download that breaks keeps what arrived, for the next try to continue.
      DownloadOptions options;
      options.resume_as = "version " + *remote_text;
      if (!DownloadFile(download_base + kInstallerName, copy, http, options)) return false;
    }
    // Without execute permission the start below fails, which counts as no update.
    std::ignore = AddExecutePermission(copy);
    // The exit option's value goes on unchanged, as one argument; without a value the copy
    // gets "-x" alone.
    ProcessOptions options;
    options.arguments = {"-x"};
    if (!exit_option.empty()) options.arguments.push_back(exit_option);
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
