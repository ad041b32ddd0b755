// What a signed manifest must pass beyond its signature before a run with a key takes it, and
// the failure that says why a manifest is not taken.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "update/trust/manifest_trust.h"

namespace zb {

// Why the server's manifest cannot be had: it could not be fetched, or (refused) with a key
// it cannot be trusted. An expired one is refused too, but validly signed: the server may be
// frozen on an old copy, so it counts as no manifest had (exit status 3), told by its reason
// alone.
struct ManifestFailure : Failure {
  bool refused = false;
  bool expired = false;
  // Refused as signed before the manifest accepted earlier from its key, at accepted_at: the
  // server offers an older release (a mirror that lags).
  bool older = false;
  int64_t accepted_at = 0;
  // Refused as its signature could not be fetched from the server that gave it.
  bool unsigned_here = false;
  // Not fetched: the (last) server asked answered 404.
  bool missing = false;
};

// The failure of a manifest that cannot be trusted for this reason (Untrusted's).
inline ManifestFailure Refused(Failure why) { return ManifestFailure{std::move(why), true}; }

// Whether the manifest file_name (its text), whose signature verified, may be taken at now by
// its [TRUST] section: a malformed section refuses it as a damaged manifest (with the
// section's line), and so does an expiry passed by more than the slack (expired set). A
// manifest without the section is taken. Gives the section as read.
Result<ManifestTrust, ManifestFailure> CheckManifestTrust(std::string_view file_name,
                                                          std::string_view manifest, int64_t now);

}  // namespace zb
