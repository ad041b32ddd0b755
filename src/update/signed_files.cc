#include "update/signed_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "update/rules/update_files.h"
#include "update/trust/manifest_trust.h"
#include "update/trust/trust.h"

namespace zb {

HttpAnswer FetchSignature(const DownloadServers& servers, std::string_view file_name,
                          const HttpSettings& http, const TransferObserver& progress) {
  const std::string name = std::string(file_name) + kSignatureSuffix;
  return HttpGet(servers, name, SettingsFor(http, name), progress);
}

Result<std::string> FetchManifestSignature(const DownloadServers& servers, const HttpSettings& http,
                                           const SignedManifest& which) {
  HttpAnswer signature = FetchSignature(servers, which.file, http);
  if (!signature) {
    return Untrusted(which.file, "its signature " +
                                     QuotedName(std::string(which.file) + kSignatureSuffix) +
                                     " could not be fetched");
  }
  return std::move(signature->body);
}

namespace {

std::string RecordSection(const SignedManifest& which, uint64_t key_id) {
  return std::string(which.record_section) + "." + KeyIdText(key_id);
}

// The recorded time of key_id's manifests as written, or the record with no key id.
std::string RecordText(const IniFile& state, const SignedManifest& which, uint64_t key_id) {
  std::string own = state.ReadString(RecordSection(which, key_id), kTrustStateKey, "");
  return own.empty() ? state.ReadString(which.record_section, kTrustStateKey, "") : own;
}

int64_t RecordedTime(const IniFile& state, const SignedManifest& which, uint64_t key_id,
                     int64_t now) {
  const std::string text = RecordText(state, which, key_id);
  int64_t recorded = 0;
  // A damaged record only loses the protection against replays until the next write.
  if (std::from_chars(text.data(), text.data() + text.size(), recorded).ptr !=
      text.data() + text.size())
    recorded = 0;
  // A time no correctly dated release can pass would refuse every later one for good.
  return SignedInTheFuture(recorded, now) ? 0 : recorded;
}

// Whether the key of key_id is retired in the folder whose state is state.
bool Retired(const IniFile& state, uint64_t key_id) {
  return !state.ReadString(kRetiredKeysSection, KeyIdText(key_id), "").empty();
}

// The records that accepting signing adds about keys: the key it announces, and the retiring
// of the key that announced its own.
void AddKeyRecords(const IniFile& state, const ManifestSigning& signing,
                   std::vector<IniFile::Value>& records) {
  const std::string signer = KeyIdText(signing.key_id);
  if (const PublicKey* next = signing.next_key ? &*signing.next_key : nullptr;
      next && next->key_id != signing.key_id && !Retired(state, next->key_id)) {
    const std::string id = KeyIdText(next->key_id);
    if (state.ReadString(kAnnouncedKeysSection, id, "").empty()) {
      records.push_back({kAnnouncedKeysSection, id, PublicKeyText(*next)});
      records.push_back({kAnnouncersSection, id, signer});
    }
  }
  const std::string announcer = state.ReadString(kAnnouncersSection, signer, "");
  if (!announcer.empty() && announcer != signer &&
      state.ReadString(kRetiredKeysSection, announcer, "").empty())
    records.push_back({kRetiredKeysSection, announcer, signer});
}

}  // namespace

TrustedKeys FolderTrustedKeys(std::span<const PublicKey> configured) {
  const IniFile state(kTrustStateFile);
  TrustedKeys keys;
  for (const PublicKey& key : configured)
    if (!Retired(state, key.key_id)) keys.push_back(key);
  for (const std::string& id : state.Keys(kAnnouncedKeysSection)) {
    // A damaged entry only loses its key: the configured ones still decide.
    const Result<PublicKey> key = ParsePublicKey(state.ReadString(kAnnouncedKeysSection, id, ""));
    if (key && KeyIdText(key->key_id) == id && !Retired(state, key->key_id) &&
        !KeyWithId(keys, key->key_id))
      keys.push_back(*key);
  }
  return keys;
}

int64_t AcceptedManifestTime(uint64_t key_id, int64_t now, const SignedManifest& which) {
  return RecordedTime(IniFile(kTrustStateFile), which, key_id, now);
}

void RecordAcceptedManifestTime(const ManifestSigning& signing, std::span<const PublicKey> keys,
                                int64_t now, const SignedManifest& which) {
  IniFile state(kTrustStateFile);
  const bool keyless = !state.ReadString(which.record_section, kTrustStateKey, "").empty();
  std::vector<IniFile::Value> records;
  AddKeyRecords(state, signing, records);
  if (!keyless && records.empty() &&
      RecordedTime(state, which, signing.key_id, now) == signing.signed_at)
    return;
  if (keyless) {
    // Written by an installer that trusted one key, so it cannot say which key it is about:
    // kept for each trusted key until that key records a time of its own.
    for (const PublicKey& key : keys) {
      const std::string section = RecordSection(which, key.key_id);
      if (key.key_id == signing.key_id || !state.ReadString(section, kTrustStateKey, "").empty())
        continue;
      if (const int64_t recorded = RecordedTime(state, which, key.key_id, now))
        records.push_back({section, kTrustStateKey, std::to_string(recorded)});
    }
    state.RemoveSection(which.record_section);
  }
  records.push_back(
      {RecordSection(which, signing.key_id), kTrustStateKey, std::to_string(signing.signed_at)});
  state.WriteStrings(records);
}

Result<ManifestSigning, ManifestFailure> CheckManifestSignature(
    std::span<const PublicKey> keys, const DownloadServers& servers, const HttpSettings& http,
    std::string_view manifest, int64_t now, const SignedManifest& which) {
  const Result<std::string> signature = FetchManifestSignature(servers, http, which);
  if (!signature) {
    ManifestFailure refused = Refused(signature.failure());
    refused.unsigned_here = true;
    return refused;
  }
  const TrustedKeys folder_keys = FolderTrustedKeys(keys);
  Result<ManifestSigning> signing = VerifyManifestSignature(
      folder_keys, manifest, *signature, now,
      [&](uint64_t key_id) { return AcceptedManifestTime(key_id, now, which); }, which.file);
  if (!signing) {
    ManifestFailure refused = Refused(signing.failure());
    // One that passes when no earlier manifest counts was refused for being older.
    const Result<ManifestSigning> unrecorded = VerifyManifestSignature(
        folder_keys, manifest, *signature, now, [](uint64_t) { return int64_t{0}; }, which.file);
    if (unrecorded) {
      refused.older = true;
      refused.accepted_at = AcceptedManifestTime(unrecorded->key_id, now, which);
    }
    return refused;
  }
  // What the manifest says of its own trust counts only once its signature verified.
  Result<ManifestTrust, ManifestFailure> trust = CheckManifestTrust(which.file, manifest, now);
  if (!trust) return trust.failure();
  signing->next_key = trust->next_key;
  return *signing;
}

Result<TakenManifest, ManifestFailure> TakeManifest(const DownloadServers& servers,
                                                    const HttpSettings& http,
                                                    const TrustedKeys* keys, int64_t now,
                                                    const SignedManifest& which,
                                                    std::optional<HttpAnswer> first) {
  // The servers given up for this manifest: their manifest is older, or its signature is
  // not to be had from them.
  std::set<std::string> given_up;
  for (;;) {
    HttpAnswer answer =
        first ? std::move(*first) : HttpGet(servers, which.file, SettingsFor(http, which.file));
    first.reset();
    if (!answer) {
      const HttpResponse& got = AnswerOf(answer);
      ManifestFailure failure{{answer.reason()}};
      failure.missing = got.complete && got.status == 404;
      return failure;
    }
    TakenManifest taken{std::move(answer->body), answer->server, std::nullopt};
    if (!keys) return taken;
    Result<ManifestSigning, ManifestFailure> signing =
        CheckManifestSignature(*keys, servers.Only(taken.server), http, taken.text, now, which);
    if (signing) {
      taken.signing = *signing;
      return taken;
    }
    const ManifestFailure& refused = signing.failure();
    const std::vector<DownloadServers::Server> order = servers.InOrder();
    const bool another_left = std::any_of(order.begin(), order.end(), [&](const auto& server) {
      return server.name != taken.server && !given_up.contains(server.name);
    });
    if (!(refused.older || refused.unsigned_here) || given_up.contains(taken.server) ||
        !another_left)
      return refused;
    if (refused.older) {
      std::fprintf(stderr, "%s: %s is older than the one accepted on %s; skipped\n",
                   taken.server.c_str(), which.file, RolloutTimeText(refused.accepted_at).c_str());
      std::fflush(stderr);
    }
    given_up.insert(taken.server);
    servers.MarkFailed(taken.server);
  }
}

}  // namespace zb
