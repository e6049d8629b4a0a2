#include "screen/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace satcon {
namespace {

// Row r holds the letter 'A' + r - 1 everywhere; only (25, 80) stays blank, because writing
// the screen's last cell scrolls it at once.
TextScreen patterned() {
  TextScreen s;
  for (int r = 1; r <= kScreenRows; ++r) {
    s.gotoxy(r, 1);
    s.write(std::string(r == kScreenRows ? kScreenCols - 1 : kScreenCols, static_cast<char>('A' + r - 1)));
  }
  s.gotoxy(1, 1);
  return s;
}

void expect_cursor_at_text_position(const TextScreen& s) {
  EXPECT_EQ(s.cursor_row(), s.row());
  EXPECT_EQ(s.cursor_col(), s.col());
}

struct Rect {
  int top, left, bottom, right;
};

TEST(TextScreenWindow, SwapsReversedPairsAndLimitsToTheScreen) {
  struct Case {
    Rect in, want;
  };
  const Case cases[] = {
      {{1, 1, 24, 80}, {1, 1, 24, 80}},      // frame monitor
      {{25, 1, 25, 80}, {25, 1, 25, 80}},    // menu line
      {{24, 80, 1, 1}, {1, 1, 24, 80}},      // both pairs reversed
      {{5, 70, 3, 10}, {3, 10, 5, 70}},      // rows reversed, columns reversed
      {{0, -3, 30, 200}, {1, 1, 25, 80}},    // beyond the screen on every side
      {{40, 90, 30, 85}, {25, 80, 25, 80}},  // entirely below and right of the screen
  };
  for (const auto& c : cases) {
    TextScreen s;
    s.gotoxy(7, 7);
    s.window(c.in.top, c.in.left, c.in.bottom, c.in.right);
    SCOPED_TRACE(testing::Message() << c.in.top << "," << c.in.left << "," << c.in.bottom << "," << c.in.right);
    EXPECT_EQ(s.window_top(), c.want.top);
    EXPECT_EQ(s.window_left(), c.want.left);
    EXPECT_EQ(s.window_bottom(), c.want.bottom);
    EXPECT_EQ(s.window_right(), c.want.right);
    EXPECT_EQ(s.row(), c.want.top);
    EXPECT_EQ(s.col(), c.want.left);
    expect_cursor_at_text_position(s);
  }
}

TEST(TextScreenClear, BlanksEveryCellWhateverTheWindow) {
  TextScreen s = patterned();
  s.window(25, 1, 25, 80);
  s.set_color(19);  // 3, blinking
  s.gotoxy(1, 40);
  s.clear();
  for (int r = 1; r <= kScreenRows; ++r)
    for (int c = 1; c <= kScreenCols; ++c) ASSERT_EQ(s.cell(r, c), (Cell{' ', 3, true})) << r << "," << c;
  EXPECT_EQ(s.row(), 25);
  EXPECT_EQ(s.col(), 1);
  expect_cursor_at_text_position(s);
  EXPECT_EQ(s.window_top(), 25);  // the window stays
}

TEST(TextScreenGotoxy, IsRelativeToTheWindowAndClamped) {
  struct Case {
    Rect win;
    int row, col;
    int want_row, want_col;  // screen coordinates
  };
  const Case cases[] = {
      {{1, 1, 25, 80}, 10, 20, 10, 20},
      {{25, 1, 25, 80}, 25, 1, 25, 1},    // the menu line's satellite name
      {{25, 1, 25, 80}, 1, 75, 25, 75},   // the menu line's capture marker
      {{1, 1, 24, 80}, 24, 1, 24, 1},     // the frame monitor's last row
      {{1, 1, 24, 80}, 25, 81, 24, 80},   // beyond the window: its last row and column
      {{5, 10, 8, 20}, 0, -7, 5, 10},     // below 1: 1
      {{5, 10, 8, 20}, 2, 3, 6, 12},
      {{5, 10, 8, 20}, 99, 11, 8, 20},
  };
  for (const auto& c : cases) {
    TextScreen s;
    s.window(c.win.top, c.win.left, c.win.bottom, c.win.right);
    s.gotoxy(c.row, c.col);
    SCOPED_TRACE(testing::Message() << "window top " << c.win.top << ", gotoxy " << c.row << "," << c.col);
    EXPECT_EQ(s.row(), c.want_row);
    EXPECT_EQ(s.col(), c.want_col);
    expect_cursor_at_text_position(s);
  }
}

TEST(TextScreenWrite, LineEndsWrapAndScrollStayInsideTheWindow) {
  struct Span {
    int row, col;
    std::string text;
  };
  struct Case {
    const char* name;
    Rect win;
    int row, col;  // start, relative to the window
    std::string text;
    std::vector<Span> want;
    int end_row, end_col;  // screen coordinates
  };
  const Case cases[] = {
      {"line feed and carriage return", {1, 1, 25, 80}, 1, 1, "ab\ncd\rX", {{1, 1, "abA"}, {2, 1, "XdB"}}, 2, 2},
      {"line feed goes to column 1", {1, 1, 25, 80}, 3, 40, "ab\ncd", {{3, 40, "abC"}, {4, 1, "cdD"}}, 4, 3},
      {"wrap after the window's last column",
       {5, 10, 7, 14}, 1, 1, "abcdefg", {{5, 9, "EabcdeE"}, {6, 9, "FfgFFFF"}}, 6, 12},
      {"scroll inside the window",
       {2, 3, 4, 6}, 1, 1, "1111222233334",
       {{1, 1, "AAAAAAA"}, {2, 1, "BB2222B"}, {3, 1, "CC3333C"}, {4, 1, "DD4   D"}, {5, 1, "EEEEEEE"}}, 4, 4},
      {"line feed on the last row leaves it blank",
       {1, 1, 24, 80}, 24, 1, "frame\n",
       {{23, 1, "frameXX"}, {24, 1, std::string(80, ' ')}, {25, 1, "YYYY"}}, 24, 1},
      {"a full last row scrolls at once",
       {25, 1, 25, 80}, 1, 78, "abc", {{24, 1, "XXX"}, {25, 1, std::string(80, ' ')}}, 25, 1},
      {"carriage return on the last row does not scroll", {20, 1, 24, 80}, 5, 5, "ab\r", {{24, 1, "XXXXabX"}}, 24, 1},
      {"several scrolls in one write",
       {1, 1, 3, 80}, 3, 1, "x\ny\nz", {{1, 1, "xCC"}, {2, 1, "y  "}, {3, 1, "z  "}, {4, 1, "DDD"}}, 3, 2},
      {"control bytes and tabs are shown, not obeyed",
       {1, 1, 25, 80}, 1, 1, std::string("\t\x01\x1b\x08\x00\x7f\xdb", 7), {{1, 1, std::string("\t\x01\x1b\x08\x00\x7f\xdb" "A", 8)}}, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextScreen before = patterned();
    TextScreen s = before;
    s.window(c.win.top, c.win.left, c.win.bottom, c.win.right);
    s.gotoxy(c.row, c.col);
    s.write(c.text);
    for (const auto& w : c.want)
      EXPECT_EQ(s.text_at(w.row, w.col, static_cast<int>(w.text.size())), w.text) << "row " << w.row;
    EXPECT_EQ(s.row(), c.end_row);
    EXPECT_EQ(s.col(), c.end_col);
    expect_cursor_at_text_position(s);
    for (int r = 1; r <= kScreenRows; ++r)
      for (int col = 1; col <= kScreenCols; ++col) {
        const bool inside = r >= c.win.top && r <= c.win.bottom && col >= c.win.left && col <= c.win.right;
        if (!inside) {
          ASSERT_EQ(s.cell(r, col), before.cell(r, col)) << "outside the window at " << r << "," << col;
        }
      }
  }
}

TEST(TextScreenPutText, SetsCellsUpToTheRowsEndWithoutMovingOrScrolling) {
  struct Case {
    const char* name;
    int row, col;
    std::string text;
    int at_col;  // where the text lands on its row
    std::string want;
  };
  const Case cases[] = {
      {"the screen's last cell, which write() would scroll away", 25, 79, "U1", 79, "U1"},
      {"cut at the row's end", 3, 78, "abcdef", 78, "abc"},
      {"coordinates clamped to the screen", 30, 90, "z", 80, "z"},
      {"line ends are bytes like any other", 2, 1, "a\nb", 1, "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextScreen before = patterned();
    TextScreen s = before;
    s.window(20, 10, 25, 80);
    s.gotoxy(2, 3);
    s.set_color(14);
    s.put_text(c.row, c.col, c.text);
    const int row = std::min(c.row, kScreenRows);
    EXPECT_EQ(s.text_at(row, c.at_col, static_cast<int>(c.want.size())), c.want);
    EXPECT_EQ(s.cell(row, c.at_col).color, 14);
    EXPECT_EQ(s.row(), 21);
    EXPECT_EQ(s.col(), 12);
    expect_cursor_at_text_position(s);
    for (int r = 1; r <= kScreenRows; ++r)
      for (int col = 1; col <= kScreenCols; ++col) {
        const bool set = r == row && col >= c.at_col && col < c.at_col + static_cast<int>(c.want.size());
        if (!set) {
          ASSERT_EQ(s.cell(r, col), before.cell(r, col)) << r << "," << col;
        }
      }
  }
}

TEST(TextScreenColor, PlainBlinkingAndOutOfRange) {
  struct Case {
    int in;
    uint8_t color;
    bool blink;
  };
  const Case cases[] = {
      {0, 0, false},  {7, 7, false},  {14, 14, false}, {15, 15, false}, {16, 0, true},
      {20, 4, true},  {31, 15, true}, {32, 15, false}, {40, 15, false}, {-1, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    TextScreen s;
    s.set_color(c.in);
    EXPECT_EQ(s.color(), c.color);
    EXPECT_EQ(s.blink(), c.blink);
    s.write("x");
    EXPECT_EQ(s.cell(1, 1), (Cell{'x', c.color, c.blink}));
    EXPECT_EQ(s.cell(1, 2), Cell{});  // untouched cells keep the start colour 7
  }
}

TEST(TextScreenColor, ScrolledInRowTakesTheCurrentColour) {
  TextScreen s;
  s.window(10, 1, 12, 80);
  s.set_color(14);
  s.gotoxy(3, 1);
  s.write("DUMP\n");
  EXPECT_EQ(s.cell(11, 1), (Cell{'D', 14, false}));
  for (int c = 1; c <= kScreenCols; ++c) ASSERT_EQ(s.cell(12, c), (Cell{' ', 14, false}));
  EXPECT_EQ(s.cell(13, 1), Cell{});
}

TEST(TextScreenFormat, WritefFormatsAndBoundsLongTexts) {
  TextScreen s;
  s.writef("%-6s|%3d|%02X", "ab", 7, 0xc3);
  EXPECT_EQ(s.row_text(1).substr(0, 14), "ab    |  7|C3 ");

  // A text longer than the format buffer is cut to 511 characters: 6 rows and 31 columns.
  TextScreen t;
  t.writef("%s", std::string(1000, 'z').c_str());
  EXPECT_EQ(t.row(), 7);
  EXPECT_EQ(t.col(), 32);
  EXPECT_EQ(t.text_at(7, 30, 3), "zz ");

  // The same 511 characters through the stdout path, which wraps its cursor alike.
  TextScreen u;
  u.put_stdout(std::string(511, 'z'));
  EXPECT_EQ(u.cursor_row(), 7);
  EXPECT_EQ(u.cursor_col(), 32);
}

TEST(TextScreenAccess, CoordinatesAreClampedToTheScreen) {
  TextScreen s = patterned();
  ASSERT_NE(s.cell(1, 1), s.cell(25, 80));
  EXPECT_EQ(s.cell(0, -5), s.cell(1, 1));
  EXPECT_EQ(s.cell(99, 99), s.cell(25, 80));
  EXPECT_EQ(s.row_text(3), std::string(80, 'C'));
  EXPECT_EQ(s.row_text(0), s.row_text(1));
  EXPECT_EQ(s.text_at(2, 78, 10), "BBB");
  EXPECT_EQ(s.text_at(2, 1, -4), "");
  EXPECT_EQ(s.text_at(30, 79, 5), "Y ");
}

TEST(TextScreenStdout, StartsAtTheCursorAndLeavesTheTextPosition) {
  TextScreen s = patterned();
  s.window(1, 1, 24, 40);
  s.gotoxy(3, 39);
  s.put_stdout("abcd");  // runs past the window's right edge
  EXPECT_EQ(s.text_at(3, 38, 6), "CabcdC");
  EXPECT_EQ(s.cursor_row(), 3);
  EXPECT_EQ(s.cursor_col(), 43);
  EXPECT_EQ(s.row(), 3);
  EXPECT_EQ(s.col(), 39);

  // The next write starts at the position set last, and brings the cursor back there.
  s.write("Z");
  EXPECT_EQ(s.text_at(3, 38, 6), "CZbcdC");
  expect_cursor_at_text_position(s);

  // A line end goes to column 1 of the next screen row; further output follows on from it.
  s.gotoxy(5, 10);
  s.put_stdout("x\ny");
  s.put_stdout("z\rQ");
  EXPECT_EQ(s.text_at(5, 9, 3), "ExE");
  EXPECT_EQ(s.text_at(6, 1, 3), "QzF");
  EXPECT_EQ(s.cursor_row(), 6);
  EXPECT_EQ(s.cursor_col(), 2);

  // Any screen operation puts the cursor back at the text position.
  s.set_color(7);
  expect_cursor_at_text_position(s);
}

TEST(TextScreenStdout, WrapsAtTheScreenEdgeAndKeepsCellColours) {
  TextScreen s;
  s.set_color(14);
  s.gotoxy(2, 77);
  s.write("MMMM");  // (2,77)-(2,80) in colour 14
  s.set_color(3);
  s.gotoxy(2, 78);
  s.put_stdout("abcd");
  EXPECT_EQ(s.text_at(2, 77, 4), "Mabc");
  EXPECT_EQ(s.cell(2, 78), (Cell{'a', 14, false}));
  EXPECT_EQ(s.cell(3, 1), (Cell{'d', 7, false}));  // not the current colour 3
  EXPECT_EQ(s.cursor_row(), 3);
  EXPECT_EQ(s.cursor_col(), 2);
}

TEST(TextScreenStdout, ScrollsTheWholeScreenAtOnce) {
  // A telemetry cell printed at (25, 53) ends in column 80 and scrolls the whole screen.
  TextScreen s = patterned();
  s.window(1, 1, 25, 80);
  s.gotoxy(25, 53);
  s.put_stdout("Battery voltage 12.3 V an   ");
  EXPECT_EQ(s.row_text(1), std::string(80, 'B'));
  EXPECT_EQ(s.text_at(24, 50, 31), "YYYBattery voltage 12.3 V an   ");
  EXPECT_EQ(s.row_text(25), std::string(80, ' '));
  EXPECT_EQ(s.cursor_row(), 25);
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_EQ(s.row(), 25);
  EXPECT_EQ(s.col(), 53);

  // Row 25 scrolls too when the window leaves it out; the new row keeps the cell colour found
  // there, not the current text colour.
  TextScreen t;
  t.set_color(3);
  t.clear();
  t.set_color(7);
  t.window(1, 1, 24, 80);
  t.gotoxy(24, 1);
  t.write("last");
  t.gotoxy(24, 1);
  t.put_stdout("\nrow25\n");
  EXPECT_EQ(t.text_at(23, 1, 4), "last");
  EXPECT_EQ(t.text_at(24, 1, 5), "row25");
  EXPECT_EQ(t.cell(25, 1), (Cell{' ', 3, false}));
  EXPECT_EQ(t.cursor_row(), 25);
  EXPECT_EQ(t.cursor_col(), 1);
  EXPECT_EQ(t.row(), 24);  // the text position stays at screen row 24
  EXPECT_EQ(t.col(), 1);
}

TEST(TextScreenStdout, PlainRunsLeaveTheScreenAsPutStdoutDoes) {
  // Where a run stays on its row, ends at the last column, wraps, or writes the last row
  // (which scrolls): the inline copy and the general path give the same screen.
  const struct {
    int top, left, row, col;
    std::size_t n;
  } cases[] = {
      {1, 1, 2, 1, 28},    // a grid cell in the first column
      {1, 1, 2, 53, 28},   // ends in column 80: the cursor goes to the next row
      {1, 1, 24, 53, 28},  // the same above the last row
      {1, 1, 25, 27, 28},  // on the last row, not reaching its end
      {1, 1, 25, 53, 28},  // ends the last row: the whole screen scrolls
      {1, 1, 10, 70, 28},  // wraps past column 80 onto the next row
      {3, 20, 4, 50, 15},  // in a window: the cursor is in screen coordinates
      {1, 1, 7, 80, 1},    // one byte in the last column
  };
  const std::string text = "Chan 7          12.345 V    ";
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.row) + "," + std::to_string(tc.col));
    TextScreen general = patterned();
    general.window(tc.top, tc.left, 25, 80);
    general.gotoxy(tc.row, tc.col);
    TextScreen plain = general;
    general.put_stdout(std::string_view(text.data(), tc.n));
    plain.put_stdout_plain(text.data(), tc.n);
    EXPECT_TRUE(plain == general);
    EXPECT_EQ(plain.cursor_row(), general.cursor_row());
    EXPECT_EQ(plain.cursor_col(), general.cursor_col());
  }
}

}  // namespace
}  // namespace satcon
