// What the main window's progress bar says: the check for a newer installer, each file as it
// arrives ("reports: 45.2 of 200.0 MiB, 12 s left"), and how the run ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "update/installation_run.h"

namespace zb {

inline constexpr char kCheckingForInstallerText[] = "Checking for a newer installer...";

// The text of a file on its way: its name, the bytes so far and, when known, the total (both
// in the total's unit: bytes, KiB, MiB or GiB) and the time left.
std::string TransferText(const std::string& name, uint64_t received, std::optional<uint64_t> total,
                         std::optional<std::chrono::seconds> left);

// The time one file's transfer still needs, from its average rate so far. The time is
// known once the transfer has run for a second with bytes arriving; before that, and
// without a total, there is none.
class TimeLeft {
 public:
  using Clock = std::chrono::steady_clock;
  // Told of name's received bytes (of total) at now; a new name starts anew.
  std::optional<std::chrono::seconds> Update(const std::string& name, uint64_t received,
                                             std::optional<uint64_t> total, Clock::time_point now);

 private:
  std::string name_;
  Clock::time_point start_;
  uint64_t start_bytes_ = 0;
};

// How a run ended, for the bar once it is full: "All files are current.", or how many files
// (the installer included) could not be installed, or that the list of modules could not be
// fetched. installer_not_replaced: why a newer installer was not taken; empty when none was
// offered or it was.
std::string RunEndText(const RunReport& report, const std::string& installer_not_replaced);

}  // namespace zb
