// Chart windows: their names and order, and the time range each covers for a series.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chart/chart.h"

namespace satcon {
namespace {

constexpr int64_t kMinute = 60 * 1000, kHour = 60 * kMinute, kDay = 24 * kHour;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ChartWindow, NamesInOrderAndWrapping) {
  const ChartWindow order[] = {ChartWindow::last_pass, ChartWindow::six_hours, ChartWindow::day, ChartWindow::week,
                               ChartWindow::all};
  const char* names[] = {"last pass", "6 hours", "day", "week", "all"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(window_name(order[i]), names[i]);
    EXPECT_EQ(next_window(order[i]), order[(i + 1) % 5]) << names[i];
  }
}

TEST(WindowRange, CoversTheWindowEndingAtTheNewestPoint) {
  struct Case {
    const char* what;
    std::vector<ChartPoint> points;
    ChartWindow window;
    std::optional<TimeRange> want;
  };
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"empty", {}, ChartWindow::all, std::nullopt},
      {"no finite value", {{0, kNan}, {5, std::numeric_limits<double>::infinity()}}, ChartWindow::last_pass,
       std::nullopt},
      {"all: first to last", {{5, 1}, {1000, 2}}, ChartWindow::all, TimeRange{5, 1000}},
      {"last pass: a gap of 20 minutes is still the same pass",
       {{0, 1}, {5 * kMinute, 1}, {40 * kMinute, 1}, {50 * kMinute, 1}, {70 * kMinute, 1}}, ChartWindow::last_pass,
       TimeRange{40 * kMinute, 70 * kMinute}},
      {"last pass: a millisecond more starts a new pass", {{0, 1}, {20 * kMinute + 1, 1}}, ChartWindow::last_pass,
       TimeRange{20 * kMinute + 1, 20 * kMinute + 1}},
      {"last pass: a missing value does not bridge a gap", {{0, 1}, {15 * kMinute, kNan}, {30 * kMinute, 1}},
       ChartWindow::last_pass, TimeRange{30 * kMinute, 30 * kMinute}},
      {"last pass: trailing missing values do not end it", {{0, 1}, {kMinute, 1}, {2 * kMinute, kNan}},
       ChartWindow::last_pass, TimeRange{0, kMinute}},
      {"last pass: points at one time", {{7, 1}, {7, 2}}, ChartWindow::last_pass, TimeRange{7, 7}},
      {"6 hours back from the newest", {{0, 1}, {kHour, 1}, {10 * kHour, 1}}, ChartWindow::six_hours,
       TimeRange{4 * kHour, 10 * kHour}},
      {"a day", {{0, 1}, {3 * kDay, 1}}, ChartWindow::day, TimeRange{2 * kDay, 3 * kDay}},
      {"a week, longer than the series", {{kDay, 1}, {2 * kDay, 1}}, ChartWindow::week,
       TimeRange{2 * kDay - 7 * kDay, 2 * kDay}},
      {"a week before the earliest time stops there", {{kMin64 + 5, 1}}, ChartWindow::week,
       TimeRange{kMin64, kMin64 + 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_range(c.points, c.window), c.want) << c.what;
  }
}

TEST(WindowRange, TheLastPassIsThePredictedOneWhenItIsKnown) {
  // Passes at 10-25 and 110-125 minutes; heard with a fade of 8 minutes and a gap of 21 inside
  // the second (the gap rule alone would start the window at 123 minutes).
  const std::vector<TimeRange> passes = {{10 * kMinute, 25 * kMinute}, {110 * kMinute, 125 * kMinute}};
  const struct {
    const char* what;
    std::vector<ChartPoint> points;
    std::optional<TimeRange> want;
  } cases[] = {
      {"heard in the second pass, with a gap inside it",
       {{12 * kMinute, 1}, {100 * kMinute, 1}, {102 * kMinute, 1}, {123 * kMinute, 1}},
       TimeRange{110 * kMinute, 123 * kMinute}},
      {"heard a little after its LOS", {{112 * kMinute, 1}, {130 * kMinute, 1}}, TimeRange{110 * kMinute, 130 * kMinute}},
      {"heard long after the last pass: the gaps decide", {{112 * kMinute, 1}, {200 * kMinute, 1}, {201 * kMinute, 1}},
       TimeRange{200 * kMinute, 201 * kMinute}},
      {"heard before any pass: the gaps decide", {{2 * kMinute, 1}, {5 * kMinute, 1}}, TimeRange{2 * kMinute, 5 * kMinute}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_range(c.points, ChartWindow::last_pass, passes), c.want) << c.what;
    // The other windows do not look at passes.
    EXPECT_EQ(window_range(c.points, ChartWindow::day, passes), window_range(c.points, ChartWindow::day)) << c.what;
  }
}

}  // namespace
}  // namespace satcon
