// Starts a program and waits for its first top-level window to be mapped on $DISPLAY, then
// ends the program. Prints "SECONDS PEAK_KIB": the time from just before the program's start
// to the map (the MapNotify event) and the program's peak resident memory until then.
// Usage: first_window PROGRAM [ARGUMENT...]
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Waits for a window that is not override-redirect (no menu or tooltip) to be mapped as a
// child of the root window; false when the program ends first or the limit passes.
bool WaitForMap(Display* display, pid_t child, Clock::time_point deadline) {
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return true;
    }
    if (waitpid(child, nullptr, WNOHANG) != 0 || Clock::now() > deadline) return false;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  fcntl(ConnectionNumber(display.get()), F_SETFD, FD_CLOEXEC);
  XSelectInput(display.get(), DefaultRootWindow(display.get()), SubstructureNotifyMask);
  XSync(display.get(), False);

  Clock::time_point start = Clock::now();
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  bool mapped = WaitForMap(display.get(), child, start + kLimit);
  std::chrono::duration<double> took = Clock::now() - start;
  kill(child, SIGKILL);
  rusage usage{};
  wait4(child, nullptr, 0, &usage);
  if (!mapped) {
    std::fprintf(stderr, "%s: %s mapped no window\n", argv[0], argv[1]);
    return 1;
  }
  std::printf("%.6f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}
