// Steps shared by the monitor, the live view and the replay.
#include "console/pass_steps.h"

#include <cstring>

#include "console/program_exit.h"

namespace satcon::detail {

namespace {

// Frames between two looks at the keyboard while a stream keeps the line busy.
constexpr int kFramesPerKeyPoll = 32;

[[noreturn]] void end_by_signal(Console& c) { throw ConsoleExit{{ExitReason::signal, c.events.exit_signal(), {}}}; }

void note_capture_failure(Console& c) {
  if (const int err = c.state.captures.take_failure(); err != 0) c.state.capture_error = err;
}

}  // namespace

void check_exit_signal(Console& c) {
  if (c.events.exit_signal() != 0) end_by_signal(c);
}

int read_key_or_exit(Console& c) {
  const int k = c.keys.read_key();
  if (k < 0) end_by_signal(c);
  return k;
}

void read_line_or_exit(Console& c, char* buf, std::size_t size) {
  if (!read_line(c.screen, c.keys, buf, size)) end_by_signal(c);
}

int next_line_frame(Console& c) {
  ConsoleState& s = c.state;
  const int len = c.rx.next(&s.captures);
  if (len < 0) return -1;
  KissDeframer& d = c.rx.deframer();
  std::memcpy(s.frame_buffer.bytes, d.frame().bytes, static_cast<std::size_t>(len));
  s.frame_time_ms = d.frame_time_ms();
  return len;
}

void select_or_exit(Console& c) {
  ConsoleState& s = c.state;
  if (select_satellite(s.frame_text, s.satellite, s.channel_table, c.calibration) ==
      SelectResult::missing_calibration)
    throw ConsoleExit{{ExitReason::missing_calibration, 0, c.calibration.failure()}};
}

FrameInfo format_latest(Console& c, int len) {
  ConsoleState& s = c.state;
  const std::time_t now = s.frame_time_ms != kNoTime ? static_cast<std::time_t>(s.frame_time_ms / 1000) : c.clock.now();
  return format_frame(s.frame_buffer, len, s.frame_text, s.info_ptr, now);
}

void capture_frame_text(Console& c) {
  c.state.captures.append_text(c.state.frame_text.text, c.state.frame_text.len);
}

void redraw_name(Console& c, int row, int col) {
  c.screen.gotoxy(row, col);
  c.screen.write("       ");
  c.screen.gotoxy(row, col);
  c.screen.write(satellite_name(c.state.satellite.current_satellite));
  c.state.satellite.satellite_changed = false;
}

void write_uptime(Console& c, int from) {
  c.screen.gotoxy(1, 1);
  c.screen.writef("%-58.58s", c.state.frame_text.text + from);
}

void end_frame(Console& c) {
  ConsoleState& s = c.state;
  s.captures.flush_if_due(c.rx.run_time());
  note_capture_failure(c);
  c.display.present();
  if (++s.frames_since_key_poll >= kFramesPerKeyPoll) {
    s.frames_since_key_poll = 0;
    c.events.poll();
  }
}

void end_burst(Console& c) {
  ConsoleState& s = c.state;
  c.rx.expire();
  s.captures.flush();
  note_capture_failure(c);
  s.frames_since_key_poll = 0;
  if (s.idle_release) {
    c.events.wait(c.rx.deadline());
  } else {
    c.display.present();
    c.events.poll();
  }
}

}  // namespace satcon::detail
