// The 25x80 text screen as a plain value: cells, the window, the text position, the colour and
// the display cursor. Rows and columns count from 1. No I/O; the renderer paints it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace satcon {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCols = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t color = 7;  // 0-15 foreground on black
  bool blink = false;
  bool operator==(const Cell&) const = default;
};

class TextScreen {
 public:
  TextScreen();

  // Blanks every cell in the current colour, whatever the window; text position to (1, 1) of the window.
  void clear();
  // Screen coordinates, inclusive; reversed pairs swapped, bounds limited to the screen.
  // Text position to (1, 1) of the new window.
  void window(int top, int left, int bottom, int right);
  // Relative to the window; below 1 is 1, beyond the window is its last row or column.
  void gotoxy(int row, int col) {
    // Inline: the telemetry grid moves to every cell it writes.
    row_ = std::clamp(row, 1, bottom_ - top_ + 1);
    col_ = std::clamp(col, 1, right_ - left_ + 1);
    cursor_row_ = top_ + row_ - 1;
    cursor_col_ = left_ + col_ - 1;
  }
  // Writes through the window: LF, CR, wrap, scroll inside the window only.
  void write(std::string_view text);
  // printf-style write through the window (bounded).
  void writef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Sets cells from (row, col), screen coordinates, to the bytes of `text` in the current colour,
  // cut at the end of the row: no wrap, no scroll, the text position and cursor left alone. For a
  // field ending in column 80 of the last row, which write() would scroll away at once.
  void put_text(int row, int col, std::string_view text);
  // 0-15 plain, 16-31 blinking, above 31 means 15.
  void set_color(int color);

  // The console's standard output: starts at the cursor, not bounded by the window, wraps and
  // scrolls the whole screen, keeps cell colours, leaves the text position where it was.
  void put_stdout(std::string_view text);
  // put_stdout of bytes known to hold no CR or LF; a run that does not wrap (as the telemetry
  // grid's cells do not) is one fixed copy, inline.
  void put_stdout_plain(const char* p, std::size_t n) {
    const std::size_t col = static_cast<std::size_t>(cursor_col_ - 1);
    if (col + n > kScreenCols) {
      put_stdout(std::string_view(p, n));
      return;
    }
    std::memcpy(&ch_[cursor_row_ - 1][col], p, n);
    if (col + n < kScreenCols) {
      cursor_col_ = static_cast<int>(col + n) + 1;
    } else if (cursor_row_ < kScreenRows) {
      ++cursor_row_;
      cursor_col_ = 1;
    } else {
      // The last column of the last row: the screen scrolls, its new row coloured from here.
      cursor_col_ = kScreenCols;
      stdout_next_row();
      cursor_col_ = 1;
    }
  }

  Cell cell(int row, int col) const;         // screen coordinates (clamped to the screen)
  std::string row_text(int row) const;       // the 80 characters of a screen row
  // Characters of a screen row from column `col`, `n` of them.
  std::string text_at(int row, int col, int n) const;

  // Text position in screen coordinates.
  int row() const { return top_ + row_ - 1; }
  int col() const { return left_ + col_ - 1; }
  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  int window_top() const { return top_; }
  int window_left() const { return left_; }
  int window_bottom() const { return bottom_; }
  int window_right() const { return right_; }
  int color() const { return color_; }
  bool blink() const { return blink_; }

  bool operator==(const TextScreen&) const = default;

 private:
  void sync_cursor();      // display cursor to the text position
  void scroll_window();    // window contents up one row, new last row blank
  void stdout_next_row();  // display cursor down a row, scrolling the whole screen at the bottom
  // A byte is a character and an attribute (colour 0-15, blink 10h), in two planes so that a
  // run of text is one copy and a scroll a few contiguous moves.
  static constexpr uint8_t kBlinkBit = 0x10;
  uint8_t attr() const { return static_cast<uint8_t>(color_ | (blink_ ? kBlinkBit : 0)); }
  uint8_t ch_[kScreenRows][kScreenCols];
  uint8_t attr_[kScreenRows][kScreenCols];
  int top_ = 1, left_ = 1, bottom_ = kScreenRows, right_ = kScreenCols;
  int row_ = 1, col_ = 1;  // text position, relative to the window
  int cursor_row_ = 1, cursor_col_ = 1;  // display cursor, screen coordinates
  int color_ = 7;
  bool blink_ = false;
};

}  // namespace satcon
