// The chart view's keys: channel steps, window changes and leaving.
#include "chart/chart.h"
#include "screen/keyboard.h"

namespace satcon {

ChartView::ChartView(int channel, std::bitset<kChannelCount> available, ChartWindow w)
    : channel_(channel), available_(available), window_(w) {}

ChartAction ChartView::handle_key(int key) {
  if (second_code_) {
    second_code_ = false;
    if (key == scan::kRight) return step_channel(1);
    if (key == scan::kLeft) return step_channel(-1);
    return ChartAction::leave;
  }
  switch (key) {
    case 0:
      second_code_ = true;
      return ChartAction::none;
    case 'N': case 'n': case '+':
      return step_channel(1);
    case 'P': case 'p': case '-':
      return step_channel(-1);
    case '\t': case 'W': case 'w':
      window_ = next_window(window_);
      return ChartAction::window_changed;
    default:
      return ChartAction::leave;
  }
}

ChartAction ChartView::step_channel(int direction) {
  constexpr long long n = kChannelCount;
  for (long long i = 1; i <= n; ++i) {
    const long long c = ((channel_ + direction * i) % n + n) % n;
    if (available_[static_cast<std::size_t>(c)] && c != channel_) {
      channel_ = static_cast<int>(c);
      return ChartAction::channel_changed;
    }
  }
  return ChartAction::none;
}

}  // namespace satcon
