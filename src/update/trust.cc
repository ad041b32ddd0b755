/*
 * Checks a downloaded file against its minisign signature and refuses a manifest signed before one
 * already accepted. FindSignatureProblem does the checking and returns the first failure as a
 * value, VerifyFileSignature turns that value into a thrown SignatureError, and VerifyManifest
 * applies it to the manifest on disk with a signature fetched from the server. The newest accepted
 * signing time is kept in an ini file between runs and is written last, so a refused manifest
 * leaves the record as it was.
 */
#include "update/trust.h"

#include <algorithm>
#include <ctime>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/settings_store.h"
#include "update/update_files.h"

namespace zb {
namespace {

[[noreturn]] void Refuse(std::string_view file_name, const std::string& why) {
  throw SignatureError("The file " + QuotedName(file_name) + " from the download server cannot be " +
                       "trusted: " + why);
}

std::string UtcTime(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  // A time that gmtime_r cannot express falls back to the bare number, so an odd timestamp still
  // yields a usable message. A four-digit year takes 23 characters and the NUL, which fits in
  // text.
  if (!gmtime_r(&time, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts))
    return std::to_string(seconds);
  return text;
}

}  // namespace

// The tabs are what ParseTrustedComment splits on. The last field has no colon, so that parser
// skips it.
std::string DefaultTrustedComment(std::string_view file_name, int64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file_name) + "\thashed";
}

std::optional<SignatureProblem> FindSignatureProblem(const PublicKey& key,
                                                     std::string_view file_name,
                                                     MessagePieces content,
                                                     std::string_view signature_text,
                                                     int64_t* signed_at) {
  using Kind = SignatureProblem::Kind;
  std::string reason;
  std::optional<Signature> signature = ParseSignature(signature_text, &reason);
  if (!signature) return SignatureProblem{Kind::kMalformed, reason};
  if (!Verify(key, *signature, content, &reason)) return SignatureProblem{Kind::kNotVerified, reason};
  // Read only after Verify, which also covers the trusted comment; until then the name and time in
  // it are just text from the server.
  TrustedComment comment = ParseTrustedComment(signature->trusted_comment);
  if (!comment.file) return SignatureProblem{Kind::kTrustedComment, "the trusted comment names no file"};
  // The match is exact, case included. A valid signature by the same key over another file stops
  // here.
  if (*comment.file != file_name) {
    return SignatureProblem{Kind::kTrustedComment, "the trusted comment names the file " +
                                                       QuotedName(*comment.file) + ", not " +
                                                       QuotedName(file_name)};
  }
  if (!comment.timestamp)
    return SignatureProblem{Kind::kTrustedComment, "the trusted comment has no timestamp"};
  // Set only on success; after a failure the caller's variable keeps its old value.
  if (signed_at) *signed_at = *comment.timestamp;
  return std::nullopt;
}

int64_t VerifyFileSignature(const PublicKey& key, std::string_view file_name,
                            MessagePieces content, std::string_view signature_text) {
  int64_t signed_at = 0;
  if (auto problem = FindSignatureProblem(key, file_name, content, signature_text, &signed_at)) {
    Refuse(file_name, problem->kind == SignatureProblem::Kind::kMalformed
                          ? "its signature is malformed (" + problem->reason + ")"
                          : problem->reason);
  }
  return signed_at;
}

void VerifyManifest(const PublicKey& key, const std::string& download_base,
                    const HttpSettings& http) {
  const std::string signature_name = std::string(kManifestFile) + kSignatureSuffix;
  HttpResponse signature = HttpGet(download_base + signature_name, http);
  // A body cut short or an error page is reported as a failed fetch here, not later as a malformed
  // signature.
  if (!signature.complete || !IsSuccessStatus(signature.status))
    Refuse(kManifestFile, "its signature " + QuotedName(signature_name) + " could not be fetched");
  std::string manifest;
  if (!ReadWholeFile(kManifestFile, manifest)) Refuse(kManifestFile, "it is gone");
  const int64_t signed_at = VerifyFileSignature(key, kManifestFile, manifest, signature.body);

  TIniPropStorage state(kTrustStateFile, kTrustStateSection);
  int64_t accepted = 0;
  try {
    // With no record yet the default "0" is parsed, which lets the first manifest through.
    accepted = std::stoll(state.ReadString(kTrustStateKey, "0"));
  } catch (const std::exception&) {
    // A damaged record only loses the protection against replays until the next write.
  }
  // With 1700000100 on record, a manifest signed at 1700000000 is refused. An equal time passes,
  // so the same release can be checked again.
  if (signed_at < accepted) {
    Refuse(kManifestFile, "it was signed at " + UtcTime(signed_at) +
                              ", before the manifest accepted earlier (" + UtcTime(accepted) +
                              "); an older release is being offered again");
  }
  // Written only when newer, so the record never moves backwards.
  if (signed_at > accepted) state.WriteString(kTrustStateKey, std::to_string(signed_at));
}

}  // namespace zb
