// A cap on the bytes a second that several transfers receive together (all those of a run,
// on every thread): a token bucket that every arrival draws on. A transfer that finds it
// spent waits until it has filled again, so the transfers share the rate however many run.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zb {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(uint64_t bytes_per_second);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  uint64_t BytesPerSecond() const { return rate_; }
  // Whether bytes may be taken in now: nothing is owed.
  bool Open();
  // Draws bytes that were taken in; what goes beyond the budget is owed and waited for.
  void Spend(uint64_t bytes);
  // How long until Open, 0 when it is.
  std::chrono::milliseconds UntilOpen();

 private:
  // Adds what the time since the last call earned, up to the most that may be saved.
  void Refill(Clock::time_point now);

  const uint64_t rate_;
  // Saved while nothing arrives: a short burst (a twentieth of a second), so that a transfer
  // after a pause does not run far above the rate.
  const double most_saved_;
  std::mutex mutex_;
  double budget_ = 0;  // bytes; below 0 when owed
  Clock::time_point last_;
};

}  // namespace zb
