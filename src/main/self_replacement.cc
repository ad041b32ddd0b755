#include "main/self_replacement.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "main/run_lock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/process.h"
#include "platform/version_resource.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/signed_files.h"
#include "update/trust/trust.h"

namespace zb {
namespace {

// What progress is told of the transfers of file; none without progress.
TransferObserver ObserverOf(const CheckProgress& progress, std::string_view file) {
  if (!progress) return nullptr;
  return [&progress, file](uint64_t received, std::optional<uint64_t> total) {
    return progress(file, received, total);
  };
}

// Why the downloaded copy (streamed to its file), whose signature is the answer signature,
// cannot be trusted as an installer signed by one of the folder's keys (FolderTrustedKeys of
// key), for its own name, whose stamped version is higher than local; nullopt when it can.
std::optional<std::string> SignedInstallerProblem(const TrustedKeys& key,
                                                  const HttpAnswer& signature,
                                                  const std::string& copy,
                                                  const std::string& local) {
  if (!signature) {
    const HttpResponse& answer = signature.failure().answer;
    return "its signature could not be fetched" +
           (answer.complete ? " (the server answered " + std::to_string(answer.status) + ")"
                            : std::string());
  }
  FileDescriptor file = OpenToRead(copy);
  if (!file.IsOpen()) return "it is gone";
  if (auto verified =
          VerifyFileSignature(FolderTrustedKeys(key), kInstallerName, file.Get(), signature->body);
      !verified) {
    return verified.failure().kind == SignatureProblem::Kind::kMalformed
               ? "its signature is malformed (" + verified.reason() + ")"
               : "its signature does not verify (" + verified.reason() + ")";
  }
  // A validly signed old installer is no update: its own stamp must be newer than ours,
  // whatever the server's version file says.
  std::string stamp;
  try {
    stamp = VersionStringFromFileVersion(ReadFileVersion(copy));
  } catch (const Error&) {
    return "it carries no version stamp";
  }
  if (!IsNewerInstallerVersion(stamp, local))
    return "its version " + stamp + " is not newer than this installer's";
  return std::nullopt;
}

// A start-up check of the downloaded copy is given this long: it needs nothing but itself.
constexpr std::chrono::seconds kStartCheckBound{10};

// Why copy does not come up on this system, nullopt when it does. A build that needs a
// library this system lacks (or a newer C library) fails in the loader before its main, so
// the copy is run once as "<copy> --version", which asks nothing of the display, the folder
// or the server, and must end with status 0 and a version on its standard output.
std::optional<std::string> StartProblem(const std::string& copy) {
  const ProgramRun run = RunToEnd(copy, {"--version"}, kStartCheckBound);
  auto problem = [](const std::string& what) {
    return "it does not start on this system (" + what + ")";
  };
  if (run.exec_error != 0) return problem(std::strerror(run.exec_error));
  if (run.timed_out) {
    return problem("no answer to --version within " + std::to_string(kStartCheckBound.count()) +
                   " s");
  }
  if (run.exit_status == 0) {
    long double version;
    std::optional<std::string> line = FirstLine(run.output);
    if (line && TryStrToFloat(*line, version)) return std::nullopt;
  }
  // The loader's own words, without the program's name before them.
  if (std::optional<std::string> line = FirstLine(run.errors); line && !line->empty()) {
    const std::string name = copy + ": ";
    return problem(line->starts_with(name) ? line->substr(name.size()) : *line);
  }
  if (run.signal != 0) {
    return problem("ended by signal " + std::to_string(run.signal) + ", " + strsignal(run.signal));
  }
  if (run.exit_status != 0) return problem("status " + std::to_string(run.exit_status));
  return problem("--version printed no version");
}

}  // namespace

InstallerCheck StartNewerInstaller(const std::string& folder, const DownloadServers& servers,
                                   const std::string& exit_option, Handover handover,
                                   const HttpSettings& http, const TrustedKeys* key, int lock_fd,
                                   const CheckProgress& progress, bool held) {
  InstallerCheck check;
  bool newer = false;
  const std::string copy = folder + kInstallerCopyName;
  try {
    unlink(copy.c_str());

    const HttpAnswer version =
        HttpGet(servers, kRemoteVersionFile, SettingsFor(http, kRemoteVersionFile),
                ObserverOf(progress, kRemoteVersionFile));
    const HttpResponse& response = AnswerOf(version);
    // The body of any complete answer counts (a page that is not a number is no update);
    // no answer at all is told.
    if (!response.complete) {
      check.version_not_fetched = version.reason().empty() ? "no answer" : version.reason();
      return check;
    }
    std::optional<std::string> offered = OfferedInstallerVersion(response.body);
    if (!offered) return check;
    const std::string local = GetVersionString();
    if (!IsNewerInstallerVersion(*offered, local)) {
      // What an earlier run fetched of an installer is of no use once ours is current.
      RemovePartialFile(copy);
      return check;
    }
    if (held) {
      check.held = *offered;
      return check;
    }
    newer = true;

    // Streamed to its file like a module, so an endless one costs no memory; only the file
    // this run has just downloaded and checked is ever started. A download that breaks keeps
    // what arrived, for the next try to continue.
    DownloadOptions options;
    options.resume_as = "version " + *offered;
    options.progress = ObserverOf(progress, kInstallerName);
    // The installer and its signature come from one server; one that gives the installer but
    // not its signature gives way to the next for both.
    const std::string signature_name = std::string(kInstallerName) + kSignatureSuffix;
    for (std::set<std::string> given_up;;) {
      const Downloaded installer = DownloadFile(servers, kInstallerName, copy, http, options);
      if (!installer) {
        check.not_replaced = installer.reason();
        return check;
      }
      if (!key) break;
      const HttpAnswer signature = FetchSignature(servers.Only(installer->server), kInstallerName,
                                                  http, ObserverOf(progress, signature_name));
      // A server given up already gave it again: no other could.
      const bool again = !given_up.insert(installer->server).second;
      const std::optional<std::string> problem =
          SignedInstallerProblem(*key, signature, copy, local);
      if (!problem) break;
      unlink(copy.c_str());
      if (signature || again || given_up.size() >= servers.Count()) {
        check.not_replaced = *problem;
        return check;
      }
      servers.MarkFailed(installer->server);
    }
    // Without execute permission the start below fails, which is told.
    std::ignore = AddExecutePermission(copy);
    // Only a copy that has shown it comes up takes over the run; otherwise this installer
    // goes on with the modules.
    if (auto problem = StartProblem(copy)) {
      unlink(copy.c_str());
      check.not_replaced = *problem;
      return check;
    }
    // The exit option's value goes on unchanged, as one argument; without a value the copy
    // gets "-x" alone. The run lock goes on with it.
    ProcessOptions start;
    start.arguments = {"-x"};
    if (!exit_option.empty()) start.arguments.push_back(exit_option);
    if (lock_fd >= 0) start.inherit_fds = {lock_fd};
    LockNamedInEnvironment lock_named(lock_fd);
    if (handover == Handover::kReplaceProcess) {
      ReplaceProcess(copy, start.arguments, start.inherit_fds);
    } else {
      check.started = StartProcess(copy, start);
    }
    if (!check.started) check.not_replaced = "it could not be started";
  } catch (const std::exception& e) {
    // A failed check is the same as no newer installer: the installer carries on. One that
    // failed on the way is told.
    if (newer) check.not_replaced = e.what();
  } catch (...) {
    if (newer) check.not_replaced = "unknown error";
  }
  return check;
}

bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                        std::chrono::milliseconds retry_bound) {
  auto overwrite = [&] {
    try {
      std::string content;
      if (!ReadWholeFile(copy, content)) return false;
      ReplaceFileContent(installer, content);
      return true;
    } catch (...) {  // unreadable copy, a folder that cannot be written, out of memory
      return false;
    }
  };
  auto deadline = std::chrono::steady_clock::now() + retry_bound;
  while (!overwrite()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace zb
