/*
 * Each setting is read by name with its build-time default as the fallback; the two counts then
 * pass a shared range check and the key a parser. The first value refused throws Error, so a
 * caller gets complete settings or none. The server, CA file and test values are taken without a
 * check.
 */
#include "main/settings.h"

#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace zb {
namespace {

// A whole number from 1 to most; what is counted goes into the error's words.
uint64_t ReadCount(const char* name, const std::string& text, const char* counted,
                   uint64_t most) {
  std::string_view digits = TrimBlanks(text);
  // Eighteen digits at most stay below 2^64, so stoull cannot overflow; a sign, inner blank or
  // decimal point also makes the text invalid.
  bool valid = !digits.empty() && digits.size() <= 18 &&
               digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Invalid text becomes 0, which shares the rejection of a real "0" below.
  uint64_t value = valid ? std::stoull(std::string(digits)) : 0;
  if (value == 0 || value > most) {
    std::string range = most == UINT64_MAX ? " greater than 0" : " from 1 to " + std::to_string(most);
    throw Error(std::string(name) + " must be a number of " + counted + range + ", not \"" +
                text + "\"");
  }
  return value;
}

// More transfers than this gain nothing from one server and only cost connections.
constexpr uint64_t kMostParallelTransfers = 64;

}  // namespace

InstallerSettings ReadInstallerSettings() {
  InstallerSettings settings;
  UpdateSource& update = settings.update;
  // Every final slash goes: "host//" becomes "host".
  update.server = ReadSetting("ZEMBRANT_SERVER", ZEMBRANT_SERVER);
  while (update.server.ends_with('/')) update.server.pop_back();
  update.http.ca_file = ReadSetting("ZEMBRANT_CA_FILE", ZEMBRANT_CA_FILE);
  update.http.max_body =
      ReadCount("ZEMBRANT_MAX_DOWNLOAD", ReadSetting("ZEMBRANT_MAX_DOWNLOAD", ZEMBRANT_MAX_DOWNLOAD),
                "bytes", UINT64_MAX);
  // The limit of 64 keeps the cast to int lossless; "65" throws.
  update.http.parallel = static_cast<int>(
      ReadCount("ZEMBRANT_PARALLEL", ReadSetting("ZEMBRANT_PARALLEL", ZEMBRANT_PARALLEL),
                "transfers", kMostParallelTransfers));
  // An empty setting leaves update.key unset, while a malformed key throws, so a typo never passes
  // for having no key.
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
