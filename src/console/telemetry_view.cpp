// T: the live telemetry view.
#include "console/telemetry_view.h"

#include "console/command_loop.h"
#include "console/pass_steps.h"

namespace satcon {

void view_pass(Console& c) {
  ConsoleState& s = c.state;
  const int len = detail::next_line_frame(c);
  if (len >= 0) {
    const FrameInfo info = detail::format_latest(c, len);
    detail::select_or_exit(c);
    detail::capture_frame_text(c);
    int uptime = -1;
    if (find_text(s.frame_text, ">TLM") >= 0) {
      decode_tlm_frame(s.frame_buffer, len, *s.channel_table, s.totals, c.screen);
      detail::record_frame(c, len, info.info, detail::Decoded::telemetry);
    } else if (find_text(s.frame_text, ">STATUS") >= 0) {
      detail::record_frame(c, len, info.info, detail::Decoded::status);
      decode_status_frame(s.frame_buffer, len, info.info, s.satellite.current_satellite, s.frame_text, c.screen);
    } else if ((uptime = find_text(s.frame_text, "uptime")) >= 0) {
      s.info_ptr = uptime;
      detail::write_uptime(c, uptime);
    }
    detail::end_frame(c);
  } else {
    detail::end_burst(c);
  }
  if (s.satellite.satellite_changed) detail::redraw_name(c, 1, 70);
}

void telemetry_view(Console& c) {
  TextScreen& screen = c.screen;
  screen.window(1, 1, 25, 80);
  screen.clear();
  screen.gotoxy(1, 70);
  const int sat = c.state.satellite.current_satellite;
  screen.write(sat != kNoSatellite ? satellite_name(sat) : "       ");
  screen.gotoxy(25, 67);
  screen.write("Key=Quit");
  while (!c.keys.key_waiting()) {
    detail::check_exit_signal(c);
    view_pass(c);
  }
  // Any key leaves; the second code of a key without a character goes with it.
  if (detail::read_key_or_exit(c) == 0) detail::read_key_or_exit(c);
  screen.clear();
  draw_menu_line(c);
}

}  // namespace satcon
