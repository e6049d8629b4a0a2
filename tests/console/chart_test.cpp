// The trend chart (G) driven in-process: the typed channel, the chart drawn from this run's
// values and following the frames that come, its keys and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "chart/chart.h"
#include "console/trend_chart.h"
#include "fakes.h"

namespace satcon::test {
namespace {

// Channels 0-5 (a line each; the file ends there, so 6-79 are not loaded): two names share a
// start, and one starts with a number.
std::string short_calibration() {
  return cal_line(0, "Temp", -40, 0.5, 0, "C") + cal_line(1, "Bus Volts", 0, 0.1, 0, "V") +
         cal_line(2, "+10V Bus", 0, 0.1, 0, "V") + cal_line(3, "Array X", 0, 0.01, 0, "A") +
         cal_line(4, "Array Y", 0, 0.01, 0, "A") + cal_line(5, "Bat Current", 0, 0.01, 0, "A");
}

TEST(ChartChannel, WhatATypedAnswerNames) {
  auto table = std::make_unique<ChannelTable>();
  parse_calibration(short_calibration(), *table);
  const struct {
    const char* answer;
    std::optional<int> channel;
  } cases[] = {
      {"35", 35},           // decimal, as telemetry frames number it
      {" 2 ", 2},           // blanks around it do not count
      {"40", 40},           // a number need not be loaded: its chart just has no values
      {"79", 79},           // the last channel
      {"23h", 0x23},        // hexadecimal as the chart's title writes it
      {"23H", 0x23},
      {"0x23", 0x23},       // and as C writes it
      {"0X4f", 0x4F},
      {"10", 10},           // a number, though a name starts with it
      {"+10", 2},           // not a number: the start of a name
      {"temp", 0},          // the start of a name, in any case
      {"BUS V", 1},
      {"bAt CuRrEnT", 5},   // the whole name
      {"array", 3},         // two names start so: the first in channel order
      {"Array Y", 4},
      {"Bat Current 2", std::nullopt},  // longer than the name
      {"volts", std::nullopt},          // inside a name, not its start
      {"xyz", std::nullopt},            // no such name
      {"80", std::nullopt},             // past the last channel
      {"50h", std::nullopt},
      {"0x50", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.answer + "\"");
    EXPECT_EQ(chart_channel(k.answer, *table), k.channel);
  }
}

constexpr std::string_view kPrompt = "Chart of DOVE channel (number, or the start of its name): ";
constexpr std::string_view kKeysLine = "N/P next/previous channel, W window, other key returns";

bool is_block(uint8_t ch) { return ch == 0xDC || ch == 0xDF || ch == 0xDB; }

// The half-block cells of the plot area (rows 2-22) as (row, column, glyph).
struct Plotted {
  int row, col;
  uint8_t glyph;
  bool operator==(const Plotted&) const = default;
};
std::vector<Plotted> plotted(const TextScreen& s) {
  std::vector<Plotted> out;
  for (int row = 2; row <= 22; ++row)
    for (int col = 1; col <= 80; ++col)
      if (is_block(s.cell(row, col).ch)) out.push_back({row, col, s.cell(row, col).ch});
  return out;
}

// Rows 1-24 as the chart module draws this series in the last-pass window.
std::vector<std::string> chart_rows(int channel, std::string_view name, std::string_view units,
                                    const std::vector<ChartPoint>& points) {
  TextScreen s;
  draw_chart(s, {"DOVE", channel, name, units, points}, ChartWindow::last_pass);
  std::vector<std::string> rows;
  for (int row = 1; row <= 24; ++row) rows.push_back(s.row_text(row));
  return rows;
}
std::vector<std::string> rows_of(const TextScreen& s) {
  std::vector<std::string> rows;
  for (int row = 1; row <= 24; ++row) rows.push_back(s.row_text(row));
  return rows;
}

std::string title_row(std::string_view left) {
  std::string row(80, ' ');
  row.replace(0, left.size(), left);
  const std::string_view right = "window: last pass";
  row.replace(80 - right.size(), right.size(), right);
  return row;
}

TEST(TrendChart, DrawsTheChannelFollowsNewFramesAndStepsThroughLoadedChannels) {
  ConsoleRig r;
  r.cal.files[kDove] = short_calibration();
  std::vector<Plotted> first;
  // Temp raw 100 is 10.0 C, raw 120 is 20.0 C; Bus Volts raw 120 is 12.0 V, raw 125 12.5 V.
  r.io.bytes(kiss(tlm("DOVE", {0, 100, 1, 120})))
      .then([&] { r.clock.advance(60); })
      .key('G')
      .then([&] { EXPECT_EQ(r.screen.text_at(1, 1, static_cast<int>(kPrompt.size())), kPrompt); })
      .line("te")
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1), title_row("DOVE  channel 0 (00h)  Temp (C)"));
        EXPECT_EQ(r.screen.text_at(25, 1, static_cast<int>(kKeysLine.size())), kKeysLine);
        EXPECT_EQ(rows_of(r.screen), chart_rows(0, "Temp", "C", {{0, 10.0}}));
        first = plotted(r.screen);
        EXPECT_EQ(first.size(), 1u) << "one point, one cell";
      })
      .bytes(kiss(tlm("DOVE", {0, 120, 1, 125})))
      .then([&] {
        // Followed without a key: the new point drawn with the old one, on a new scale.
        EXPECT_EQ(rows_of(r.screen), chart_rows(0, "Temp", "C", {{0, 10.0}, {60000, 20.0}}));
        const std::vector<Plotted> now = plotted(r.screen);
        EXPECT_NE(now, first);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.front().row, 2) << "the higher value at the top";
        EXPECT_EQ(now.back().row, 22) << "the lower one at the bottom";
        EXPECT_EQ(r.screen.text_at(25, 1, static_cast<int>(kKeysLine.size())), kKeysLine);
      })
      .key('N')
      .then([&] {
        EXPECT_EQ(r.screen.row_text(1), title_row("DOVE  channel 1 (01h)  Bus Volts (V)"));
        EXPECT_EQ(rows_of(r.screen), chart_rows(1, "Bus Volts", "V", {{0, 12.0}, {60000, 12.5}}));
      })
      .keys("PP")
      .then([&] {
        // Back past channel 0 to the last loaded one, not to 79.
        EXPECT_EQ(r.screen.row_text(1), title_row("DOVE  channel 5 (05h)  Bat Current (A)"));
        EXPECT_TRUE(r.screen.row_text(12).find("no values") != std::string::npos) << r.screen.row_text(12);
      })
      .key('x')
      .then([&] {
        for (int row = 1; row <= 24; ++row) EXPECT_EQ(r.screen.row_text(row), std::string(80, ' ')) << row;
        EXPECT_EQ(r.screen.text_at(25, 1, 4), "DOVE");
        EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
      })
      // The monitor shows frames again.
      .bytes(kiss(ui("N1XYZ", 0, "CQ", "back")))
      .then([&] { EXPECT_EQ(r.screen.text_at(23, 1, 4), "back"); });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(TrendChart, AKeyWithoutACharacterLeavesWithBothCodes) {
  ConsoleRig r;
  r.cal.files[kDove] = short_calibration();
  // PgDn's second code is 51h, a Q: were it left behind, the command loop would quit.
  r.io.bytes(kiss(tlm("DOVE", {0, 100}))).key('G').line("0").key(0).key(scan::kPgDn).pause().then([&] {
    EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
  });
  EXPECT_EQ(r.run().reason, ExitReason::signal);
  EXPECT_EQ(r.io.keys_left(), 0u);
}

