// F: the replay of a raw capture through the decoders.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "console/command_loop.h"
#include "console/recorder.h"
#include "console/screens.h"
#include "console/state.h"
#include "files/regular_file.h"

namespace satcon {

namespace {

// Keeps the first whitespace-delimited word of the line, moved to its start.
void keep_first_word(char* line) {
  const char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::size_t n = 0;
  while (p[n] && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
  std::memmove(line, p, n);
  line[n] = '\0';
}

// F: asks for the file, replays it pausing after each status frame, then waits for a fresh key;
// back to a cleared main screen at its end.
class Replay final : public ScreenState {
 public:
  explicit Replay(Screens& screens) : screens_(screens) {}

  void enter(Console& c) override {
    ConsoleState& s = c.state;
    TextScreen& screen = c.screen;
    s.captures.close();
    screen.window(1, 1, 25, 80);
    screen.clear();
    screen.write("Input raw data file to read: ");
    phase_ = Phase::name;
    name_ = LineInput(s.captures.raw_capture_name, kReplayNameSize);
  }

  Wants wants() const override {
    switch (phase_) {
      case Phase::running: return Wants::pass;
      case Phase::draining: return Wants::pass_or_key;
      default: return Wants::key;
    }
  }

  void pass(Console& c) override {
    if (phase_ == Phase::draining) {
      c.screen.write("File end, strike a key  ");
      phase_ = Phase::at_end;
      return;
    }
    ConsoleState& s = c.state;
    // A file waits for the archive as long as it takes: nothing read is lost at its bound.
    if ((s.archive_held = c.recorder.archive_full())) {
      c.events.wait(c.clock.steady_ms() + kArchiveLookMs);
      return;
    }
    const ReplayEvent event = screens_.frames().replay_frame(s.replay);
    if (event == ReplayEvent::end_of_file) {
      check_exit_signal(c);
      close_file(c);
      c.screen.gotoxy(25, 55);
      // The final prompt waits for a fresh key, not one typed during the replay.
      c.events.poll();
      phase_ = Phase::draining;
      return;
    }
    if (event == ReplayEvent::status_frame) {
      phase_ = Phase::paused;
      return;
    }
    after_frame(c);
  }

  void key(Console& c, int key) override {
    switch (phase_) {
      case Phase::name:
        if (name_.key(c.screen, key)) open_file(c);
        return;
      case Phase::refused:
        // A 0's second code is left for the command loop.
        draw_menu_line(c);
        return screens_.show(ScreenId::monitor);
      case Phase::paused:
        // One code per pause: a 0 continues, and its second code answers the next pause.
        if (key == 'Q' || key == 'q') {
          close_file(c);
          return leave(c);
        }
        phase_ = Phase::running;
        return after_frame(c);
      case Phase::draining: return;  // typed during the replay: thrown away
      case Phase::at_end: return leave(c);
      case Phase::running: return;
    }
  }

 private:
  enum class Phase { name, refused, running, paused, draining, at_end };

  // While the archive has no room, how often the replay looks again should its wakeup not come.
  static constexpr int64_t kArchiveLookMs = 1000;

  void open_file(Console& c) {
    ConsoleState& s = c.state;
    TextScreen& screen = c.screen;
    char* name = s.captures.raw_capture_name;
    keep_first_word(name);
    // Never blocks: a FIFO without a writer, a device or a directory is refused with its reason.
    std::string why;
    const int fd = open_regular_file(name, why);
    if (fd < 0 || !s.replay.open_fd(fd)) {
      if (fd < 0 && errno == ENOENT) {
        screen.write("\nFile Not found. Strike a key");
      } else {
        // The reason as a sentence: "It is a FIFO, not a file", "Permission denied".
        std::string reason = fd < 0 ? why : std::strerror(errno);
        if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
        screen.write("\n");
        screen.write(reason);
        screen.write(". Strike a key");
      }
      phase_ = Phase::refused;
      return;
    }

    screen.clear();
    screen.gotoxy(1, 70);
    const int sat = s.satellite.current_satellite;
    screen.write(sat != kNoSatellite ? satellite_name(sat) : "      ");
    screen.gotoxy(25, 55);
    screen.write("Q=Quit,space to continue");
    // Every frame of the file reaches the archive: the replay waits for its room.
    c.recorder.hold_input(true);
    // Asked between blocks: a long stretch without a frame still shows the screen and still
    // ends at once on a signal.
    s.replay.set_stop([&c] {
      // The file's frames change satellites too: an edit is taken before each block.
      c.calibration.take_changes();
      c.display.present();
      return c.events.exit_signal() != 0;
    });
    phase_ = Phase::running;
  }

  void after_frame(Console& c) {
    if (c.state.satellite.satellite_changed) redraw_name(c, 1, 70);
    c.display.present();
  }

  static void close_file(Console& c) {
    c.state.unreal_times += c.state.replay.unreal_times();
    c.state.replay.close();
  }

  void leave(Console& c) {
    c.recorder.hold_input(c.state.line_holds);
    screens_.back_to_monitor();
  }

  Screens& screens_;
  Phase phase_ = Phase::name;
  LineInput name_;
};

}  // namespace

std::unique_ptr<ScreenState> make_replay(Screens& screens) { return std::make_unique<Replay>(screens); }

}  // namespace satcon
