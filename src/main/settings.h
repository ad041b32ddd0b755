// The installer's settings, read once at start-up: every one has a build-time default (a
// CMake cache variable of the same name) that the environment overrides.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection/connection_settings.h"
#include "update/release_offer.h"
#include "update/transport/download.h"
#include "update/trust/signature.h"

namespace zb {

// Where updates come from and what they must prove.
struct UpdateSource {
  // ZEMBRANT_SERVER: scheme (http or https), host and optional port of each download server,
  // without a final "/"; a user name and password only with https. Several (separated by
  // blanks) are mirrors, asked for each file in turn.
  std::vector<std::string> servers;
  // ZEMBRANT_CA_FILE (extra CA certificates for https), ZEMBRANT_PROXY (none, "env" or a
  // proxy URL), ZEMBRANT_MAX_DOWNLOAD (bytes), ZEMBRANT_PARALLEL (transfers at once; by
  // default 8, or 128 over HTTP/2) and ZEMBRANT_HTTP (the HTTP version); redirects are
  // followed with a public key only. ZEMBRANT_MAX_RATE: the cap that all transfers share.
  HttpSettings http;
  // ZEMBRANT_PUBLIC_KEY: the vendor's minisign public keys (commas or blanks between them),
  // any of which may sign; none means nothing is verified.
  std::optional<TrustedKeys> key;
  // ZEMBRANT_ROLLOUT (normal, early or late) and ZEMBRANT_CHANNEL (default or beta).
  ReleaseChoice release;
};

struct InstallerSettings {
  UpdateSource update;
  // ZEMBRANT_TEST_EIP, ZEMBRANT_TEST_EUSER, ZEMBRANT_TEST_EPASS.
  TestServerSecrets test_server;
};

// Where the records of runs go (each empty: nowhere): ZEMBRANT_REPORT, the JSON report's
// file, and ZEMBRANT_METRICS_DIR, the folder of the Prometheus textfile. Read apart from the
// other settings and never refused, so that a run stopped by another setting is still
// reported. A relative path is taken from the folder the installer is started in.
struct RunRecordSettings {
  std::string report_file;
  std::string metrics_dir;
};
RunRecordSettings ReadRunRecordSettings();

// Throws Error naming the setting when a value cannot be used (a server address that is no
// such address (named alone when one of several), a rate, a public key, a size or an HTTP version
// that does not parse), so a misconfigured installer never runs unverified or unbounded. A public
// key that does not parse throws SignatureError, which a window tells as a download that cannot be
// trusted.
InstallerSettings ReadInstallerSettings();

}  // namespace zb
