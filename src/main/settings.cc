#include "main/settings.h"

#include "platform/settings.h"

namespace zb {

InstallerSettings ReadInstallerSettings() {
  InstallerSettings settings;
  settings.server = ReadSetting("ZEMBRANT_SERVER", ZEMBRANT_SERVER);
  while (settings.server.ends_with('/')) settings.server.pop_back();
  settings.test_server = {ReadSetting("ZEMBRANT_TEST_EIP", ZEMBRANT_TEST_EIP),
                          ReadSetting("ZEMBRANT_TEST_EUSER", ZEMBRANT_TEST_EUSER),
                          ReadSetting("ZEMBRANT_TEST_EPASS", ZEMBRANT_TEST_EPASS)};
  return settings;
}

}  // namespace zb
