// The SQL script planner. A plan ends at its only failure, if any; every statement sent is
// a non-empty piece of the script without blanks at its ends.
#include <cctype>
#include <string_view>
#include <vector>

#include "install/sql_script.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script = zb::test::AsText(data, size);
  const std::vector<zb::ScriptStep> steps = zb::PlanScript(script);
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < steps.size(); ++i) {
    const zb::ScriptStep& step = steps[i];
    switch (step.kind) {
      case zb::ScriptStep::Kind::kFail:
        ZB_FUZZ_CHECK(i + 1 == steps.size());
        break;
      case zb::ScriptStep::Kind::kExecute:
        ZB_FUZZ_CHECK(!step.text.empty());
        ZB_FUZZ_CHECK(!is_blank(step.text.front()) && !is_blank(step.text.back()));
        ZB_FUZZ_CHECK(script.find(step.text) != std::string_view::npos);
        break;
      case zb::ScriptStep::Kind::kCommit:
      case zb::ScriptStep::Kind::kCommitRetain:
        ZB_FUZZ_CHECK(step.text.empty());
        break;
    }
  }
  return 0;
}
