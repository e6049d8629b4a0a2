// Trend charts of one telemetry channel over rows 1-24 of the text screen, their time windows
// and the key handling of the chart view. Pure: no I/O.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "screen/screen.h"
#include "telemetry/telemetry.h"

namespace satcon {

// One engineering value of a channel at a time in milliseconds since 1970, UTC.
struct ChartPoint {
  int64_t time_ms;
  double value;
};

struct TimeRange {
  int64_t start_ms;  // inclusive
  int64_t end_ms;    // inclusive; the newest point
  bool operator==(const TimeRange&) const = default;
};

// What a chart shows. The strings are CP437 bytes, as the calibration table holds them.
struct ChartSeries {
  std::string_view satellite;          // "DOVE", or "" when none is current
  int channel = 0;                      // as telemetry frames number it
  std::string_view name;                // the channel's name
  std::string_view units;               // "" for none
  std::span<const ChartPoint> points;   // oldest first; NaN and infinite values are left out
  std::span<const TimeRange> passes = {};  // the satellite's predicted passes (AOS to LOS), if known
};

enum class ChartWindow : uint8_t { last_pass, six_hours, day, week, all };

// Two points further apart than this belong to different passes.
inline constexpr int64_t kPassGapMs = 20 * 60 * 1000;

// "last pass", "6 hours", "day", "week", "all".
const char* window_name(ChartWindow w);
// A window as options and URLs name it: "last-pass", "6h", "day", "week", "all"; false for
// anything else.
bool parse_chart_window(std::string_view name, ChartWindow& out);
// The window after `w`, wrapping from "all" to "last pass".
ChartWindow next_window(ChartWindow w);

// The times a window covers, ending at the newest point: a fixed span back from it, everything,
// or for the last pass: from the AOS of the predicted pass the newest point was heard in (or
// after, within kPassGapMs of its LOS), else the run of points before it with no gap over
// kPassGapMs. Nothing when the series has no finite value.
std::optional<TimeRange> window_range(std::span<const ChartPoint> points, ChartWindow w,
                                      std::span<const TimeRange> passes = {});

// Draws the chart over screen rows 1-24 (row 25 is left alone) in the current colour: a title
// row, the values on rows 2-22 with two points a cell row, the value axis labelled at its top,
// middle and bottom, the time axis on row 23 and the time range on row 24. Each column shows the
// lowest to the highest value of the points that fall in it. Leaves the whole-screen window set
// and the text position at (25, 1).
void draw_chart(TextScreen& screen, const ChartSeries& series, ChartWindow w);

// The same drawing as 24 lines of UTF-8 with the console's glyphs, trailing blanks dropped.
std::array<std::string, 24> chart_text(const ChartSeries& series, ChartWindow w);

// The channel a typed answer names: a decimal number ("35") or a hexadecimal one as the
// calibration files write them ("23h", "0x23"), below kChannelCount; else the first channel in
// number order whose name (`name_of`, empty for a channel without one) starts with the answer,
// in either case. Blanks around the answer do not count. Nothing when it names none.
std::optional<int> chart_channel_answer(std::string_view answer,
                                        const std::function<std::string_view(int channel)>& name_of);

// What a key did to a ChartView.
enum class ChartAction {
  none,             // nothing to redraw: the first code of a two-code key, or no channel to step to
  channel_changed,  // channel() is another one: fetch its series and redraw
  window_changed,   // window() is another one: redraw
  leave,            // back to the main screen
};

// The chart view's state. Keys, as the keyboard gives them (a key without a character arrives
// as 0 and then its scan code):
//   Right, N, n, +   next channel (the next available one, wrapping)
//   Left, P, p, -    previous channel
//   Tab, W, w        next window (last pass, 6 hours, day, week, all, then last pass again)
//   any other key    leave; both codes of a two-code key go with it
class ChartView {
 public:
  // `available`: the channels that can be stepped to, e.g. those loaded from the calibration file.
  ChartView(int channel, std::bitset<kChannelCount> available, ChartWindow w = ChartWindow::last_pass);

  // Applies one key code to the state and says what the console must do.
  ChartAction handle_key(int key);
  // A new set of channels to step through (another satellite, another table); the channel stays.
  void set_available(std::bitset<kChannelCount> available) { available_ = available; }

  int channel() const { return channel_; }
  ChartWindow window() const { return window_; }

 private:
  ChartAction step_channel(int direction);
  int channel_;
  std::bitset<kChannelCount> available_;
  ChartWindow window_;
  bool second_code_ = false;  // the last key was 0: the next one is a scan code
};

}  // namespace satcon
