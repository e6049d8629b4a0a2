// The 25x80 text screen model.
#include "screen/screen.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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

TextScreen::TextScreen() {
  std::memset(ch_, ' ', sizeof ch_);
  std::memset(attr_, attr(), sizeof attr_);
}

void TextScreen::clear() {
  std::memset(ch_, ' ', sizeof ch_);
  std::memset(attr_, attr(), sizeof attr_);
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

void TextScreen::write(std::string_view text) {
  const int height = bottom_ - top_ + 1;
  const int width = right_ - left_ + 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto b = static_cast<uint8_t>(*p);
    if (b == '\n') {
      col_ = 1;
      ++row_;
      ++p;
    } else if (b == '\r') {
      col_ = 1;
      ++p;
    } else {
      // A run of ordinary bytes up to the window's edge or a line end, copied at once.
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), static_cast<std::size_t>(width - col_ + 1));
      for (std::size_t i = 0; i < n; ++i)
        if (p[i] == '\n' || p[i] == '\r') {
          n = i;
          break;
        }
      const int r = top_ + row_ - 2, c = left_ + col_ - 2;
      std::memcpy(&ch_[r][c], p, n);
      std::memset(&attr_[r][c], attr(), n);
      p += n;
      col_ += static_cast<int>(n);
      if (col_ > width) {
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

void TextScreen::put_text(int row, int col, std::string_view text) {
  const int r = clamp_int(row, 1, kScreenRows) - 1;
  const int c = clamp_int(col, 1, kScreenCols) - 1;
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(kScreenCols - c));
  std::memcpy(&ch_[r][c], text.data(), n);
  std::memset(&attr_[r][c], attr(), n);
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
      // A run of ordinary bytes to the end of the row or the next line end, copied at once; the
      // cells keep their colours.
      const int col = cursor_col_ - 1;
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), static_cast<std::size_t>(kScreenCols - col));
      for (std::size_t i = 0; i < n; ++i)
        if (p[i] == '\n' || p[i] == '\r') {
          n = i;
          break;
        }
      std::memcpy(&ch_[cursor_row_ - 1][col], p, n);
      p += n;
      if (col + static_cast<int>(n) == kScreenCols) {
        // Still at the last column while the screen may scroll: its cell gives the new row's colour.
        cursor_col_ = kScreenCols;
        stdout_next_row();
        cursor_col_ = 1;
      } else {
        cursor_col_ = col + static_cast<int>(n) + 1;
      }
    }
  }
}

Cell TextScreen::cell(int row, int col) const {
  const int r = clamp_int(row, 1, kScreenRows) - 1, c = clamp_int(col, 1, kScreenCols) - 1;
  const uint8_t a = attr_[r][c];
  return Cell{ch_[r][c], static_cast<uint8_t>(a & 0x0F), (a & kBlinkBit) != 0};
}

std::string TextScreen::row_text(int row) const { return text_at(row, 1, kScreenCols); }

std::string TextScreen::text_at(int row, int col, int n) const {
  const int r = clamp_int(row, 1, kScreenRows) - 1;
  const int c = clamp_int(col, 1, kScreenCols) - 1;
  const int len = clamp_int(n, 0, kScreenCols - c);
  std::string s(static_cast<std::size_t>(len), ' ');
  for (int i = 0; i < len; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(ch_[r][c + i]);
  return s;
}

void TextScreen::sync_cursor() {
  cursor_row_ = row();
  cursor_col_ = col();
}

void TextScreen::scroll_window() {
  const std::size_t width = static_cast<std::size_t>(right_ - left_ + 1);
  if (width == kScreenCols) {
    // Whole rows: one move of each plane.
    const std::size_t rows = static_cast<std::size_t>(bottom_ - top_);
    std::memmove(ch_[top_ - 1], ch_[top_], rows * kScreenCols);
    std::memmove(attr_[top_ - 1], attr_[top_], rows * kScreenCols);
  } else {
    for (int r = top_; r < bottom_; ++r) {
      std::memmove(&ch_[r - 1][left_ - 1], &ch_[r][left_ - 1], width);
      std::memmove(&attr_[r - 1][left_ - 1], &attr_[r][left_ - 1], width);
    }
  }
  std::memset(&ch_[bottom_ - 1][left_ - 1], ' ', width);
  std::memset(&attr_[bottom_ - 1][left_ - 1], attr(), width);
}

void TextScreen::stdout_next_row() {
  if (cursor_row_ < kScreenRows) {
    ++cursor_row_;
    return;
  }
  // Like the display's teletype output, the new bottom row takes the attribute found at the
  // cursor when the screen scrolls.
  const uint8_t blank_attr = attr_[kScreenRows - 1][cursor_col_ - 1];
  std::memmove(ch_[0], ch_[1], (kScreenRows - 1) * kScreenCols);
  std::memmove(attr_[0], attr_[1], (kScreenRows - 1) * kScreenCols);
  std::memset(ch_[kScreenRows - 1], ' ', kScreenCols);
  std::memset(attr_[kScreenRows - 1], blank_attr, kScreenCols);
}

}  // namespace satcon
