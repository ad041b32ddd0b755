// The module installation run: brings every module that the server's manifest lists up to
// the version the server offers, in the working directory.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "update/release_offer.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// What the run shows while it goes.
class InstallationProgress {
 public:
  virtual ~InstallationProgress() = default;
  virtual void SetMax(int max) = 0;
  virtual void SetPosition(int position) = 0;
  // Lets pending GUI messages (repaints, clicks) be handled; called once per module.
  virtual void ProcessMessages() = 0;
  // While a file is fetched, about every 50 ms: the index-th module of count (-1 for the
  // client library) and how much of it has come (total when known). Returning false
  // abandons the run: the file is left as it was and nothing more is done.
  virtual bool FileProgress(const std::string& /*name*/, int /*index*/, int /*count*/,
                            uint64_t /*received*/, std::optional<uint64_t> /*total*/) {
    return true;
  }
};

// What happened to one file of a run.
struct FileOutcome {
  enum class Kind {
    kInstalled,       // it was missing and is there now
    kUpdated,         // a newer version replaced it
    kCurrent,         // nothing to do
    kMadeExecutable,  // current, but it had lost its execute permission, which it has again
    kRepaired,     // current by its record, but its bytes were not the signed ones: fetched again
    kNotFetched,   // the download failed
    kNotVerified,  // the bytes are not the ones the signed manifest vouches for
    kNotReplaced,  // it could not be put in place (in use by a running program)
    kStaged,       // in use by a running program: its verified bytes wait for the next run
    kUnsafeName,   // its name would be no plain file in the application folder
    kHeld,         // policy.ini keeps it as it is (a hold, or a version it does not allow)
    kWaiting,      // a newer version is rolled out to groups whose turn has come, not this one's
  };
  std::string name;
  Kind kind;
  std::string version;  // installed or updated: the version recorded; held, waiting or not
                        // installed: the version offered
  std::string reason;   // not installed: one line saying why
  // Updated from a patch: the patch's size, the bytes fetched for it.
  std::optional<uint64_t> patch_bytes = std::nullopt;
  // Fetched: the server it came from (one of ZEMBRANT_SERVER's), empty when nothing came.
  std::string server = {};
  // Fetched whole: the size of the body that came (a patch's is patch_bytes).
  uint64_t fetched_bytes = 0;
  // Installed, updated or current: the file is there as the manifest wants it; held or
  // waiting: it stays as it is, on purpose.
  bool InPlace() const;
};

// What a run did.
struct RunReport {
  bool manifest_fetched = false;
  std::string manifest_problem;  // when not fetched: why
  // When fetched and taken: the server that gave it (one of ZEMBRANT_SERVER's).
  std::string manifest_server;
  // With a key, when fetched: why the manifest cannot be trusted; nothing was installed. Also
  // a release section that breaks the rules, with or without a key.
  std::string manifest_refused;
  // manifest_refused says that the manifest, validly signed, has expired: the server may be
  // serving an old copy, so the run counts as one without a manifest.
  bool manifest_expired = false;
  // On the beta channel: the server has no beta manifest, so the default release alone was
  // taken.
  bool no_beta_manifest = false;
  bool abandoned = false;  // stopped during a download (the window was closed)
  // With a key: when the accepted manifest was signed (unix seconds).
  std::optional<int64_t> manifest_signed_at;
  std::vector<FileOutcome> files;
  // Everything the manifest lists is in place and current.
  bool AllInstalled() const;
};

// Runs the installation: the manifest is fetched from servers, every missing or
// outdated module is downloaded, put in the place of its file, recorded in installed_versions
// ("uupdate.ini") and made executable; a current module that has no execute permission
// gets it. manifest is pointed at the downloaded manifest. report tells what happened to
// each file as the run goes, so it still does when an exception (a version text that is
// not a number, a file that cannot be written) escapes; that leaves the manifest on disk.
// With key, the manifest must be signed by one of its keys (else report.manifest_refused says why,
// the manifest is deleted and nothing is installed) and every other file must have the size and
// digest the manifest gives for it (else it is skipped like a failed download). With key, a
// module whose bytes on disk are the base of a patch the signed manifest lists is made from
// that patch; when that fails in any way the whole module is fetched. Also with key, a module
// whose file changed since a run recorded it in installed_files.ini (or that has no such
// record) is hashed: one with the signed bytes is recorded as in place without a download,
// any other is installed again. Without key, and for modules whose files did not change,
// nothing is read.
// A first run (no installed_versions yet) that has every module in place records the
// manifest's versions as installed; one that has not records only what it put in place.
// The client library appears in report only when it was fetched or could not be.
// The manifest asked for ahead of the run, on a thread of its own, while a silent run waits
// its second after the check for a newer installer: the same request, only sooner, so the
// run need not wait a round trip for it. The run takes the answer in place of asking.
class ManifestAhead {
 public:
  ManifestAhead(const DownloadServers& servers, const HttpSettings& http);
  // Waits for the answer if it is still on its way.
  ~ManifestAhead();
  ManifestAhead(const ManifestAhead&) = delete;
  ManifestAhead& operator=(const ManifestAhead&) = delete;

  // The answer (once; it waits for it). Throws what the request threw.
  HttpAnswer Take();

 private:
  std::future<HttpAnswer> answer_;
};

// With ahead, the manifest is taken from it rather than asked for. choice says which releases
// the folder takes: each module is brought to the version that the offer of ReleaseOffer
// gives (its rollout group's, and on the beta channel the higher of the two manifests'),
// fetched under the name it gives.
void RunInstallation(const DownloadServers& servers, TIniPropStorage& installed_versions,
                     TIniPropStorage& manifest, InstallationProgress& progress, RunReport& report,
                     const HttpSettings& http = {}, const TrustedKeys* key = nullptr,
                     ManifestAhead* ahead = nullptr, const ReleaseChoice& choice = {});

}  // namespace zb
