// T: the live telemetry view.
#include "console/command_loop.h"
#include "console/screens.h"
#include "console/state.h"

namespace satcon {

namespace {

// One pass of the view: at most one frame decoded onto the screen (by the live view's sink),
// or the end of a burst.
void view_pass(Console& c, ConsoleFrames& frames) {
  const int len = frames.take_line_frame();
  if (len >= 0) {
    frames.line_frame(len);
    end_frame(c);
  } else {
    end_burst(c);
  }
  if (c.state.satellite.satellite_changed) redraw_name(c, 1, 70);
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
  // Telemetry, then status, then uptime.
  FrameSink* line_sink() override { return &screens_.frames().live_view(); }
  void pass(Console& c) override { view_pass(c, screens_.frames()); }
  void key(Console&, int) override {
    screens_.back_to_monitor();
  }

 private:
  Screens& screens_;
};

}  // namespace

std::unique_ptr<ScreenState> make_telemetry_view(Screens& screens) { return std::make_unique<TelemetryView>(screens); }

}  // namespace satcon
