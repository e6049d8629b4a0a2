#include "screen/text_screen.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace satcon {

namespace {

// Formatted writes go through a stack buffer; longer texts are cut, never overrun.
constexpr int kFormatBuffer = 512;

// vsnprintf into buf, cut to what fits: a longer text is truncated, never written past buf.
std::string_view format_bounded(char (&buf)[kFormatBuffer], const char* fmt, va_list ap) {
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  return n > 0 ? std::string_view(buf, static_cast<std::size_t>(std::min(n, kFormatBuffer - 1))) : std::string_view();
}

int clamp_int(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

TextScreen::TextScreen() = default;

void TextScreen::clear() {
  const Cell blank{' ', static_cast<uint8_t>(color_), blink_};
  for (auto& r : cells_) std::fill(std::begin(r), std::end(r), blank);
  row_ = 1;
  col_ = 1;
  sync_cursor();
}

void TextScreen::window(int top, int left, int bottom, int right) {
  if (top > bottom) std::swap(top, bottom);
  if (left > right) std::swap(left, right);
  top_ = clamp_int(top, 1, kScreenRows);
  bottom_ = clamp_int(bottom, 1, kScreenRows);
  left_ = clamp_int(left, 1, kScreenCols);
  right_ = clamp_int(right, 1, kScreenCols);
  row_ = 1;
  col_ = 1;
  sync_cursor();
}

void TextScreen::gotoxy(int row, int col) {
  row_ = clamp_int(row, 1, bottom_ - top_ + 1);
  col_ = clamp_int(col, 1, right_ - left_ + 1);
  sync_cursor();
}

void TextScreen::write(std::string_view text) {
  const int height = bottom_ - top_ + 1;
  const int width = right_ - left_ + 1;
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b == '\n') {
      col_ = 1;
      ++row_;
    } else if (b == '\r') {
      col_ = 1;
    } else {
      cells_[top_ + row_ - 2][left_ + col_ - 2] = Cell{b, static_cast<uint8_t>(color_), blink_};
      if (++col_ > width) {
        col_ = 1;
        ++row_;
      }
    }
    // Scrolling at once, not before the next character, so a text ending in a line feed on the
    // last row leaves that row blank.
    if (row_ > height) {
      scroll_window();
      row_ = height;
    }
  }
  sync_cursor();
}

void TextScreen::writef(const char* fmt, ...) {
  char buf[kFormatBuffer];
  va_list ap;
  va_start(ap, fmt);
  const std::string_view text = format_bounded(buf, fmt, ap);
  va_end(ap);
  write(text);
}

void TextScreen::set_color(int color) {
  // Negative values count as large ones, as an unsigned attribute would.
  if (color >= 0 && color <= 15) {
    color_ = color;
    blink_ = false;
  } else if (color >= 16 && color <= 31) {
    color_ = color - 16;
    blink_ = true;
  } else {
    color_ = 15;
    blink_ = false;
  }
  sync_cursor();
}

void TextScreen::put_stdout(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto b = static_cast<uint8_t>(*p);
    if (b == '\n') {
      // Text-mode output sends CR LF for a line feed.
      cursor_col_ = 1;
      stdout_next_row();
      ++p;
    } else if (b == '\r') {
      cursor_col_ = 1;
      ++p;
    } else {
      // A run of ordinary bytes to the end of the row, with the position in locals: a store
      // through the byte-sized cells may alias any member, which would reload them per byte.
      Cell* const row = cells_[cursor_row_ - 1];
      int col = cursor_col_ - 1;
      while (p < end && col < kScreenCols && *p != '\n' && *p != '\r') row[col++].ch = static_cast<uint8_t>(*p++);
      if (col == kScreenCols) {
        // Still at the last column while the screen may scroll: its cell gives the new row's colour.
        cursor_col_ = kScreenCols;
        stdout_next_row();
        cursor_col_ = 1;
      } else {
        cursor_col_ = col + 1;
      }
    }
  }
}

void TextScreen::printf_stdout(const char* fmt, ...) {
  char buf[kFormatBuffer];
  va_list ap;
  va_start(ap, fmt);
  const std::string_view text = format_bounded(buf, fmt, ap);
  va_end(ap);
  put_stdout(text);
}

const Cell& TextScreen::cell(int row, int col) const {
  return cells_[clamp_int(row, 1, kScreenRows) - 1][clamp_int(col, 1, kScreenCols) - 1];
}

std::string TextScreen::row_text(int row) const { return text_at(row, 1, kScreenCols); }

std::string TextScreen::text_at(int row, int col, int n) const {
  const int r = clamp_int(row, 1, kScreenRows) - 1;
  const int c = clamp_int(col, 1, kScreenCols) - 1;
  const int len = clamp_int(n, 0, kScreenCols - c);
  std::string s(static_cast<std::size_t>(len), ' ');
  for (int i = 0; i < len; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(cells_[r][c + i].ch);
  return s;
}

void TextScreen::sync_cursor() {
  cursor_row_ = row();
  cursor_col_ = col();
}

void TextScreen::scroll_window() {
  for (int r = top_; r < bottom_; ++r)
    std::copy(cells_[r] + left_ - 1, cells_[r] + right_, cells_[r - 1] + left_ - 1);
  const Cell blank{' ', static_cast<uint8_t>(color_), blink_};
  std::fill(cells_[bottom_ - 1] + left_ - 1, cells_[bottom_ - 1] + right_, blank);
}

void TextScreen::stdout_next_row() {
  if (cursor_row_ < kScreenRows) {
    ++cursor_row_;
    return;
  }
  // Like the display's teletype output, the new bottom row takes the attribute found at the
  // cursor when the screen scrolls.
  Cell blank = cells_[kScreenRows - 1][cursor_col_ - 1];
  blank.ch = ' ';
  for (int r = 1; r < kScreenRows; ++r) std::copy(std::begin(cells_[r]), std::end(cells_[r]), cells_[r - 1]);
  std::fill(std::begin(cells_[kScreenRows - 1]), std::end(cells_[kScreenRows - 1]), blank);
}

}  // namespace satcon
