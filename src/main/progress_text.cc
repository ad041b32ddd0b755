#include "main/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/translator.h"

namespace zb {
namespace {

struct Unit {
  uint64_t bytes;
  const char* name;
};

// The unit a size of that many bytes is told in: a small file is no "0.0 MiB".
Unit UnitFor(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30)) return {uint64_t{1} << 30, "GiB"};
  if (bytes >= (uint64_t{1} << 20)) return {uint64_t{1} << 20, "MiB"};
  if (bytes >= (uint64_t{1} << 10)) return {uint64_t{1} << 10, "KiB"};
  return {1, "bytes"};
}

// Bytes counted whole, larger units to a tenth.
std::string InUnit(uint64_t bytes, const Unit& unit) {
  if (unit.bytes == 1) return std::to_string(bytes);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(bytes) / static_cast<double>(unit.bytes));
  return text;
}

std::string LeftText(std::chrono::seconds left) {
  // Minutes once seconds would be a number to work out.
  if (left.count() < 100) return std::to_string(left.count()) + " " + Tr("s left");
  return std::to_string((left.count() + 59) / 60) + " " + Tr("min left");
}

}  // namespace

std::string TransferText(const std::string& name, uint64_t received, std::optional<uint64_t> total,
                         std::optional<std::chrono::seconds> left) {
  const Unit unit = UnitFor(total.value_or(received));
  std::string text = name + ": " + InUnit(received, unit);
  if (total) text += " " + Tr("of") + " " + InUnit(*total, unit);
  text += std::string(" ") + unit.name;
  if (left) text += ", " + LeftText(*left);
  return text;
}

std::optional<std::chrono::seconds> TimeLeft::Update(const std::string& name, uint64_t received,
                                                     std::optional<uint64_t> total,
                                                     Clock::time_point now) {
  // A resumed transfer starts with what an earlier one left: only this one's bytes count.
  if (name != name_ || received < start_bytes_) {
    name_ = name;
    start_ = now;
    start_bytes_ = received;
  }
  const std::chrono::duration<double> running = now - start_;
  if (!total || running < std::chrono::seconds(1) || received <= start_bytes_) return std::nullopt;
  const double rate = static_cast<double>(received - start_bytes_) / running.count();
  const double seconds = static_cast<double>(*total - std::min(*total, received)) / rate;
  return std::chrono::seconds(static_cast<int64_t>(std::ceil(seconds)));
}

std::string RunEndText(const RunReport& report, const std::string& installer_not_replaced) {
  if (!report.manifest_fetched) return Tr("The list of modules could not be fetched.");
  // A manifest that cannot be trusted lists nothing: no file counts as current.
  if (!report.manifest_refused.empty()) return Tr("Nothing was installed or updated.");
  const auto missing = std::count_if(report.files.begin(), report.files.end(),
                                     [](const FileOutcome& file) { return !file.InPlace(); }) +
                       (installer_not_replaced.empty() ? 0 : 1);
  if (missing == 0) return Tr("All files are current.");
  if (missing == 1) return Tr("1 file could not be installed.");
  return std::to_string(missing) + " " + Tr("files could not be installed.");
}

}  // namespace zb
