#include "update/transport/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace zb {

RateLimit::RateLimit(uint64_t bytes_per_second)
    : rate_(std::max<uint64_t>(1, bytes_per_second)),
      most_saved_(static_cast<double>(rate_) / 20),
      last_(Clock::now()) {}

void RateLimit::Refill(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  budget_ = std::min(most_saved_, budget_ + seconds * static_cast<double>(rate_));
}

bool RateLimit::Open() {
  std::lock_guard lock(mutex_);
  Refill(Clock::now());
  return budget_ >= 0;
}

void RateLimit::Spend(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Refill(Clock::now());
  budget_ -= static_cast<double>(bytes);
}

std::chrono::milliseconds RateLimit::UntilOpen() {
  std::lock_guard lock(mutex_);
  Refill(Clock::now());
  if (budget_ >= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil(-budget_ * 1000 / static_cast<double>(rate_))));
}

}  // namespace zb
