// The trend chart: points bucketed per column, drawn with half blocks into a 24x80 grid of
// CP437 bytes that goes to the screen or out as text.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "chart/chart.h"
#include "cp437/cp437.h"

namespace satcon {

namespace {

constexpr int kRows = 24;
constexpr int kCols = kScreenCols;
constexpr int kTitleRow = 1;
constexpr int kPlotTop = 2;
constexpr int kPlotRows = 21;  // odd, so the middle label has a row of its own
constexpr int kLevels = 2 * kPlotRows;
constexpr int kMiddleRow = kPlotTop + kPlotRows / 2;
constexpr int kPlotBottom = kPlotTop + kPlotRows - 1;
constexpr int kAxisRow = kPlotBottom + 1;
constexpr int kTimeRow = kAxisRow + 1;
// Value labels are cut here, so the plot keeps at least 80 - 24 columns.
constexpr int kMaxLabel = 22;

constexpr uint8_t kUpperHalf = 0xDF, kLowerHalf = 0xDC, kFullBlock = 0xDB;
constexpr uint8_t kVertical = 0xB3, kVerticalTick = 0xB4, kCorner = 0xC0, kHorizontal = 0xC4;

using Grid = std::array<std::array<uint8_t, kCols>, kRows>;

// Text at a 1-based row and column, cut at column 80. Line ends would move the screen's text
// position, and NUL is a blank anyway, so all three are drawn as blanks.
void put(Grid& g, int row, int col, std::string_view text) {
  for (const char c : text) {
    if (col > kCols) break;
    const auto b = static_cast<uint8_t>(c);
    if (col >= 1) g[row - 1][col - 1] = (b == '\n' || b == '\r' || b == 0) ? ' ' : b;
    ++col;
  }
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// Decimals that show the range to about three digits.
int decimals_for(double range) {
  return static_cast<int>(std::clamp(2.0 - std::floor(std::log10(range)), 0.0, 6.0));
}

std::string value_label(double v, int decimals, std::string_view units) {
  char buf[64];
  const int n = std::fabs(v) >= 1e7 ? std::snprintf(buf, sizeof buf, "%.4g", v)
                                    : std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
  // A value that rounds to zero shows no minus sign.
  if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  if (!units.empty()) {
    s += ' ';
    s += units;
  }
  if (s.size() > kMaxLabel) s.resize(kMaxLabel);
  return s;
}

// "2026-12-21 10:56", the minute the time falls in; dashes outside years 1-9999.
std::string utc_minute(int64_t ms) {
  using namespace std::chrono;
  constexpr int64_t kYear1Ms = -62135596800000;
  constexpr int64_t kYear10000Ms = 253402300800000;
  if (ms < kYear1Ms || ms >= kYear10000Ms) return "----------------";
  const sys_time<milliseconds> t{milliseconds{ms}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const auto minute = duration_cast<minutes>(t - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(minute / 60),
                static_cast<int>(minute % 60));
  return buf;
}

// "span 45m 10s", "span 6h 00m", "span 7d 00h": the two largest units.
std::string span_text(const TimeRange& r) {
  // Unsigned, so even the widest range of int64 times does not overflow.
  const uint64_t s = (static_cast<uint64_t>(r.end_ms) - static_cast<uint64_t>(r.start_ms)) / 1000;
  char buf[48];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "span %llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "span %lluh %02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  } else {
    std::snprintf(buf, sizeof buf, "span %llud %02lluh", static_cast<unsigned long long>(s / 86400),
                  static_cast<unsigned long long>(s / 3600 % 24));
  }
  return buf;
}

void draw_title(Grid& g, const ChartSeries& s, ChartWindow w) {
  std::string left(trim_right(s.satellite));
  if (!left.empty()) left += "  ";
  char num[48];
  if (s.channel >= 0 && s.channel <= 0xFF) {
    std::snprintf(num, sizeof num, "channel %d (%02Xh)", s.channel, static_cast<unsigned>(s.channel));
  } else {
    std::snprintf(num, sizeof num, "channel %d", s.channel);
  }
  left += num;
  const std::string_view name = trim_right(s.name);
  if (!name.empty()) {
    left += "  ";
    left += name;
  }
  const std::string_view units = trim_right(s.units);
  if (!units.empty()) {
    left += " (";
    left += units;
    left += ')';
  }
  const std::string right = std::string("window: ") + window_name(w);
  const int right_col = kCols - static_cast<int>(right.size()) + 1;
  // The window name always shows; a long title gives way to it.
  const auto room = static_cast<std::size_t>(right_col - 3);
  if (left.size() > room) left.resize(room);
  put(g, kTitleRow, 1, left);
  put(g, kTitleRow, right_col, right);
}

bool in_range(const ChartPoint& p, const TimeRange& r) {
  return std::isfinite(p.value) && p.time_ms >= r.start_ms && p.time_ms <= r.end_ms;
}

// Where a value lies between lo and hi, 0 to 1. Halved first so that no difference of finite
// doubles overflows.
double fraction(double v, double lo, double hi) { return (v / 2 - lo / 2) / (hi / 2 - lo / 2); }

Grid render(const ChartSeries& s, ChartWindow w) {
  Grid g;
  for (auto& row : g) row.fill(' ');
  draw_title(g, s, w);

  const std::optional<TimeRange> range = window_range(s.points, w, s.passes);
  double vmin = std::numeric_limits<double>::infinity();
  double vmax = -vmin;
  if (range) {
    for (const ChartPoint& p : s.points) {
      if (!in_range(p, *range)) continue;
      vmin = std::min(vmin, p.value);
      vmax = std::max(vmax, p.value);
    }
  }
  if (!range || vmin > vmax) {
    constexpr std::string_view kNone = "no values";
    put(g, kMiddleRow, (kCols - static_cast<int>(kNone.size())) / 2 + 1, kNone);
    return g;
  }

  // A constant series gets a range around its value, so it draws as a line across the middle.
  double lo = vmin, hi = vmax;
  if (lo == hi) {
    // A tenth of the value either side, or one where a tenth is too small to tell apart.
    const double tenth = std::fabs(lo) / 10;
    const double d = (lo - tenth != lo && lo + tenth != lo) ? tenth : 1.0;
    constexpr double kMax = std::numeric_limits<double>::max();
    lo = std::max(lo - d, -kMax);
    hi = std::min(hi + d, kMax);
  }

  const std::string_view units = trim_right(s.units);
  const int decimals = decimals_for(hi - lo);
  const std::string labels[3] = {value_label(hi, decimals, units), value_label(lo / 2 + hi / 2, decimals, units),
                                 value_label(lo, decimals, units)};
  int label_width = 1;
  for (const std::string& l : labels) label_width = std::max(label_width, static_cast<int>(l.size()));
  const int axis_col = label_width + 2;
  const int plot_left = axis_col + 1;
  const int plot_width = kCols - axis_col;

  const int label_rows[3] = {kPlotTop, kMiddleRow, kPlotBottom};
  for (int i = 0; i < 3; ++i) {
    put(g, label_rows[i], axis_col - 1 - static_cast<int>(labels[i].size()), labels[i]);
  }
  for (int row = kPlotTop; row <= kPlotBottom; ++row) g[row - 1][axis_col - 1] = kVertical;
  for (const int row : label_rows) g[row - 1][axis_col - 1] = kVerticalTick;
  g[kAxisRow - 1][axis_col - 1] = kCorner;
  for (int col = plot_left; col <= kCols; ++col) g[kAxisRow - 1][col - 1] = kHorizontal;

  // Lowest and highest level per column: a spike or a step within a column shows in full,
  // where a mean would hide it.
  std::array<int, kCols> col_lo, col_hi;
  col_lo.fill(kLevels);
  col_hi.fill(-1);
  const double t0 = static_cast<double>(range->start_ms);
  const double t_span = static_cast<double>(range->end_ms) - t0;
  for (const ChartPoint& p : s.points) {
    if (!in_range(p, *range)) continue;
    const double x = t_span > 0 ? (static_cast<double>(p.time_ms) - t0) / t_span * plot_width : plot_width;
    const int col = std::clamp(static_cast<int>(x), 0, plot_width - 1);
    const double y = fraction(p.value, lo, hi) * (kLevels - 1);
    // The level indexes the grid, so not even a NaN may get past the clamp.
    const int level = y > 0 ? static_cast<int>(std::lround(std::min(y, static_cast<double>(kLevels - 1)))) : 0;
    col_lo[col] = std::min(col_lo[col], level);
    col_hi[col] = std::max(col_hi[col], level);
  }
  for (int col = 0; col < plot_width; ++col) {
    for (int level = col_lo[col]; level <= col_hi[col]; ++level) {
      uint8_t& cell = g[kPlotBottom - 1 - level / 2][plot_left - 1 + col];
      const uint8_t half = (level % 2) ? kUpperHalf : kLowerHalf;
      cell = (cell == ' ' || cell == half) ? half : kFullBlock;
    }
  }

  const std::string start = utc_minute(range->start_ms);
  const std::string end = utc_minute(range->end_ms) + " UTC";
  const int end_col = kCols - static_cast<int>(end.size()) + 1;
  put(g, kTimeRow, plot_left, start);
  put(g, kTimeRow, end_col, end);
  // The span goes centred between the two times with a blank either side; only a span of
  // billions of days beside the widest labels has to lose its word, or go.
  const int gap_first = plot_left + static_cast<int>(start.size()) + 1, gap_last = end_col - 2;
  const std::string span_words = span_text(*range);
  std::string_view span = span_words;
  if (static_cast<int>(span.size()) > gap_last - gap_first + 1) span.remove_prefix(5);
  const int size = static_cast<int>(span.size());
  if (size <= gap_last - gap_first + 1) {
    put(g, kTimeRow, std::clamp(plot_left + (plot_width - size) / 2, gap_first, gap_last - size + 1), span);
  }
  return g;
}

}  // namespace

void draw_chart(TextScreen& screen, const ChartSeries& series, ChartWindow w) {
  const Grid g = render(series, w);
  screen.window(1, 1, kScreenRows, kScreenCols);
  for (int row = 1; row <= kRows; ++row) {
    screen.gotoxy(row, 1);
    screen.write(std::string_view(reinterpret_cast<const char*>(g[row - 1].data()), kCols));
  }
}

std::array<std::string, 24> chart_text(const ChartSeries& series, ChartWindow w) {
  const Grid g = render(series, w);
  std::array<std::string, 24> lines;
  for (int row = 0; row < kRows; ++row) {
    std::string_view bytes(reinterpret_cast<const char*>(g[row].data()), kCols);
    while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    lines[row] = cp437_to_utf8(bytes);
  }
  return lines;
}

}  // namespace satcon
