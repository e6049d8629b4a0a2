// The main screen: the menu line, the command loop with its frame monitor, the capture toggle
// and the command shell.
#include "console/command_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/forwarding.h"
#include "console/recorder.h"
#include "console/screens.h"
#include "console/state.h"
#include "console/station.h"

namespace satcon {

namespace {

constexpr int kLinkColumn = 69;
constexpr int kArchiveColumn = 73;
constexpr int kMarkerColumn = 75;
constexpr int kForwardingColumn = 79;

void set_monitor_window(TextScreen& screen) { screen.window(1, 1, 24, 80); }
void set_menu_window(TextScreen& screen) { screen.window(25, 1, 25, 80); }

void write_link_state(Console& c) {
  c.state.link_shown_up = c.port.link_up();
  c.screen.gotoxy(1, kLinkColumn);
  c.screen.write(c.state.link_shown_up ? "    " : "DOWN");
}

void clear_marker(Console& c) {
  set_menu_window(c.screen);
  c.screen.gotoxy(1, kMarkerColumn);
  c.screen.write("    ");
  set_monitor_window(c.screen);
}

// The archive's mark: "A!" once values were lost at the queue's bound (until the end of the run),
// "A~" while the line is held back for the archive, else nothing.
void show_archive_mark(Console& c) {
  const char* mark = c.recorder.values_lost() > 0 ? "A!" : c.state.archive_held ? "A~" : "  ";
  if (std::strcmp(mark, c.state.archive_mark) == 0) return;
  std::memcpy(c.state.archive_mark, mark, sizeof c.state.archive_mark);
  c.screen.put_text(25, kArchiveColumn, mark);
}

// A capture that could not be written has been turned off: say so where the frames scroll,
// in the system-error form, and take the marker down.
void show_capture_error(Console& c) {
  char message[160];
  format_system_error("Error writing capture file", c.state.capture_error, message, sizeof message);
  c.state.capture_error = 0;
  clear_marker(c);
  c.screen.gotoxy(24, 1);
  c.screen.write(message);
}

// A frame the station sent: a line saying so, then its frame text, in the monitor and the text
// capture. It is not the satellite's: no selection, archive, forwarding or collector.
void show_sent(Console& c, const std::vector<uint8_t>& frame) {
  FrameBuffer buf;
  FrameText text;
  int info = 0;
  const int len = static_cast<int>(std::min<std::size_t>(frame.size(), kMaxFrameLength));
  std::memcpy(buf.bytes, frame.data(), static_cast<std::size_t>(len));
  format_frame(buf, len, text, info, c.clock.now());
  static constexpr char kSentLine[] = "Sent by this station:\n";
  c.screen.gotoxy(24, 1);
  c.screen.write(kSentLine);
  c.screen.write(std::string_view(text.text, text.len));
  c.state.captures.append_text(kSentLine, sizeof kSentLine - 1);
  c.state.captures.append_text(text.text, static_cast<std::size_t>(text.len));
}

void show_station_news(Console& c) {
  std::vector<uint8_t> frame;
  while (c.station->take_sent(frame)) show_sent(c, frame);
  if (const std::string news = c.station->take_news(); !news.empty()) {
    c.screen.gotoxy(24, 1);
    c.screen.write(news);
    c.screen.write("\n");
  }
}

}  // namespace

void draw_menu_line(Console& c) {
  TextScreen& screen = c.screen;
  set_menu_window(screen);
  screen.clear();
  if (c.state.satellite.current_satellite != kNoSatellite) {
    screen.gotoxy(25, 1);
    screen.write(satellite_name(c.state.satellite.current_satellite));
  }
  screen.gotoxy(1, 10);
  screen.write("D = Toggle Dump, T = Tlm Decode, F = Decode File, Q = Quit");
  if (c.state.captures.on()) {
    screen.gotoxy(1, kMarkerColumn);
    screen.set_color(14);
    screen.write("DUMP");
    screen.set_color(7);
  }
  write_link_state(c);
  set_monitor_window(screen);
  // The forwarding indicator and the archive's mark are drawn again on the next pass.
  c.forwarding.changed();
  c.state.archive_mark[0] = '\0';
}

namespace {

// One pass of the frame monitor: name field, link state, a capture failure, at most one frame,
// or the end of a burst.
void monitor_pass(Console& c, ConsoleFrames& frames) {
  ConsoleState& s = c.state;
  TextScreen& screen = c.screen;
  if (s.satellite.satellite_changed) {
    set_menu_window(screen);
    redraw_name(c, 1, 1);
    set_monitor_window(screen);
  }
  if (c.port.link_up() != s.link_shown_up) {
    // The window change moves the text position; the frame below sets its own anyway.
    set_menu_window(screen);
    write_link_state(c);
    set_monitor_window(screen);
  }
  if (s.capture_error != 0) show_capture_error(c);
  char indicator[3];
  std::string news;
  if (c.forwarding.take_change(indicator, news)) {
    // Set as cells: a write that fills column 80 would scroll the one-row menu window, menu and all.
    screen.put_text(25, kForwardingColumn, indicator);
    if (!news.empty()) {
      screen.gotoxy(24, 1);
      screen.write(news);
      screen.write("\n");
    }
  }
  if (c.station != nullptr) show_station_news(c);
  if (!s.archive_news.empty()) {
    screen.gotoxy(24, 1);
    screen.write(s.archive_news);
    screen.write("\n");
    s.archive_news.clear();
  }
  const int len = frames.take_line_frame();
  show_archive_mark(c);
  if (len < 0) {
    // Taking the last bytes may have cleared the line's wakeup for a link change that came with
    // them: draw it on the next pass instead of waiting past it.
    if (c.port.link_up() != s.link_shown_up) return;
    end_burst(c);
    return;
  }
  // The frame's text is written here, once its satellite is selected (the Monitor's sink).
  screen.gotoxy(24, 1);
  frames.line_frame(len);
  end_frame(c);
}

// The main screen: the monitor's passes between command keys, and the capture prompts of D.
class Monitor final : public ScreenState, public FrameSink {
 public:
  explicit Monitor(Screens& screens) : screens_(screens), screen_(screens.console().screen) {}

