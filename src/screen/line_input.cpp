#include "screen/screen.h"

namespace satcon {

namespace {

constexpr int kBackspace = 8, kDelete = 127, kCr = 13, kLf = 10;

// Takes the echo of the last character off the screen. Its cell is just before the text
// position, or at the end of the row above when the echo wrapped.
void unecho(TextScreen& screen) {
  const int row = screen.row() - screen.window_top() + 1;
  const int col = screen.col() - screen.window_left() + 1;
  if (col > 1) {
    screen.gotoxy(row, col - 1);
    screen.write(" ");
    screen.gotoxy(row, col - 1);
  } else if (row > 1) {
    const int last = screen.window_right() - screen.window_left() + 1;
    screen.gotoxy(row - 1, last);
    screen.write(" ");
    screen.gotoxy(row - 1, last);
  }
}

}  // namespace

LineInput::LineInput(char* buf, std::size_t size) : buf_(buf), size_(size) {
  if (size_ > 0) buf_[0] = '\0';
}

bool LineInput::key(TextScreen& screen, int k) {
  if (second_code_) {
    // The scan code of a key without a character means nothing here.
    second_code_ = false;
    return false;
  }
  if (k == 0) {
    second_code_ = true;
    return false;
  }
  if (k == kCr || k == kLf) return true;
  if (k == kBackspace || k == kDelete) {
    if (n_ > 0) {
      buf_[--n_] = '\0';
      unecho(screen);
    }
    return false;
  }
  if (k < 32 || k > 255) return false;
  // Room is kept for the terminator; what does not fit is neither stored nor echoed.
  if (n_ + 1 < size_) {
    buf_[n_++] = static_cast<char>(k);
    buf_[n_] = '\0';
    const char c = static_cast<char>(k);
    screen.write(std::string_view(&c, 1));
  }
  return false;
}

}  // namespace satcon
