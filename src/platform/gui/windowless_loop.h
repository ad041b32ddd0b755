// The event loop of a program without windows: its timers alone, on the program's thread. It
// needs nothing of the toolkit, so a silent run never loads it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace zb::gui_detail {

class WindowlessLoop {
 public:
  // tick runs every interval milliseconds from now until Remove(id); the id is never 0.
  unsigned Add(unsigned interval, std::function<void()> tick);
  // A timer may remove itself or others while it runs.
  void Remove(unsigned id);
  // Runs each timer that is due now, once.
  void RunDue();
  // Waits until a timer is due; without timers, until the process ends, as the toolkit's
  // loop would.
  void WaitForDue() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    unsigned id;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::shared_ptr<std::function<void()>> tick;  // kept while it runs, also once removed
  };
  std::vector<Timer> timers_;
  unsigned last_id_ = 0;
};

// The loop of this process.
WindowlessLoop& TheWindowlessLoop();

}  // namespace zb::gui_detail
