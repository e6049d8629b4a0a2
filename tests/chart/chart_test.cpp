// The drawn chart, read back cell by cell from the screen model, and the same chart as text.
#include <iconv.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chart/chart.h"
#include "cp437/cp437.h"

namespace satcon {
namespace {

constexpr int64_t kT0 = 1797850560000;  // 2026-12-21 10:56:00 UTC
constexpr int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
constexpr int kPlotTop = 2, kPlotBottom = 22, kLevels = 42;
constexpr uint8_t kUpper = 0xDF, kLower = 0xDC, kFull = 0xDB, kTick = 0xB4, kBar = 0xB3, kCorner = 0xC0,
                  kRule = 0xC4;

ChartSeries series_of(const std::vector<ChartPoint>& points, std::string_view units = "V") {
  return ChartSeries{"DOVE", 35, "Bat Volt", units, points};
}

// Evenly spaced points from `from` to `to`, one a second from kT0.
std::vector<ChartPoint> ramp(double from, double to, int n) {
  std::vector<ChartPoint> p;
  for (int i = 0; i < n; ++i) p.push_back({kT0 + i * kSecond, from + (to - from) * i / (n - 1)});
  return p;
}

// The chart as drawn, with the plot's place found from the axis the chart draws.
struct Drawn {
  TextScreen screen;
  int axis_col = 0;  // 0 when no axis was drawn

  int plot_left() const { return axis_col + 1; }
  int plot_width() const { return kScreenCols - axis_col; }