  // Every frame heard on the line, as its text.
  FrameSink* line_sink() override { return this; }
  FrameNeeds needs() const override { return {}; }
  void frame(const Frame& frame, const DecodedFrame& d) override {
    if (d.selected != SelectResult::missing_calibration) screen_.write(std::string_view(frame.text().text, frame.text().len));
  }

  // Back from another screen, as after any command: the monitor's window again.
  void enter(Console& c) override {
    set_monitor_window(c.screen);
    window_set_ = true;
  }
  Wants wants() const override { return prompt_ == Prompt::none ? Wants::pass_or_key : Wants::key; }

  void pass(Console& c) override {
    if (!window_set_) {
      set_monitor_window(c.screen);
      window_set_ = true;
    }
    monitor_pass(c, screens_.frames());
  }

  void key(Console& c, int key) override {
    if (prompt_ != Prompt::none) {
      prompt_key(c, key);
      return;
    }
    // The 0 of a key without a character is no command; its second code comes next and runs D,
    // F, Q, T or U like a typed letter. The keys added since (G, P, B) are typed letters only:
    // Home (47h), Down (50h) and F8 (42h) open nothing.
    const bool typed = !second_code_;
    second_code_ = key == 0;
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    switch (key) {
      case 'B':
        if (typed) return screens_.show(ScreenId::broadcasts);
        break;
      case 'D':
        if (capture_toggle(c)) return;
        break;
      case 'F': return screens_.show(ScreenId::replay);
      case 'G':
        if (typed) return screens_.show(ScreenId::chart);
        break;
      case 'P':
        if (typed) return screens_.show(ScreenId::passes);
        break;
      case 'Q':
        c.screen.clear();
        return screens_.quit();
      case 'T': return screens_.show(ScreenId::telemetry);
      case 'U': command_shell(c); break;
      default: break;
    }
    set_monitor_window(c.screen);
    window_set_ = true;
  }

 private:
  enum class Prompt { none, raw_name, text_name };

  // D: turns the capture off, or asks for the two files: true while it asks.
  bool capture_toggle(Console& c) {
    Captures& cap = c.state.captures;
    TextScreen& screen = c.screen;
    if (cap.on()) {
      cap.close();
      clear_marker(c);
      screen.gotoxy(24, 1);
      return false;
    }
    screen.window(1, 1, 25, 80);
    screen.clear();
    screen.write("Input raw data dump file: ");
    prompt_ = Prompt::raw_name;
    line_ = LineInput(cap.raw_capture_name, sizeof cap.raw_capture_name);
    return true;
  }

  void prompt_key(Console& c, int key) {
    Captures& cap = c.state.captures;
    TextScreen& screen = c.screen;
    if (!line_.key(screen, key)) return;
    if (prompt_ == Prompt::raw_name) {
      screen.write("\nInput ascii dump file: ");
      prompt_ = Prompt::text_name;
      line_ = LineInput(cap.text_capture_name, sizeof cap.text_capture_name);
      return;
    }
    prompt_ = Prompt::none;
    const bool opened = cap.open(cap.raw_capture_name, cap.text_capture_name);
    const int err = errno;
    draw_menu_line(c);
    if (!opened) {
      // Shown in the monitor area, where it stays until frames scroll it away.
      char message[160];
      format_system_error("Error opening files", err, message, sizeof message);
      screen.gotoxy(24, 1);
      screen.write(message);
    }
    enter(c);
  }

  // U: hands the terminal to an interactive shell until it exits.
  static void command_shell(Console& c) {
    c.screen.clear();
    c.display.suspend();
    c.display.run_shell();
    c.display.resume();
    draw_menu_line(c);
  }

  Screens& screens_;
  TextScreen& screen_;
  // The previous code read was the 0 of a key without a character: this one is its second code.
  bool second_code_ = false;
  bool window_set_ = false;  // the monitor's window set since the loop began
  Prompt prompt_ = Prompt::none;
  LineInput line_;
};

}  // namespace

std::unique_ptr<ScreenState> make_monitor(Screens& screens) { return std::make_unique<Monitor>(screens); }

LoopExit command_loop(Console& c) {
  Screens screens(c);
  return screens.run();
}

}  // namespace satcon
