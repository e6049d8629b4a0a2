#include <cerrno>
#include <cstdio>

#include "console/internal.h"

namespace satcon {

using detail::check_exit_signal;
using detail::read_key_or_exit;

namespace {

constexpr int kLinkColumn = 69;
constexpr int kMarkerColumn = 75;

void set_monitor_window(TextScreen& screen) { screen.window(1, 1, 24, 80); }
void set_menu_window(TextScreen& screen) { screen.window(25, 1, 25, 80); }

void write_link_state(Console& c) {
  c.state.link_shown_up = c.port.link_up();
  c.screen.gotoxy(1, kLinkColumn);
  c.screen.write(c.state.link_shown_up ? "    " : "DOWN");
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
  if (c.state.capture_on) {
    screen.gotoxy(1, kMarkerColumn);
    screen.set_color(14);
    screen.write("DUMP");
    screen.set_color(7);
  }
  write_link_state(c);
  set_monitor_window(screen);
}

void monitor_pass(Console& c) {
  ConsoleState& s = c.state;
  TextScreen& screen = c.screen;
  if (s.satellite.satellite_changed) {
    set_menu_window(screen);
    detail::redraw_name(c, 1, 1);
    set_monitor_window(screen);
  }
  if (c.port.link_up() != s.link_shown_up) {
    // The window change moves the text position; the frame below sets its own anyway.
    set_menu_window(screen);
    write_link_state(c);
    set_monitor_window(screen);
  }
  if (c.port.has_data()) {
    screen.gotoxy(24, 1);
    const int len = detail::read_port_frame(c);
    if (len >= 0) {
      detail::format_latest(c, len);
      detail::select_or_exit(c);
      screen.write(std::string_view(s.frame_text.text, s.frame_text.len));
      detail::capture_frame_text(s);
    }
    detail::end_pass(c, true);
  } else {
    detail::end_pass(c, false);
  }
}

void capture_toggle(Console& c) {
  ConsoleState& s = c.state;
  TextScreen& screen = c.screen;
  if (s.capture_on) {
    close_capture(s);
    set_menu_window(screen);
    screen.gotoxy(1, kMarkerColumn);
    screen.write("    ");
    set_monitor_window(screen);
    screen.gotoxy(24, 1);
    return;
  }

  screen.window(1, 1, 25, 80);
  screen.clear();
  screen.write("Input raw data dump file: ");
  detail::read_line_or_exit(c, s.raw_capture_name, sizeof s.raw_capture_name);
  screen.write("\nInput ascii dump file: ");
  detail::read_line_or_exit(c, s.text_capture_name, sizeof s.text_capture_name);

  int err = 0;
  s.raw_capture = std::fopen(s.raw_capture_name, "ab");
  if (!s.raw_capture) {
    err = errno;
  } else {
    s.text_capture = std::fopen(s.text_capture_name, "a");
    if (!s.text_capture) {
      err = errno;
      // Nothing was written to it; keeping it open until some later close helps no one.
      std::fclose(s.raw_capture);
      s.raw_capture = nullptr;
    }
  }
  s.capture_on = s.raw_capture && s.text_capture;
  draw_menu_line(c);
  if (!s.capture_on) {
    // Shown in the monitor area, where it stays until frames scroll it away.
    char message[160];
    format_system_error("Error opening files", err, message, sizeof message);
    screen.gotoxy(24, 1);
    screen.write(message);
  }
}

void command_shell(Console& c) {
  c.screen.clear();
  c.display.suspend();
  c.display.run_shell();
  c.display.resume();
  draw_menu_line(c);
}

LoopExit command_loop(Console& c) {
  try {
    for (;;) {
      check_exit_signal();
      if (c.keys.key_waiting()) {
        int key = read_key_or_exit(c);
        if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
        // The 0 of a key without a character is no command; its second code comes next pass.
        switch (key) {
          case 'D': capture_toggle(c); break;
          case 'F': capture_replay(c); break;
          case 'Q': c.screen.clear(); return {ExitReason::quit, 0};
          case 'T': telemetry_view(c); break;
          case 'U': command_shell(c); break;
          default: break;
        }
      }
      set_monitor_window(c.screen);
      while (!c.keys.key_waiting()) {
        check_exit_signal();
        monitor_pass(c);
      }
    }
  } catch (const ConsoleExit& e) {
    return e.exit;
  }
}

}  // namespace satcon
