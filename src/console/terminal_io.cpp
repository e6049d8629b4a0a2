// The console's seams on the real terminal.
#include "console/terminal_io.h"

#include <csignal>

#include "console/shell.h"

namespace satcon {

TerminalIo::TerminalIo(Terminal& terminal, EventLoop& loop, PortReader& port, const bool& port_held)
    : terminal_(terminal), loop_(loop) {
  keys_watch_ = loop_.add_fd(terminal_.input_fd(), [this] { terminal_.on_input(); },
                             [this] { return terminal_.wants_input(); });
  // Readable means bytes or a link change; the passes look at the ring themselves. Bytes left
  // in the ring while the line is held keep it readable: it is not watched then.
  if (port.wakeup_fd() >= 0) port_watch_ = loop_.add_fd(port.wakeup_fd(), [] {}, [&port_held] { return !port_held; });
}

TerminalIo::~TerminalIo() {
  loop_.remove(keys_watch_);
  if (port_watch_ != 0) loop_.remove(port_watch_);
}

void TerminalIo::after_wait() {
  if (loop_.take_resize()) terminal_.resize();
  if (loop_.take_stop()) terminal_.stop();
  // Nobody can type Q on a terminal that hung up: end as on a hang-up.
  if (terminal_.gone()) loop_.note_exit(SIGHUP);
}

bool TerminalIo::key_waiting() { return terminal_.has_key() || loop_.exit_signal() != 0; }

int TerminalIo::read_key() {
  for (;;) {
    if (loop_.exit_signal() != 0) return -1;
    if (terminal_.has_key()) return terminal_.next_key();
    wait(-1);
  }
}

void TerminalIo::run_shell() { run_interactive_shell(); }

void TerminalIo::wait(int64_t until) {
  terminal_.paint_pending();
  loop_.wait(until);
  after_wait();
}

void TerminalIo::poll() {
  loop_.poll();
  after_wait();
}

}  // namespace satcon
