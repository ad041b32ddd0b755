#include "platform/gui/windowless_loop.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zb::gui_detail {

unsigned WindowlessLoop::Add(unsigned interval, std::function<void()> tick) {
  const std::chrono::milliseconds period(interval);
  timers_.push_back({++last_id_, period, Clock::now() + period,
                     std::make_shared<std::function<void()>>(std::move(tick))});
  return last_id_;
}

void WindowlessLoop::Remove(unsigned id) {
  std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
}

void WindowlessLoop::RunDue() {
  const Clock::time_point now = Clock::now();
  std::vector<unsigned> due;
  for (const Timer& timer : timers_)
    if (timer.due <= now) due.push_back(timer.id);
  for (unsigned id : due) {
    // An earlier tick may have removed it, or added timers.
    auto timer = std::find_if(timers_.begin(), timers_.end(),
                              [id](const Timer& timer) { return timer.id == id; });
    if (timer == timers_.end()) continue;
    timer->due = now + timer->interval;
    std::shared_ptr<std::function<void()>> tick = timer->tick;
    (*tick)();
  }
}

void WindowlessLoop::WaitForDue() const {
  if (timers_.empty()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto next = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer& a, const Timer& b) { return a.due < b.due; });
  std::this_thread::sleep_until(next->due);
}

WindowlessLoop& TheWindowlessLoop() {
  static WindowlessLoop loop;
  return loop;
}

}  // namespace zb::gui_detail
