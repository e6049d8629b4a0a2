#include "screen/keyboard.h"
#include "screen/text_screen.h"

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

bool read_line(TextScreen& screen, Keyboard& keys, char* buf, std::size_t size) {
  std::size_t n = 0;
  bool ok = true;
  for (;;) {
    int k = keys.read_key();
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) {
      // A key without a character: its scan code follows and means nothing here.
      if (keys.read_key() < 0) {
        ok = false;
        break;
      }
      continue;
    }
    if (k == kCr || k == kLf) break;
    if (k == kBackspace || k == kDelete) {
      if (n > 0) {
        --n;
        unecho(screen);
      }
      continue;
    }
    if (k < 32 || k > 255) continue;
    // Room is kept for the terminator; what does not fit is neither stored nor echoed.
    if (n + 1 < size) {
      buf[n++] = static_cast<char>(k);
      const char c = static_cast<char>(k);
      screen.write(std::string_view(&c, 1));
    }
  }
  if (size > 0) buf[n] = '\0';
  return ok;
}

}  // namespace satcon
