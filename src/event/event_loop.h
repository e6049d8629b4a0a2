// The program's one wait: descriptors, timers and the signals that end it or resize it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "clock/clock.h"

namespace satcon {

class EventLoop {
 public:
  // Catches `ending_signals` (their handlers only note the signal and wake the wait) and
  // SIGWINCH. One loop at a time: the signal handlers are process-wide.
  EventLoop(Clock& clock, std::initializer_list<int> ending_signals);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd`: `on_readable` runs when it polls readable (or hung up). While `wanted` (when
  // given) answers false the descriptor is not polled, e.g. while its reader has no room.
  // Gives an id for remove().
  int add_fd(int fd, std::function<void()> on_readable, std::function<bool()> wanted = {});
  // A timer: `due` gives the steady-clock time (ms) it is due next, or -1 while it is not;
  // `on_due` runs once that time has come.
  int add_timer(std::function<int64_t()> due, std::function<void()> on_due);
  void remove(int id);

  // Waits until a watched descriptor is readable, a timer is due, `until` (steady ms; -1: no
  // limit) passes, or a signal comes; then runs the callbacks of what is ready. Never waits
  // when a signal is already noted.
  void wait(int64_t until = -1);
  // The same without waiting.
  void poll() { run(0); }

  // A descriptor that polls readable once a caught signal came, until the next wait: a
  // blocking call made outside the wait (a connect) polls it too, to give way at once.
  int signal_fd() const;

  // The ending signal that arrived, else 0. Cheap: a plain atomic read for hot loops.
  int exit_signal() const;
  // True once after each SIGWINCH.
  bool take_resize();
  // Notes an ending signal as if it had arrived (a terminal that hung up ends like SIGHUP).
  void note_exit(int sig);
  // Catches SIGTSTP from outside (kill, a shell) unless it is ignored, so that the program stops
  // between paints, where take_stop() says, rather than inside one: curses ignores SIGTSTP while
  // it paints and would lose a stop that came then. Call before the terminal is taken.
  void catch_stop();
  // True once after each SIGTSTP caught.
  bool take_stop();

 private:
  struct Watch {
    int id;
    int fd;  // -1 for a timer
    std::function<void()> on_readable;
    std::function<bool()> wanted;
    std::function<int64_t()> due;
  };
  void run(int timeout_ms);

  Clock& clock_;
  std::vector<Watch> watches_;
  std::vector<int> signals_;
  int next_id_ = 1;
  bool stop_caught_ = false;
};

}  // namespace satcon
