// The installer's settings, read once at start-up: every one has a build-time default (a
// CMake cache variable of the same name) that the environment overrides.
#pragma once

#include <string>

#include "connection/connection_settings.h"

namespace zb {

struct InstallerSettings {
  // ZEMBRANT_SERVER: scheme, host and port of the download server, without a final "/".
  std::string server;
  // ZEMBRANT_TEST_EIP, ZEMBRANT_TEST_EUSER, ZEMBRANT_TEST_EPASS.
  TestServerSecrets test_server;
};

InstallerSettings ReadInstallerSettings();

}  // namespace zb