  // The levels lit in a plot column (0-based), 0 the lower half of the bottom row.
  std::set<int> levels(int col) const {
    std::set<int> lit;
    for (int row = kPlotTop; row <= kPlotBottom; ++row) {
      const uint8_t ch = screen.cell(row, plot_left() + col).ch;
      const int lower = 2 * (kPlotBottom - row);
      if (ch == kLower || ch == kFull) lit.insert(lower);
      if (ch == kUpper || ch == kFull) lit.insert(lower + 1);
      if (ch != ' ' && ch != kLower && ch != kUpper && ch != kFull) {
        ADD_FAILURE() << "unexpected byte " << int{ch} << " at row " << row << " plot column " << col;
      }
    }
    return lit;
  }
  // Every lit level, over all columns.
  int lit_count() const {
    int n = 0;
    for (int col = 0; col < plot_width(); ++col) n += static_cast<int>(levels(col).size());
    return n;
  }
  // The value label left of the axis on a row, without its padding.
  std::string label(int row) const {
    const std::string t = screen.text_at(row, 1, axis_col - 1);
    return t.substr(t.find_first_not_of(' '), t.find_last_not_of(' ') - t.find_first_not_of(' ') + 1);
  }
};

Drawn draw(const ChartSeries& s, ChartWindow w = ChartWindow::all) {
  Drawn d;
  draw_chart(d.screen, s, w);
  for (int col = 1; col <= kScreenCols; ++col) {
    if (d.screen.cell(kPlotTop, col).ch == kTick) {
      d.axis_col = col;
      break;
    }
  }
  return d;
}

bool contiguous(const std::set<int>& s) { return s.empty() || *s.rbegin() - *s.begin() + 1 == static_cast<int>(s.size()); }

TEST(ChartDraw, RampsClimbFromTheBottomLeftToTheTopRight) {
  struct Case {
    double from, to;
    const char* top;
    const char* middle;
    const char* bottom;
  };
  const Case cases[] = {
      {0, 100, "100 V", "50 V", "0 V"},              // range of 100: no decimals
      {-40, -10, "-10.0 V", "-25.0 V", "-40.0 V"},   // negative values, one decimal for a range of 30
      {100, 0, "100 V", "50 V", "0 V"},              // falling: top right and bottom left swap
      {-0.504, 0.5, "0.50 V", "0.00 V", "-0.50 V"},  // a middle of -0.002 shows no minus sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    const std::vector<ChartPoint> points = ramp(c.from, c.to, 500);
    const Drawn d = draw(series_of(points));
    ASSERT_GT(d.axis_col, 0);
    EXPECT_EQ(d.label(kPlotTop), c.top);
    EXPECT_EQ(d.label(12), c.middle);
    EXPECT_EQ(d.label(kPlotBottom), c.bottom);
    for (int row = kPlotTop; row <= kPlotBottom; ++row) {
      const bool labelled = row == kPlotTop || row == 12 || row == kPlotBottom;
      EXPECT_EQ(d.screen.cell(row, d.axis_col).ch, labelled ? kTick : kBar) << "row " << row;
    }
    EXPECT_EQ(d.screen.cell(23, d.axis_col).ch, kCorner);
    EXPECT_EQ(d.screen.text_at(23, d.plot_left(), d.plot_width()), std::string(d.plot_width(), static_cast<char>(kRule)));
    const bool rising = c.to > c.from;
    int previous = rising ? 0 : kLevels - 1;
    for (int col = 0; col < d.plot_width(); ++col) {
      const std::set<int> lit = d.levels(col);
      ASSERT_FALSE(lit.empty()) << "column " << col;
      EXPECT_TRUE(contiguous(lit)) << "column " << col;
      // Each column continues where the one before it ended: a line, not scattered points.
      const int near = rising ? *lit.begin() : *lit.rbegin();
      EXPECT_LE(std::abs(near - previous), 1) << "column " << col;
      previous = rising ? *lit.rbegin() : *lit.begin();
    }
    EXPECT_EQ(d.levels(0).count(rising ? 0 : kLevels - 1), 1u);
    EXPECT_EQ(d.levels(d.plot_width() - 1).count(rising ? kLevels - 1 : 0), 1u);
  }
}

TEST(ChartDraw, StepShowsAsAStepWithTheColumnOfTheChangeSpanningBoth) {
  // 0 then 10, with two points at the same time so the change falls inside one column.
  std::vector<ChartPoint> points;
  for (int i = 0; i <= 600; ++i) points.push_back({kT0 + i * kSecond, 0});
  for (int i = 600; i <= 1200; ++i) points.push_back({kT0 + i * kSecond, 10});
  const Drawn d = draw(series_of(points));
  ASSERT_GT(d.axis_col, 0);
  const std::set<int> low{0}, high{kLevels - 1};
  int full = -1;
  for (int col = 0; col < d.plot_width(); ++col) {
    const std::set<int> lit = d.levels(col);
    if (lit == low) {
      EXPECT_EQ(full, -1) << "low after the step, column " << col;
    } else if (lit == high) {
      EXPECT_NE(full, -1) << "high before the step, column " << col;
    } else {
      // A mean per column would put one point halfway; the step's column runs bottom to top.
      EXPECT_EQ(lit.size(), static_cast<std::size_t>(kLevels)) << "column " << col;
      EXPECT_EQ(full, -1) << "a second step column " << col;
      full = col;
    }
  }
  EXPECT_NE(full, -1);
  EXPECT_EQ(d.screen.cell(kPlotBottom, d.plot_left()).ch, kLower);
  EXPECT_EQ(d.screen.cell(kPlotTop, kScreenCols).ch, kUpper);
}

TEST(ChartDraw, OneValueIsOnePointAtTheRightEdge) {
  const std::vector<ChartPoint> points{{kT0, 12.5}};
  const Drawn d = draw(series_of(points));
  ASSERT_GT(d.axis_col, 0);
  EXPECT_EQ(d.lit_count(), 1);
  EXPECT_EQ(d.levels(d.plot_width() - 1).size(), 1u);
  EXPECT_EQ(d.label(12), "12.50 V");
  EXPECT_EQ(d.screen.row_text(24).substr(static_cast<std::size_t>(d.plot_left() - 1)),
            "2026-12-21 10:56              span 0m 00s          2026-12-21 10:56 UTC");
}

TEST(ChartDraw, ConstantSeriesIsALineAcrossTheMiddleOfARangeAroundIt) {
  struct Case {
    double value;
    const char* top;
    const char* middle;
    const char* bottom;
  };
  const Case cases[] = {
      {12.5, "13.75 V", "12.50 V", "11.25 V"},  // a tenth of the value either side
      {0, "1.00 V", "0.00 V", "-1.00 V"},       // zero: a range of one either side
      {-3, "-2.700 V", "-3.000 V", "-3.300 V"},  // three decimals for a range of 0.6
      {5e-324, "1.00 V", "0.00 V", "-1.00 V"},   // a tenth of the smallest double is zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<ChartPoint> points = ramp(c.value, c.value, 300);
    const Drawn d = draw(series_of(points));
    ASSERT_GT(d.axis_col, 0);
    EXPECT_EQ(d.label(kPlotTop), c.top);
    EXPECT_EQ(d.label(12), c.middle);
    EXPECT_EQ(d.label(kPlotBottom), c.bottom);
    for (int col = 0; col < d.plot_width(); ++col) {
      const std::set<int> lit = d.levels(col);
      ASSERT_EQ(lit.size(), 1u) << "column " << col;
      EXPECT_EQ(*lit.begin() / 2, 10) << "not on the middle row, column " << col;
    }
  }
}

TEST(ChartDraw, NoValuesSaysSoAndDrawsNoAxis) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<ChartPoint>> cases = {
      {},                                           // nothing received
      {{kT0, nan}, {kT0 + kSecond, inf}, {kT0 + 2 * kSecond, -inf}},  // nothing finite
  };
  for (const auto& points : cases) {
    SCOPED_TRACE(points.size());
    const Drawn d = draw(series_of(points));
    EXPECT_EQ(d.axis_col, 0);
    EXPECT_EQ(d.screen.row_text(1).substr(0, 36), "DOVE  channel 35 (23h)  Bat Volt (V)");
    for (int row = 2; row <= 24; ++row) {
      const std::string text = d.screen.row_text(row);
      if (row == 12) {
        EXPECT_EQ(text, std::string(35, ' ') + "no values" + std::string(36, ' '));
      } else {
        EXPECT_EQ(text, std::string(80, ' ')) << "row " << row;
      }
    }
  }
}

TEST(ChartDraw, NonFiniteValuesAmongOthersAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ChartPoint> points{{kT0, 1}, {kT0 + kSecond, nan}, {kT0 + 2 * kSecond, 3},
                                       {kT0 + 3 * kSecond, std::numeric_limits<double>::infinity()}};
  const Drawn d = draw(series_of(points));
  EXPECT_EQ(d.label(kPlotTop), "3.00 V");
  EXPECT_EQ(d.label(kPlotBottom), "1.00 V");
  EXPECT_EQ(d.lit_count(), 2);
  // The newest finite point ends the range.
  EXPECT_EQ(d.levels(d.plot_width() - 1), std::set<int>{kLevels - 1});
}

TEST(ChartDraw, PointsOutsideTheWindowAreLeftOut) {
  const int64_t newest = kT0 + 10 * kHour;
  const std::vector<ChartPoint> points{
      {newest - 7 * kHour, 1000},               // well before the 6 hours
      {newest - 6 * kHour - 1, -1000},          // a millisecond before
      {newest - 6 * kHour, 2},                  // on the window's start: in
      {newest - kHour, 8},
      {newest, 5},
  };
  const Drawn d = draw(series_of(points), ChartWindow::six_hours);
  ASSERT_GT(d.axis_col, 0);
  EXPECT_EQ(d.label(kPlotTop), "8.00 V");
  EXPECT_EQ(d.label(kPlotBottom), "2.00 V");
  EXPECT_EQ(d.lit_count(), 3);
  EXPECT_EQ(d.levels(0), std::set<int>{0});
  EXPECT_EQ(d.screen.text_at(24, d.plot_left(), 16), "2026-12-21 14:56");
  EXPECT_EQ(d.screen.text_at(24, 61, 20), "2026-12-21 20:56 UTC");
  EXPECT_NE(d.screen.row_text(24).find("span 6h 00m"), std::string::npos);
  EXPECT_NE(d.screen.row_text(1).find("window: 6 hours"), std::string::npos);
}

TEST(ChartDraw, TimeRowGivesStartEndAndSpan) {
  struct Case {
    int64_t span_ms;
    const char* end;
    const char* span;
  };
  const Case cases[] = {
      {45 * kMinute + 10 * kSecond, "2026-12-21 11:41 UTC", "span 45m 10s"},  // under an hour
      {6 * kHour + 59 * kSecond, "2026-12-21 16:56 UTC", "span 6h 00m"},     // seconds dropped
      {7 * 24 * kHour + 5 * kHour, "2026-12-28 15:56 UTC", "span 7d 05h"},   // over a day
      {366LL * 24 * kHour, "2027-12-22 10:56 UTC", "span 366d 00h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const std::vector<ChartPoint> points{{kT0, 1}, {kT0 + c.span_ms, 2}};
    const Drawn d = draw(series_of(points));
    const std::string row = d.screen.row_text(24);
    EXPECT_EQ(row.substr(static_cast<std::size_t>(d.plot_left() - 1), 16), "2026-12-21 10:56");
    EXPECT_EQ(row.substr(60), c.end);
    EXPECT_NE(row.find(c.span), std::string::npos) << row;
  }
}

// Row 1 with `left` from column 1 and `right` ending in column 80.
std::string title_row(const std::string& left, const std::string& right) {
  return left + std::string(80 - left.size() - right.size(), ' ') + right;
}

TEST(ChartDraw, TitleNamesSatelliteChannelUnitsAndWindow) {
  struct Case {
    const char* satellite;
    int channel;
    std::string name;
    const char* units;
    ChartWindow window;
    std::string row1;
  };
  const Case cases[] = {
      {"DOVE", 35, "Bat Volt", "V", ChartWindow::last_pass,
       title_row("DOVE  channel 35 (23h)  Bat Volt (V)", "window: last pass")},
      {"", 0, "Temp", "", ChartWindow::week,  // no satellite current, no units
       title_row("channel 0 (00h)  Temp", "window: week")},
      {"LUSAT", 79, "Box Temp       ", "C", ChartWindow::day,  // the name's padding is dropped
       title_row("LUSAT  channel 79 (4Fh)  Box Temp (C)", "window: day")},
      {"WEBER", 300, "A\r\nB", "mA", ChartWindow::all,  // line ends in a name do not move the text
       title_row("WEBER  channel 300  A  B (mA)", "window: all")},
      {"PACSAT", 1, std::string(70, 'x'), "V", ChartWindow::six_hours,  // a long title gives way
       "PACSAT  channel 1 (01h)  " + std::string(38, 'x') + "  window: 6 hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row1);
    const std::vector<ChartPoint> points{{kT0, 1}};
    const ChartSeries s{c.satellite, c.channel, c.name, c.units, points};
    TextScreen screen;
    draw_chart(screen, s, c.window);
    EXPECT_EQ(screen.row_text(1), c.row1);
  }
}

TEST(ChartDraw, ExtremeTimesAndValuesStayOnTheChart) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::vector<ChartPoint> points{{std::numeric_limits<int64_t>::min(), -kMax},
                                       {std::numeric_limits<int64_t>::max(), kMax}};
  // Long units make the widest labels and so the narrowest time row.
  const Drawn d = draw(series_of(points, "0123456789"));
  ASSERT_GT(d.axis_col, 0);
  EXPECT_EQ(d.label(kPlotTop), "1.798e+308 0123456789");
  EXPECT_EQ(d.levels(0), std::set<int>{0});
  EXPECT_EQ(d.levels(d.plot_width() - 1), std::set<int>{kLevels - 1});
  // Times outside years 1-9999 have no calendar date.
  EXPECT_EQ(d.screen.text_at(24, d.plot_left(), 16), "----------------");
  EXPECT_EQ(d.screen.text_at(24, 61, 20), "---------------- UTC");
  EXPECT_NE(d.screen.row_text(24).find(" 213503982334d 14h "), std::string::npos) << d.screen.row_text(24);
}

TEST(ChartDraw, RedrawsRows1To24AndLeavesRow25) {
  TextScreen screen;
  for (int row = 1; row <= 24; ++row) {
    screen.gotoxy(row, 1);
    screen.write(std::string(80, 'x'));
  }
  screen.gotoxy(25, 1);
  screen.write("menu line");
  const std::vector<ChartPoint> full = ramp(0, 1, 200);
  draw_chart(screen, series_of(full), ChartWindow::all);
  draw_chart(screen, series_of({}), ChartWindow::all);
  // Nothing of the text before or of the first chart is left.
  TextScreen fresh;
  draw_chart(fresh, series_of({}), ChartWindow::all);
  for (int row = 1; row <= 24; ++row) EXPECT_EQ(screen.row_text(row), fresh.row_text(row)) << "row " << row;
  EXPECT_EQ(screen.text_at(25, 1, 9), "menu line");
  EXPECT_EQ(screen.window_top(), 1);
  EXPECT_EQ(screen.window_bottom(), 25);
}

// CP437 to Unicode through glibc's own table, to check ours against (80h-FFh; below 80h glibc
// gives control characters where the console shows glyphs).
std::string iconv_convert(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  std::size_t src_left = in.size(), dst_left = out.size();
  const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return "<iconv failed>";
  out.resize(out.size() - dst_left);
  return out;
}

TEST(Cp437ToUtf8, HighHalfMatchesTheSystemCodePage) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(cp437_to_utf8(byte), iconv_convert("IBM437", "UTF-8", byte)) << "byte " << b;
  }
}

