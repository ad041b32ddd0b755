#include "update/signed_files.h"

#include <ctime>
#include <exception>

#include "platform/files.h"
#include "platform/settings_store.h"
#include "update/rules/update_files.h"
#include "update/trust/trust.h"

namespace zb {

HttpResponse FetchSignature(const std::string& download_base, std::string_view file_name,
                            const HttpSettings& http, const TransferObserver& progress) {
  const std::string name = std::string(file_name) + kSignatureSuffix;
  return HttpGet(download_base + name, SettingsFor(http, name), nullptr, progress);
}

std::string FetchManifestSignature(const std::string& download_base, const HttpSettings& http) {
  HttpResponse signature = FetchSignature(download_base, kManifestFile, http);
  if (!IsSuccessfulAnswer(signature.complete, signature.status)) {
    RefuseUntrusted(kManifestFile, "its signature " +
                                       QuotedName(std::string(kManifestFile) + kSignatureSuffix) +
                                       " could not be fetched");
  }
  return std::move(signature.body);
}

int64_t AcceptedManifestTime(int64_t now) {
  TIniPropStorage state(kTrustStateFile, kTrustStateSection);
  int64_t accepted = 0;
  try {
    accepted = std::stoll(state.ReadString(kTrustStateKey, "0"));
  } catch (const std::exception&) {
    // A damaged record only loses the protection against replays until the next write.
  }
  // A time no correctly dated release can pass would refuse every later one for good.
  return SignedInTheFuture(accepted, now) ? 0 : accepted;
}

void VerifyManifest(const PublicKey& key, const std::string& download_base,
                    const HttpSettings& http) {
  const std::string signature = FetchManifestSignature(download_base, http);
  std::string manifest;
  if (!ReadWholeFile(kManifestFile, manifest)) RefuseUntrusted(kManifestFile, "it is gone");
  const int64_t now = std::time(nullptr);
  const int64_t accepted = AcceptedManifestTime(now);
  const int64_t signed_at = CheckManifestSignature(key, manifest, signature, now, accepted);
  if (signed_at != accepted) {
    TIniPropStorage(kTrustStateFile, kTrustStateSection)
        .WriteString(kTrustStateKey, std::to_string(signed_at));
  }
}

}  // namespace zb
