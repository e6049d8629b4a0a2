// G: the trend chart of one channel of the current satellite.
#include "console/trend_chart.h"

#include <cstring>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "console/command_loop.h"
#include "console/pass_steps.h"
#include "console/passes_view.h"

namespace satcon {

namespace {

constexpr std::size_t kAnswerSize = 16;
constexpr char kKeysLine[] = "N/P next/previous channel, W window, other key returns";

std::bitset<kChannelCount> loaded_channels(const ChannelTable& table) {
  std::bitset<kChannelCount> b;
  for (int ch = 0; ch < kChannelCount; ++ch) b[ch] = table.records[ch].loaded == 1;
  return b;
}

// The chart being shown: its channel's points so far and how many of this run's it has seen.
struct Shown {
  int satellite = kNoSatellite;
  const ChannelTable* table = nullptr;  // the satellite's own, whichever is current meanwhile
  int channel = 0;
  std::vector<ChartPoint> points;
  uint64_t seen = 0;
};

void load(Console& c, Shown& shown, int channel) {
  shown.channel = channel;
  shown.seen = c.recorder.points_seen(shown.satellite, channel);
  c.recorder.series(shown.satellite, channel, shown.points);
}

void draw(Console& c, const Shown& shown, ChartWindow window) {
  const ChannelRecord& rec = shown.table->records[shown.channel];
  const std::string name(rec.name, strnlen(rec.name, sizeof rec.name));
  const std::string units(rec.units, strnlen(rec.units, sizeof rec.units));
  c.screen.window(1, 1, 25, 80);
  c.screen.clear();
  // Predicted passes, with --tle, mark where the last pass began.
  const std::vector<TimeRange> passes =
      window == ChartWindow::last_pass && !shown.points.empty()
          ? chart_passes(c.passes, shown.satellite, shown.points.back().time_ms)
          : std::vector<TimeRange>{};
  draw_chart(c.screen, {satellite_name(shown.satellite), shown.channel, name, units, shown.points, passes}, window);
  c.screen.gotoxy(25, 1);
  c.screen.write(kKeysLine);
}

// One pass while the chart shows: at most one frame taken and recorded as the live view does
// (text capture, satellite choice); true when it brought the shown channel a new point.
bool chart_pass(Console& c, Shown& shown) {
  if (!detail::take_unshown_frame(c)) return false;
  const uint64_t seen = c.recorder.points_seen(shown.satellite, shown.channel);
  if (seen == shown.seen) return false;
  c.recorder.points_since(shown.satellite, shown.channel, shown.seen, shown.points);
  shown.seen = seen;
  return true;
}

}  // namespace

std::optional<int> chart_channel(std::string_view answer, const ChannelTable& table) {
  return chart_channel_answer(answer, [&table](int ch) {
    const ChannelRecord& r = table.records[ch];
    return r.loaded == 1 ? std::string_view(r.name, strnlen(r.name, sizeof r.name)) : std::string_view();
  });
}

void trend_chart(Console& c) {
  TextScreen& screen = c.screen;
  Shown shown;
  shown.satellite = c.state.satellite.current_satellite;
  shown.table = c.state.channel_table;
  screen.window(1, 1, 25, 80);
  screen.clear();
  if (shown.satellite == kNoSatellite) {
    screen.write("No satellite heard yet. Strike a key");
    detail::read_key_or_exit(c);
    draw_menu_line(c);
    return;
  }
  screen.write("Chart of ");
  screen.write(satellite_name(shown.satellite));
  screen.write(" channel (number, or the start of its name): ");
  char answer[kAnswerSize] = {};
  detail::read_line_or_exit(c, answer, sizeof answer);
  const std::optional<int> channel = chart_channel(answer, *shown.table);
  if (!channel) {
    screen.write("\nNo such channel. Strike a key");
    detail::read_key_or_exit(c);
    draw_menu_line(c);
    return;
  }

  ChartView view(*channel, loaded_channels(*shown.table));
  load(c, shown, *channel);
  draw(c, shown, view.window());
  for (;;) {
    while (!c.keys.key_waiting()) {
      detail::check_exit_signal(c);
      // Another satellite heard meanwhile: the chart stays on its own, whose table is cached.
      if (chart_pass(c, shown)) draw(c, shown, view.window());
    }
    const ChartAction action = view.handle_key(detail::read_key_or_exit(c));
    if (action == ChartAction::leave) break;
    if (action == ChartAction::channel_changed) load(c, shown, view.channel());
    if (action != ChartAction::none) draw(c, shown, view.window());
  }
  screen.clear();
  draw_menu_line(c);
}

}  // namespace satcon