TEST(Cp437ToUtf8, LowBytesAreTheConsoleGlyphs) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0x00, " "},          // NUL shows as a blank
      {0x01, "\u263A"},     // smiling face
      {0x0A, "\u25D9"},     // a line feed byte in a cell is a glyph, not a line end
      {0x1F, "\u25BC"},
      {0x41, "A"},
      {0x7F, "\u2302"},     // house
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp437_to_utf8(std::string(1, static_cast<char>(c.byte))), c.utf8) << int{c.byte};
  }
}

TEST(ChartText, IsTheScreenDrawingInUtf8) {
  std::vector<ChartPoint> points = ramp(-40, 85, 400);
  points.push_back({kT0 + 400 * kSecond, 85});
  const ChartSeries s{"LUSAT", 7, "Box Temp", "\xF8" "C", points};  // F8h: the degree sign
  TextScreen screen;
  draw_chart(screen, s, ChartWindow::last_pass);
  const std::array<std::string, 24> lines = chart_text(s, ChartWindow::last_pass);
  for (int row = 1; row <= 24; ++row) {
    std::string cells = screen.row_text(row);
    cells.erase(cells.find_last_not_of(' ') + 1);
    EXPECT_EQ(iconv_convert("UTF-8", "IBM437", lines[static_cast<std::size_t>(row - 1)]), cells) << "row " << row;
  }
  EXPECT_EQ(lines[0], "LUSAT  channel 7 (07h)  Box Temp (\u00B0C)" + std::string(26, ' ') + "window: last pass");
  EXPECT_EQ(lines[1].substr(0, 11), " 85 \u00B0C \u2524");
  EXPECT_EQ(lines[22].substr(0, 13), "       \u2514\u2500");
}

}  // namespace
}  // namespace satcon
