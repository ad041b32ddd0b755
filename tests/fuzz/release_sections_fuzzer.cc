// The release sections of a manifest. What reads as valid follows its own rules: every content
// name is one of its module, a rollout's groups start within 64 bits, and what a group is
// offered is a listed version under the module's own or content name, waiting only for a
// moment still to come. Its [TRUST] section, once read, reads back the same from the entries
// it is written as.
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/ini_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/trust/manifest_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zb::IniFile manifest("version_zmb.ini", std::string(zb::test::AsText(data, size)), 0644);
  if (const auto trust = zb::ReadManifestTrust(manifest); trust) {
    zb::IniFile written("version_zmb.ini", "", 0644);
    written.SetStrings(zb::ManifestTrustEntries(*trust));
    const auto again = zb::ReadManifestTrust(written);
    ZB_FUZZ_CHECK(again && again->expires == trust->expires &&
                  again->next_key.has_value() == trust->next_key.has_value());
    if (trust->next_key)
      ZB_FUZZ_CHECK(zb::PublicKeyText(*again->next_key) == zb::PublicKeyText(*trust->next_key));
  } else {
    ZB_FUZZ_CHECK(!trust.reason().empty());
  }
  const auto sections = zb::ReadReleaseSections(manifest);
  if (!sections) {
    ZB_FUZZ_CHECK(!sections.reason().empty());
    return 0;
  }
  for (const auto& [module, name] : sections->content)
    ZB_FUZZ_CHECK(zb::IsContentFileNameOf(name, module));
  for (const auto& [module, rolled_out] : sections->rolled_out) {
    ZB_FUZZ_CHECK(zb::IsContentFileNameOf(rolled_out.content_name, module));
    ZB_FUZZ_CHECK(!zb::ListedVersionProblem(rolled_out.version));
  }
  if (sections->rollout) {
    const zb::Rollout& rollout = *sections->rollout;
    ZB_FUZZ_CHECK(rollout.interval >= 1 && rollout.interval <= zb::kLongestRolloutInterval);
    ZB_FUZZ_CHECK(rollout.GroupStart(zb::kRolloutGroups - 1) > rollout.start);
    ZB_FUZZ_CHECK(zb::SplitModuleList(zb::ModuleListValue(rollout.critical)) == rollout.critical);
  }
  for (const std::string& module : zb::ReadModuleList(manifest)) {
    for (int group = 0; group < zb::kRolloutGroups; ++group) {
      for (int64_t now : {int64_t{0}, int64_t{1799740800}, int64_t{253402300799}}) {
        const zb::OfferedModule offered =
            zb::OfferedModuleOf(manifest, *sections, module, group, now);
        ZB_FUZZ_CHECK(offered.file == module || zb::IsContentFileNameOf(offered.file, module));
        ZB_FUZZ_CHECK(offered.waits_until.has_value() == offered.waiting.has_value());
        if (offered.waits_until) ZB_FUZZ_CHECK(*offered.waits_until > now);
      }
    }
  }
  return 0;
}
