#include "main/settings.h"

#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace zb {
namespace {

uint64_t ReadByteCount(const char* name, const std::string& text) {
  std::string_view digits = TrimBlanks(text);
  bool valid = !digits.empty() && digits.size() <= 18 &&
               digits.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t value = valid ? std::stoull(std::string(digits)) : 0;
  if (value == 0)
    throw Error(std::string(name) + " must be a number of bytes greater than 0, not \"" + text + "\"");
  return value;
}

}  // namespace

InstallerSettings ReadInstallerSettings() {
  InstallerSettings settings;
  UpdateSource& update = settings.update;
  update.server = ReadSetting("ZEMBRANT_SERVER", ZEMBRANT_SERVER);
  while (update.server.ends_with('/')) update.server.pop_back();
  update.http.ca_file = ReadSetting("ZEMBRANT_CA_FILE", ZEMBRANT_CA_FILE);
  update.http.max_body = ReadByteCount(
      "ZEMBRANT_MAX_DOWNLOAD", ReadSetting("ZEMBRANT_MAX_DOWNLOAD", ZEMBRANT_MAX_DOWNLOAD));
  if (std::string key = ReadSetting("ZEMBRANT_PUBLIC_KEY", ZEMBRANT_PUBLIC_KEY); !key.empty()) {
    std::string reason;
    update.key = ParsePublicKey(key, &reason);
    if (!update.key) throw Error("ZEMBRANT_PUBLIC_KEY is not a minisign public key: " + reason);
  }
  settings.test_server = {ReadSetting("ZEMBRANT_TEST_EIP", ZEMBRANT_TEST_EIP),
                          ReadSetting("ZEMBRANT_TEST_EUSER", ZEMBRANT_TEST_EUSER),
                          ReadSetting("ZEMBRANT_TEST_EPASS", ZEMBRANT_TEST_EPASS)};
  return settings;
}

}  // namespace zb
