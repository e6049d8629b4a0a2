// Shared set-up of the end-to-end tests: a console on a TNC pty in a temp dir, and the frames and
// calibration file the tests feed it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace satcon::e2e {

class ConsoleTest : public ::testing::Test {
 protected:
  // Each helper does nothing once an assertion has failed, so a test that went wrong stops at
  // its first failed wait instead of waiting out every later one.

  // Starts the console (by default without idle release, as it starts with no arguments), `env`
  // added to its environment, and waits for its menu line.
  void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.start(args, true, env)) << "no menu line\n" << run.screen().dump();
  }
  Process& con() { return run.console(); }
  Screen& screen() { return run.screen(); }
  std::string file(std::string_view name) { return run.dir().file(name); }

  void feed(std::string_view bytes) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.feed(bytes));
  }
  void keys(std::string_view bytes) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(con().send(bytes));
  }
  void wait_text(std::string_view s) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(con().wait_for_text(s)) << "waiting for \"" << s << "\"\n" << screen().dump();
  }
  void wait_at(int r, int c, std::string_view s) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(con().wait_for_text_at(r, c, s)) << "waiting for \"" << s << "\" at " << r << "," << c << "\n"
                                                 << screen().dump();
  }

  // Waits until every piece of `want` shows at once: one paint of the console may reach the
  // terminal in several reads, so a test checks a whole state, not one row and then another.
  struct At {
    int row, col;
    std::string text;
  };
  void wait_screen(const std::vector<At>& want) {
    if (HasFatalFailure()) return;
    auto shows = [&](const At& w) { return screen().text(w.row, w.col, static_cast<int>(w.text.size())) == w.text; };
    if (con().wait_until([&] { return std::all_of(want.begin(), want.end(), shows); })) return;
    std::string why;
    for (const At& w : want)
      if (!shows(w))
        why += "at " + std::to_string(w.row) + "," + std::to_string(w.col) + " want \"" + w.text + "\" got \"" +
               screen().text(w.row, w.col, static_cast<int>(w.text.size())) + "\"\n";
    FAIL() << why << screen().dump();
  }

  // The console ends with `code`, having left the alternate screen and put the terminal's
  // canonical mode and echo back.
  void expect_exit(int code) {
    if (HasFatalFailure()) return;
    auto status = con().wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running\n" << screen().dump();
    EXPECT_EQ(*status, code) << con().output();
    EXPECT_TRUE(con().terminal_restored());
    EXPECT_FALSE(screen().alt_screen()) << screen().dump();
  }

  // D (or F10), answering both prompts with names in the console's directory: capture on, with
  // the marker shown.
  void capture_on(std::string_view raw, std::string_view text, std::string_view toggle = "d") {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_capture(con(), raw, text, toggle)) << "capture did not start\n" << screen().dump();
  }
  // D (or F10) again: capture off; the files are closed before the marker goes.
  void capture_off(std::string_view toggle = "D") {
    keys(toggle);
    wait_at(25, 75, "    ");
  }

  ConsoleRun run;
};

inline bool is_yellow(Rgb c) { return c.r > 160 && c.g > 160 && c.b < 100; }

// A DOVE calibration file: channel k is on line k; most channels read the raw value, a few have
// names and coefficients the tests check (Temp is a = -40, b = 0.5: raw 100 gives 10.0).
inline std::string dove_calibration() {
  std::string s;
  for (int ch = 0; ch <= 0x2E; ++ch) {
    switch (ch) {
      case 0x01: s += cal_line(ch, "Bus Volts", 0, 0.1, 0, "V"); break;
      case 0x02: s += cal_line(ch, "Temp", -40, 0.5, 0, "C"); break;
      case 0x23: s += cal_line(ch, "Bat Current", 0, 0.01, 0, "A"); break;
      case 0x26: s += cal_line(ch, "Array X", 0, 0.01, 0, "A"); break;
      case 0x27: s += cal_line(ch, "Array Y", 0, 0.01, 0, "A"); break;
      case 0x2D: s += cal_line(ch, "Ifb Raw", 0, 0.02, 0, "A"); break;
      case 0x2E: s += cal_line(ch, "Charge", 0, 0.01, 0, "A"); break;
      default: s += cal_line(ch, "Chan " + std::to_string(ch), 0, 1, 0, "-"); break;
    }
  }
  return s;
}

// A DOVE telemetry frame: pairs from byte 20 (the fifth byte of the information field).
// 01h: 12.000 V; 02h: 10.000 C; the current channels give the totals line
// "Total Array C= 2.500 Bat Ch Cur=-0.750 Ifb= 0.500 I+10V= 0.500".
inline std::string dove_tlm_frame() {
  const std::string pairs = {
      0x01, 120, 0x02, 100, 0x23, 100, 0x26, static_cast<char>(200), 0x27, 50, 0x2D, static_cast<char>(150), 0x2E, 25,
  };
  return ui_frame("DOVE", 1, "TLM", 0, "TLM:" + pairs);
}
inline constexpr std::string_view kDoveTotals = "Total Array C= 2.500 Bat Ch Cur=-0.750 Ifb= 0.500 I+10V= 0.500";
inline constexpr std::string_view kBusVoltsCell = "Bus Volts       12.000 V";  // row 2, column 27
inline constexpr std::string_view kTempCell = "Temp            10.000 C";       // row 2, column 53
inline constexpr std::string_view kArrayXCell = "Array X          2.000 A";     // row 14, column 53

// A DOVE status frame in the text form (BCR at 9, TX power at 18, transmitter bits at 21, SbT at 27).
inline std::string dove_status_frame() {
  std::string info(30, ' ');
  info.replace(0, 6, "STAT 1");
  info.replace(9, 2, "5C");
  info.replace(18, 2, "0A");
  info.replace(21, 2, "01");
  info.replace(27, 2, "80");
  return ui_frame("DOVE", 1, "STATUS", 0, info);
}
inline constexpr std::string_view kDoveStatus = "TXA:1 TXB:0 TX Pwr:A SbT:0 BCR:5C";

inline std::string dove_uptime_frame() { return ui_frame("DOVE", 1, "BCAST", 0, "uptime is 12/03:45:10"); }

}  // namespace satcon::e2e
