// The chart view's keys (channel steps, window changes and leaving) and the channel a typed
// answer names.
#include <cctype>

#include "chart/chart.h"
#include "screen/screen.h"

namespace satcon {

namespace {

// Both ends are cut in place on the view, so the result still points into the caller's text; an
// answer of nothing but blanks comes back empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits to a channel number, or nothing for an empty text, a foreign character or a value of
// kChannelCount and up. The cap of four characters keeps v far from overflowing (ffff is 65535),
// and leading zeros count towards it.
std::optional<int> number(std::string_view s, int base) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  for (const char ch : s) {
    const int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                  : base == 16 && std::isxdigit(static_cast<unsigned char>(ch))
                      ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                      : -1;
    if (d < 0) return std::nullopt;
    v = v * base + d;
  }
  return v < kChannelCount ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

std::optional<int> chart_channel_answer(std::string_view answer,
                                        const std::function<std::string_view(int channel)>& name_of) {
  const std::string_view a = trimmed(answer);
  if (a.empty()) return std::nullopt;
  // "23h" gives 2 * 16 + 3 = 35. When the part before the h is not a hexadecimal channel, the
  // answer goes on to the later forms, so a name ending in h can still match.
  if (a.size() > 1 && (a.back() == 'h' || a.back() == 'H'))
    if (auto v = number(a.substr(0, a.size() - 1), 16)) return v;
  if (a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X'))
    if (auto v = number(a.substr(2), 16)) return v;
  if (auto v = number(a, 10)) return v;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const std::string_view name = name_of(ch);
    // Keeps name[i] below within bounds, and passes over channels without a name, as the answer is
    // not empty here.
    if (name.size() < a.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(a[i]));
    if (same) return ch;
  }
  return std::nullopt;
}

ChartView::ChartView(int channel, std::bitset<kChannelCount> available, ChartWindow w)
    : channel_(channel), available_(available), window_(w) {}

ChartAction ChartView::handle_key(int key) {
  // This test comes before the switch because a scan code may equal a character's code and would
  // otherwise act as that letter.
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
    // The remainder of a negative number is negative, hence the added n: left from channel 0 gives
    // -1, then n - 1.
    const long long c = ((channel_ + direction * i) % n + n) % n;
    // The last round, i == n, is back at the current channel; if no other is available, nothing
    // changes.
    if (available_[static_cast<std::size_t>(c)] && c != channel_) {
      channel_ = static_cast<int>(c);
      return ChartAction::channel_changed;
    }
  }
  return ChartAction::none;
}

}  // namespace satcon
