// The chart view's keys (what each does to the channel and window, and what the console is
// told) and the channel a typed answer names.
#include <bitset>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chart/chart.h"
#include "screen/screen.h"

namespace satcon {
namespace {

std::bitset<kChannelCount> channels(std::initializer_list<int> list) {
  std::bitset<kChannelCount> b;
  for (const int c : list) b.set(static_cast<std::size_t>(c));
  return b;
}

TEST(ChartView, KeysStepChannelsChangeWindowsOrLeave) {
  using A = ChartAction;
  struct Case {
    const char* what;
    std::vector<int> keys;
    std::vector<A> actions;
    int channel;  // afterwards, from 5 with 5, 9 and 30 available
    ChartWindow window;
  };
  const Case cases[] = {
      {"n: next available", {'n'}, {A::channel_changed}, 9, ChartWindow::last_pass},
      {"N and + too", {'N', '+'}, {A::channel_changed, A::channel_changed}, 30, ChartWindow::last_pass},
      {"next wraps to the first", {'n', 'n', 'n'}, {A::channel_changed, A::channel_changed, A::channel_changed}, 5,
       ChartWindow::last_pass},
      {"p wraps back to the last", {'p'}, {A::channel_changed}, 30, ChartWindow::last_pass},
      {"P and -", {'P', '-'}, {A::channel_changed, A::channel_changed}, 9, ChartWindow::last_pass},
      {"Right arrow", {0, scan::kRight}, {A::none, A::channel_changed}, 9, ChartWindow::last_pass},
      {"Left arrow", {0, scan::kLeft}, {A::none, A::channel_changed}, 30, ChartWindow::last_pass},
      {"w: next window", {'w'}, {A::window_changed}, 5, ChartWindow::six_hours},
      {"W and Tab", {'W', '\t'}, {A::window_changed, A::window_changed}, 5, ChartWindow::day},
      {"windows wrap", {'w', 'w', 'w', 'w', 'w'}, {A::window_changed, A::window_changed, A::window_changed,
                                                  A::window_changed, A::window_changed},
       5, ChartWindow::last_pass},
      {"any other key leaves", {'q'}, {A::leave}, 5, ChartWindow::last_pass},
      {"Enter leaves", {'\r'}, {A::leave}, 5, ChartWindow::last_pass},
      {"Esc leaves", {27}, {A::leave}, 5, ChartWindow::last_pass},
      {"M (4Dh) is not Right", {'M'}, {A::leave}, 5, ChartWindow::last_pass},
      {"a scan code of 4Eh is not N", {0, 'N'}, {A::none, A::leave}, 5, ChartWindow::last_pass},
      {"Up leaves with both codes", {0, scan::kUp}, {A::none, A::leave}, 5, ChartWindow::last_pass},
      {"after a two-code key the next key is a key again", {0, scan::kRight, 'n'},
       {A::none, A::channel_changed, A::channel_changed}, 30, ChartWindow::last_pass},
      {"ending the program leaves", {-1}, {A::leave}, 5, ChartWindow::last_pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChartView view(5, channels({5, 9, 30}));
    std::vector<A> actions;
    for (const int k : c.keys) actions.push_back(view.handle_key(k));
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(view.channel(), c.channel);
    EXPECT_EQ(view.window(), c.window);
  }
}

TEST(ChartView, StepsOnlyToAvailableChannels) {
  struct Case {
    const char* what;
    int start;
    std::bitset<kChannelCount> available;
    int key;
    ChartAction action;
    int channel;
  };
  const Case cases[] = {
      {"only the shown channel", 5, channels({5}), 'n', ChartAction::none, 5},
      {"none at all", 5, channels({}), 'p', ChartAction::none, 5},
      {"shown channel not in the set", 12, channels({3, 40}), 'n', ChartAction::channel_changed, 40},
      {"last to first", 79, channels({0, 79}), 'n', ChartAction::channel_changed, 0},
      {"first to last", 0, channels({0, 79}), 'p', ChartAction::channel_changed, 79},
  };
  for (const Case& c : cases) {
    ChartView view(c.start, c.available);
    EXPECT_EQ(view.handle_key(c.key), c.action) << c.what;
    EXPECT_EQ(view.channel(), c.channel) << c.what;
  }
}

TEST(ChartView, NewAvailableChannelsKeepTheShownOneAndTheWindow) {
  ChartView view(5, channels({5, 9}), ChartWindow::week);
  view.set_available(channels({2, 5}));
  EXPECT_EQ(view.channel(), 5);
  EXPECT_EQ(view.handle_key('n'), ChartAction::channel_changed);
  EXPECT_EQ(view.channel(), 2);
  EXPECT_EQ(view.window(), ChartWindow::week);
}

TEST(ChartChannelAnswer, NumbersHexadecimalOrTheStartOfAName) {
  // Channels 3 "Bat Current" and 10 "Battery V" have names; 35 has none.
  auto name_of = [](int ch) -> std::string_view { return ch == 3 ? "Bat Current" : ch == 10 ? "Battery V" : ""; };
  struct Case {
    const char* answer;
    std::optional<int> channel;
  };
  const Case cases[] = {
      {"35", 35},          {"23h", 35},       {"23H", 35},        {"0x23", 35},     {"0X4f", 79},
      {" 10 ", 10},        {"79", 79},        {"80", std::nullopt}, {"50h", std::nullopt},
      {"0x50", std::nullopt}, {"bat", 3},     {"BATT", 10},       {"battery v", 10}, {"Battery Volts", std::nullopt},
      {"", std::nullopt},  {"   ", std::nullopt}, {"x", std::nullopt}, {"h", std::nullopt}, {"00035", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chart_channel_answer(c.answer, name_of), c.channel) << '"' << c.answer << '"';
}

}  // namespace
}  // namespace satcon
