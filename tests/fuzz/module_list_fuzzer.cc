// The manifest's module list. Every ";" outside quotes ends an item, so there are never more
// items than ";" plus one, and no item is longer than the list; a non-empty list without
// quotes splits into exactly the pieces between its ";" (joined again, they give it back).
#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "update/rules/update_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string moduls(zb::test::AsText(data, size));
  const std::vector<std::string> names = zb::SplitModuleList(moduls);
  const auto separators = std::count(moduls.begin(), moduls.end(), ';');
  ZB_FUZZ_CHECK(names.size() <= static_cast<size_t>(separators) + 1);
  ZB_FUZZ_CHECK(moduls.empty() == names.empty());
  for (const std::string& name : names) ZB_FUZZ_CHECK(name.size() <= moduls.size());
  if (!moduls.empty() && moduls.find('"') == std::string::npos) {
    ZB_FUZZ_CHECK(names.size() == static_cast<size_t>(separators) + 1);
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) (joined += i ? ";" : "") += names[i];
    ZB_FUZZ_CHECK(joined == moduls);
  }
  return 0;
}
