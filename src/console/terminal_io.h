// The console's seams on the real terminal: keys, display and waiting over the ncurses
// terminal and the event loop.
#pragma once

#include "console/console.h"
#include "event/event_loop.h"
#include "screen/screen.h"

namespace satcon {

class TerminalIo final : public Keyboard, public Display, public Events {
 public:
  // Watches the terminal's input and the port's wakeup on `loop`; the port's only while
  // `port_held` is false (the line held back for the archive).
  TerminalIo(Terminal& terminal, EventLoop& loop, PortReader& port, const bool& port_held);
  ~TerminalIo() override;

  bool key_waiting() override;
  int read_key() override;

  void present() override { terminal_.present(); }
  void suspend() override { terminal_.suspend(); }
  void resume() override { terminal_.resume(); }
  void run_shell() override;

  void wait(int64_t until) override;
  void poll() override;
  int exit_signal() override { return loop_.exit_signal(); }

 private:
  void after_wait();

  Terminal& terminal_;
  EventLoop& loop_;
  int keys_watch_ = 0;
  int port_watch_ = 0;
};

}  // namespace satcon