TEST(TrendChart, RefusesWithoutASatelliteOrAChannel) {
  const struct {
    const char* name;
    bool heard;
    const char* typed;
    int row;
    const char* says;
  } cases[] = {
      {"nothing heard yet", false, nullptr, 1, "No satellite heard yet. Strike a key"},
      {"no such channel", true, "xyz", 2, "No such channel. Strike a key"},
      {"out of range", true, "80", 2, "No such channel. Strike a key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConsoleRig r;
    r.cal.files[kDove] = short_calibration();
    if (k.heard) r.io.bytes(kiss(tlm("DOVE", {0, 100})));
    r.io.key('G');
    if (k.typed != nullptr) r.io.line(k.typed);
    r.io.then([&] { EXPECT_EQ(r.screen.text_at(k.row, 1, static_cast<int>(std::strlen(k.says))), k.says); })
        .key('Q')  // answers the message; not a command
        .then([&] {
          EXPECT_EQ(r.screen.text_at(25, 10, 3), "D =");
          EXPECT_EQ(r.screen.text_at(25, 1, 4), k.heard ? "DOVE" : "    ");
        });
    EXPECT_EQ(r.run().reason, ExitReason::signal);
    EXPECT_EQ(r.io.keys_left(), 0u);
  }
}

}  // namespace
}  // namespace satcon::test
