#include "update/signed_files.h"

#include <ctime>
#include <exception>

#include "platform/files.h"
#include "platform/settings_store.h"
#include "update/rules/update_files.h"
#include "update/trust/trust.h"

namespace zb {

HttpAnswer FetchSignature(const std::string& download_base, std::string_view file_name,
                          const HttpSettings& http, const TransferObserver& progress) {
  const std::string name = std::string(file_name) + kSignatureSuffix;
  return HttpGet(download_base + name, SettingsFor(http, name), progress);
}

Result<std::string> FetchManifestSignature(const std::string& download_base,
                                           const HttpSettings& http, const SignedManifest& which) {
  HttpAnswer signature = FetchSignature(download_base, which.file, http);
  if (!signature) {
    return Untrusted(which.file, "its signature " +
                                     QuotedName(std::string(which.file) + kSignatureSuffix) +
                                     " could not be fetched");
  }
  return std::move(signature->body);
}

int64_t AcceptedManifestTime(int64_t now, const SignedManifest& which) {
  TIniPropStorage state(kTrustStateFile, which.record_section);
  int64_t accepted = 0;
  try {
    accepted = std::stoll(state.ReadString(kTrustStateKey, "0"));
  } catch (const std::exception&) {
    // A damaged record only loses the protection against replays until the next write.
  }
  // A time no correctly dated release can pass would refuse every later one for good.
  return SignedInTheFuture(accepted, now) ? 0 : accepted;
}

void RecordAcceptedManifestTime(int64_t signed_at, int64_t now, const SignedManifest& which) {
  if (signed_at == AcceptedManifestTime(now, which)) return;
  TIniPropStorage(kTrustStateFile, which.record_section)
      .WriteString(kTrustStateKey, std::to_string(signed_at));
}

Result<int64_t, ManifestFailure> CheckManifestSignature(const PublicKey& key,
                                                        const std::string& download_base,
                                                        const HttpSettings& http,
                                                        std::string_view manifest, int64_t now,
                                                        const SignedManifest& which) {
  const Result<std::string> signature = FetchManifestSignature(download_base, http, which);
  if (!signature) return Refused(signature.failure());
  const Result<int64_t> signed_at = VerifyManifestSignature(
      key, manifest, *signature, now, AcceptedManifestTime(now, which), which.file);
  if (!signed_at) return Refused(signed_at.failure());
  // What the manifest says of its own trust counts only once its signature verified.
  if (Result<void, ManifestFailure> taken = CheckManifestTrust(which.file, manifest, now); !taken)
    return taken.failure();
  return *signed_at;
}

Result<void, ManifestFailure> VerifyManifest(const PublicKey& key, const std::string& download_base,
                                             const HttpSettings& http) {
  std::string manifest;
  if (!ReadWholeFile(kManifestFile, manifest))
    return Refused(Untrusted(kManifestFile, "it is gone"));
  const int64_t now = std::time(nullptr);
  const Result<int64_t, ManifestFailure> signed_at =
      CheckManifestSignature(key, download_base, http, manifest, now);
  if (!signed_at) return signed_at.failure();
  RecordAcceptedManifestTime(*signed_at, now);
  return {};
}

}  // namespace zb
