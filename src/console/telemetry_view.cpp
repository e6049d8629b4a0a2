// T: the live telemetry view.
#include "console/command_loop.h"
#include "console/screens.h"

namespace satcon {

namespace {

// One pass of the view: at most one frame decoded onto the screen, or the end of a burst.
void view_pass(Console& c) {
  ConsoleState& s = c.state;
  const int len = next_line_frame(c);
  if (len >= 0) {
    const FrameInfo info = format_latest(c, len);
    select_or_exit(c);
    capture_frame_text(c);
    int uptime = -1;
    if (find_text(s.frame_text, ">TLM") >= 0) {
      decode_tlm_frame(s.frame_buffer, len, *s.channel_table, s.totals, c.screen);
      record_frame(c, len, info.info, Decoded::telemetry);
    } else if (find_text(s.frame_text, ">STATUS") >= 0) {
      record_frame(c, len, info.info, Decoded::status);
      decode_status_frame(s.frame_buffer, len, info.info, s.satellite.current_satellite, s.frame_text, c.screen);
    } else if ((uptime = find_text(s.frame_text, "uptime")) >= 0) {
      write_uptime(c, uptime);
    }
    end_frame(c);
  } else {
    end_burst(c);
  }
  if (s.satellite.satellite_changed) redraw_name(c, 1, 70);
}

// Frames decoded onto the screen until any key; then back to a cleared main screen.
class TelemetryView final : public ScreenState {
 public:
  explicit TelemetryView(Screens& screens) : screens_(screens) {}

  void enter(Console& c) override {
    TextScreen& screen = c.screen;
    screen.window(1, 1, 25, 80);
    screen.clear();
    screen.gotoxy(1, 70);
    const int sat = c.state.satellite.current_satellite;
    screen.write(sat != kNoSatellite ? satellite_name(sat) : "       ");
    screen.gotoxy(25, 67);
    screen.write("Key=Quit");
  }
  Wants wants() const override { return Wants::pass_or_key; }
  // The second code of a key without a character leaves with it.
  bool whole_keys() const override { return true; }
  void pass(Console& c) override { view_pass(c); }
  void key(Console& c, int) override {
    c.screen.clear();
    draw_menu_line(c);
    screens_.show(ScreenId::monitor);
  }

 private:
  Screens& screens_;
};

}  // namespace

std::unique_ptr<ScreenState> make_telemetry_view(Screens& screens) { return std::make_unique<TelemetryView>(screens); }

}  // namespace satcon
