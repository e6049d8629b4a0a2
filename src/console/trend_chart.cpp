// G: the trend chart of one channel of the current satellite.
#include "console/trend_chart.h"

#include <cstring>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "console/command_loop.h"
#include "console/recorder.h"
#include "console/state.h"
#include "console/screens.h"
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
bool chart_pass(Console& c, ConsoleFrames& frames, Shown& shown) {
  if (!take_unshown_frame(c, frames)) return false;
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

namespace {

// G: asks for the channel, draws its chart and follows the frames that come until a key that
// is no chart key; back to a cleared main screen then.
class TrendChart final : public ScreenState {
 public:
  explicit TrendChart(Screens& screens) : screens_(screens) {}

  void enter(Console& c) override {
    TextScreen& screen = c.screen;
    shown_ = Shown{};
    shown_.satellite = c.state.satellite.current_satellite;
    shown_.table = c.state.channel_table;
    screen.window(1, 1, 25, 80);
    screen.clear();
    if (shown_.satellite == kNoSatellite) {
      screen.write("No satellite heard yet. Strike a key");
      phase_ = Phase::refused;
      return;
    }
    screen.write("Chart of ");
    screen.write(satellite_name(shown_.satellite));
    screen.write(" channel (number, or the start of its name): ");
    answer_[0] = '\0';
    line_ = LineInput(answer_, sizeof answer_);
    phase_ = Phase::asking;
  }

  Wants wants() const override { return phase_ == Phase::following ? Wants::pass_or_key : Wants::key; }

  void pass(Console& c) override {
    // Another satellite heard meanwhile: the chart stays on its own, whose table is cached.
    if (chart_pass(c, screens_.frames(), shown_)) draw(c, shown_, view_.window());
  }

  void key(Console& c, int key) override {
    switch (phase_) {
      case Phase::refused:
        draw_menu_line(c);
        return screens_.show(ScreenId::monitor);
      case Phase::asking: {
        if (!line_.key(c.screen, key)) return;
        const std::optional<int> channel = chart_channel(answer_, *shown_.table);
        if (!channel) {
          c.screen.write("\nNo such channel. Strike a key");
          phase_ = Phase::refused;
          return;
        }
        view_ = ChartView(*channel, loaded_channels(*shown_.table));
        load(c, shown_, *channel);
        draw(c, shown_, view_.window());
        phase_ = Phase::following;
        return;
      }
      case Phase::following: {
        const ChartAction action = view_.handle_key(key);
        if (action == ChartAction::leave) {
          return screens_.back_to_monitor();
        }
        if (action == ChartAction::channel_changed) load(c, shown_, view_.channel());
        if (action != ChartAction::none) draw(c, shown_, view_.window());
        return;
      }
    }
  }

 private:
  enum class Phase { refused, asking, following };

  Screens& screens_;
  Phase phase_ = Phase::refused;
  char answer_[kAnswerSize] = {};
  LineInput line_;
  Shown shown_;
  ChartView view_{0, {}};
};

}  // namespace

std::unique_ptr<ScreenState> make_trend_chart(Screens& screens) { return std::make_unique<TrendChart>(screens); }

}  // namespace satcon
