// Chart time windows: names, order and the time range each covers for a series.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "chart/chart.h"

namespace satcon {

namespace {

constexpr int64_t kHourMs = 60 * 60 * 1000;

// a - b, held at the lowest time rather than wrapping.
int64_t minus_saturated(int64_t a, int64_t b) {
  return a < std::numeric_limits<int64_t>::min() + b ? std::numeric_limits<int64_t>::min() : a - b;
}

int64_t span_ms(ChartWindow w) {
  switch (w) {
    case ChartWindow::six_hours: return 6 * kHourMs;
    case ChartWindow::day: return 24 * kHourMs;
    case ChartWindow::week: return 7 * 24 * kHourMs;
    default: return 0;
  }
}

}  // namespace

const char* window_name(ChartWindow w) {
  switch (w) {
    case ChartWindow::last_pass: return "last pass";
    case ChartWindow::six_hours: return "6 hours";
    case ChartWindow::day: return "day";
    case ChartWindow::week: return "week";
    case ChartWindow::all: return "all";
  }
  return "";
}

bool parse_chart_window(std::string_view name, ChartWindow& out) {
  static constexpr std::pair<std::string_view, ChartWindow> kWindows[] = {
      {"last-pass", ChartWindow::last_pass}, {"6h", ChartWindow::six_hours}, {"day", ChartWindow::day},
      {"week", ChartWindow::week},           {"all", ChartWindow::all}};
  for (const auto& [n, w] : kWindows) {
    if (n == name) {
      out = w;
      return true;
    }
  }
  return false;
}

ChartWindow next_window(ChartWindow w) {
  return w == ChartWindow::all ? ChartWindow::last_pass : static_cast<ChartWindow>(static_cast<int>(w) + 1);
}

std::optional<TimeRange> window_range(std::span<const ChartPoint> points, ChartWindow w,
                                      std::span<const TimeRange> passes) {
  // Newest and oldest over all finite points, so a series a little out of order still ends at
  // its newest time.
  std::size_t last = points.size();
  int64_t oldest = 0, newest = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!std::isfinite(points[i].value)) continue;
    const int64_t t = points[i].time_ms;
    if (last == points.size()) oldest = newest = t;
    oldest = std::min(oldest, t);
    newest = std::max(newest, t);
    last = i;
  }
  if (last == points.size()) return std::nullopt;
  switch (w) {
    case ChartWindow::all: return TimeRange{oldest, newest};
    case ChartWindow::last_pass: {
      // A predicted pass says where the pass began better than the data's gaps, which a
      // quiet start of the pass or a fade inside it would move.
      for (std::size_t i = passes.size(); i-- > 0;) {
        const TimeRange& p = passes[i];
        if (p.start_ms > newest) continue;
        if (newest <= p.end_ms + kPassGapMs) return TimeRange{p.start_ms, newest};
        break;
      }
      // Back from the last point while the one before lies within the gap of the earliest so far.
      int64_t start = points[last].time_ms;
      for (std::size_t i = last; i-- > 0;) {
        if (!std::isfinite(points[i].value)) continue;
        if (points[i].time_ms < minus_saturated(start, kPassGapMs)) break;
        start = std::min(start, points[i].time_ms);
      }
      return TimeRange{start, newest};
    }
    default: return TimeRange{minus_saturated(newest, span_ms(w)), newest};
  }
}

}  // namespace satcon
