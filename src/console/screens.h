// The console's screens as states of its one loop, and the steps they share. The loop waits
// (line bytes, keys, timers, signals, wakeups) and hands what came to the current screen; a
// screen change is a state change. Private to the console library.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "ax25/frame.h"
#include "console/console.h"
#include "console/frames.h"
#include "console/program_exit.h"

namespace satcon {

// What the current screen takes next.
enum class Wants {
  key,          // a key, waited for (a prompt, a pause)
  pass_or_key,  // a key when one waits, else one pass (at most one frame, or the burst's end)
  pass,         // a pass whatever keys wait (the replay between its pauses)
};

class ScreenState {
 public:
  virtual ~ScreenState() = default;
  // Draws the screen as it opens.
  virtual void enter(Console& c) = 0;
  virtual Wants wants() const = 0;
  // A key without a character comes as 100h + its second code rather than 0 and then the code.
  virtual bool whole_keys() const { return false; }
  // What shows the frames heard on the line while this screen is current; null: nothing.
  virtual FrameSink* line_sink() { return nullptr; }
  virtual void pass(Console&) {}
  virtual void key(Console& c, int key) = 0;
};

enum class ScreenId { monitor, telemetry, replay, chart, passes, broadcasts };
inline constexpr std::size_t kScreenCount = 6;

// The screens and the one loop over them, which opens on the monitor.
class Screens {
 public:
  explicit Screens(Console& c);
  ~Screens();
  Screens(const Screens&) = delete;
  Screens& operator=(const Screens&) = delete;

  // Runs until Q, an ending signal or a missing calibration file.
  LoopExit run();
  // The screen from now on, drawn as it opens.
  void show(ScreenId id);
  // A whole-screen view ends: the main screen cleared, its menu line drawn, the monitor shown.
  void back_to_monitor();
  // Ends the loop with Q.
  void quit() { ended_ = LoopExit{ExitReason::quit, 0, {}}; }
  Console& console() { return c_; }
  ConsoleFrames& frames() { return frames_; }

 private:
  Console& c_;
  ConsoleFrames frames_;
  std::array<std::unique_ptr<ScreenState>, kScreenCount> states_;
  ScreenState* current_ = nullptr;
  std::optional<LoopExit> ended_;
};

// Each screen's state, made once when the loop starts.
std::unique_ptr<ScreenState> make_monitor(Screens& screens);
std::unique_ptr<ScreenState> make_telemetry_view(Screens& screens);
std::unique_ptr<ScreenState> make_replay(Screens& screens);
std::unique_ptr<ScreenState> make_trend_chart(Screens& screens);
std::unique_ptr<ScreenState> make_passes_view(Screens& screens);
std::unique_ptr<ScreenState> make_broadcast_view(Screens& screens);

// Ends the program through the loop once an ending signal has arrived.
void check_exit_signal(Console& c);
// read_key, ending the program when it gives -1 (a signal arrived or the keyboard is gone).
int read_key_or_exit(Console& c);
// Writes what the collector holds now and then (at most once a second).
void flush_broadcasts(Console& c);
// Blanks the 7-column name field at (row, col) of the current window and writes the current
// satellite's name there; clears satellite_changed.
void redraw_name(Console& c, int row, int col);
// After a frame: the captures flushed when due, a capture failure noted, the screen presented,
// and now and then the keyboard looked at, so keys are seen during a long stream.
void end_frame(Console& c);
// When the line has nothing more: a frame left half done past its deadline is given up, the
// captures flushed, and then the idle wait (idle release) or a look at the keyboard. A view
// that redraws on a timer gives its next time (steady ms) as `wake_at`, which ends the wait.
void end_burst(Console& c, int64_t wake_at = -1);
// "%-58.58s" of the frame text from offset `from` at (1, 1).
void write_uptime(Console& c, const FrameText& text, int from);
// One pass under a whole-screen view that shows no frames: at most one frame taken, captured,
// recorded and forwarded as the monitor takes it, but not shown; else the burst ended (with
// `wake_at` as for end_burst). False when the line had none.
bool take_unshown_frame(Console& c, ConsoleFrames& frames, int64_t wake_at = -1);

}  // namespace satcon
