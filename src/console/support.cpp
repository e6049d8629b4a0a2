
/*
 * Steps shared by the console's screens, and the way a run ends. A frame is read from the port
 * into the console state, formatted there as text, and written to the text capture or the screen
 * from that state. The helpers that meet an ending condition throw ConsoleExit, whose LoopExit
 * finish_run turns into a process status.
 */
#include "console/internal.h"

namespace satcon {

void flush_capture(ConsoleState& s) {
  if (s.raw_capture) std::fflush(s.raw_capture);
  if (s.text_capture) std::fflush(s.text_capture);
}

// Nulling both pointers makes a second call harmless, since fclose must not see the same stream
// twice.
void close_capture(ConsoleState& s) {
  s.capture_on = false;
  if (s.raw_capture) std::fclose(s.raw_capture);
  if (s.text_capture) std::fclose(s.text_capture);
  s.raw_capture = nullptr;
  s.text_capture = nullptr;
}

// The message goes out only after put_away has returned.
int finish_run(ConsoleState& state, const LoopExit& exit, const std::function<void()>& put_away,
               std::FILE* out) {
  close_capture(state);
  state.replay.close();
  put_away();
  switch (exit.reason) {
    case ExitReason::quit: return 0;
    case ExitReason::missing_calibration:
      std::fputs("OOPS, you forgot to leave those files around!\n", out);
      std::fflush(out);
      return 1;
    case ExitReason::signal: break;
  }
  // Signal 15 gives 143; a signal exit carrying 0, as when read_key fails with no signal recorded,
  // gives 1.
  return exit.signal > 0 ? 128 + exit.signal : 1;
}

namespace detail {

void check_exit_signal() {
  if (const int sig = g_exit_signal.load(); sig != 0) throw ConsoleExit{{ExitReason::signal, sig}};
}

int read_key_or_exit(Console& c) {
  const int k = c.keys.read_key();
  if (k < 0) throw ConsoleExit{{ExitReason::signal, g_exit_signal.load()}};
  return k;
}

void read_line_or_exit(Console& c, char* buf, std::size_t size) {
  if (!read_line(c.screen, c.keys, buf, size)) throw ConsoleExit{{ExitReason::signal, g_exit_signal.load()}};
}

int read_port_frame(Console& c) {
  ConsoleState& s = c.state;
  // With capture off the source gets a null file, even if one is still open.
  PortFrameSource src{c.port, c.clock, s.capture_on ? s.raw_capture : nullptr};
  return kiss_read_port_frame(s.frame_buffer, src);
}

void select_or_exit(Console& c) {
  ConsoleState& s = c.state;
  if (select_satellite(s.frame_text, s.satellite, s.channel_table, c.calibration) ==
      SelectResult::missing_calibration)
    throw ConsoleExit{{ExitReason::missing_calibration, 0}};
}

FrameInfo format_latest(Console& c, int len) {
  ConsoleState& s = c.state;
  return format_frame(s.frame_buffer, len, s.frame_text, s.info_ptr, c.clock.now());
}

void capture_frame_text(ConsoleState& s) {
  if (s.capture_on && s.text_capture) std::fwrite(s.frame_text.text, 1, s.frame_text.len, s.text_capture);
}

void redraw_name(Console& c, int row, int col) {
  c.screen.gotoxy(row, col);
  // Seven blanks first, so a shorter name leaves no tail of the old one.
  c.screen.write("       ");
  c.screen.gotoxy(row, col);
  c.screen.write(satellite_name(c.state.satellite.current_satellite));
  c.state.satellite.satellite_changed = false;
}

void write_uptime(Console& c, int from) {
  c.screen.gotoxy(1, 1);
  // Pads as well as cuts: 10 characters are followed by 48 blanks, which wipe a longer earlier
  // line. `from` must lie within the text.
  c.screen.writef("%-58.58s", c.state.frame_text.text + from);
}

void end_pass(Console& c, bool took_bytes) {
  // Waiting is kept for passes that took nothing, so a busy line is never slowed by it.
  if (took_bytes) {
    flush_capture(c.state);
    c.display.present();
  } else if (c.state.idle_release) {
    c.keys.wait_key_or(c.port.wakeup_fd(), kIdleWakeMs);
  } else {
    c.display.present();
  }
}

}  // namespace detail
}  // namespace satcon
