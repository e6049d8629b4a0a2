// The screen: the 25x80 text screen as a plain value (cells, the window, the text position, the
// colour and the display cursor; rows and columns count from 1; no I/O), the keyboard as the
// console sees it (PC key codes, and line input for the prompts), and the real terminal, which
// paints a TextScreen with ncursesw and turns its input into PC key codes. The terminal never
// waits: the console's event loop polls input_fd() and calls on_input().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// PC scan codes that follow a 0 for keys without a character (the enhanced keyboard's set).
namespace scan {
inline constexpr int kF1 = 0x3B, kF10 = 0x44, kHome = 0x47, kUp = 0x48, kPgUp = 0x49, kLeft = 0x4B,
                     kCenter = 0x4C, kRight = 0x4D, kEnd = 0x4F, kDown = 0x50, kPgDn = 0x51, kIns = 0x52,
                     kDel = 0x53, kF11 = 0x85, kF12 = 0x86, kShiftTab = 0x0F;
// F1 with a modifier held; F2-F10 follow on from each.
inline constexpr int kShiftF1 = 0x54, kCtrlF1 = 0x5E, kAltF1 = 0x68;
inline constexpr int kShiftF11 = 0x87, kShiftF12 = 0x88, kCtrlF11 = 0x89, kCtrlF12 = 0x8A, kAltF11 = 0x8B,
                     kAltF12 = 0x8C;
// The cursor block with Ctrl and with Alt held (with Shift it gives the plain codes).
inline constexpr int kCtrlLeft = 0x73, kCtrlRight = 0x74, kCtrlEnd = 0x75, kCtrlPgDn = 0x76, kCtrlHome = 0x77,
                     kCtrlPgUp = 0x84, kCtrlUp = 0x8D, kCtrlCenter = 0x8F, kCtrlDown = 0x91, kCtrlIns = 0x92,
                     kCtrlDel = 0x93, kCtrlTab = 0x94;
inline constexpr int kAltHome = 0x97, kAltUp = 0x98, kAltPgUp = 0x99, kAltLeft = 0x9B, kAltRight = 0x9D,
                     kAltEnd = 0x9F, kAltDown = 0xA0, kAltPgDn = 0xA1, kAltIns = 0xA2, kAltDel = 0xA3,
                     kAltTab = 0xA5;
// Alt with a key of the typing block: the key's own scan code (Q 10h, A 1Eh, Z 2Ch, ...), but
// the digit row runs 1-9, 0, -, = from 78h.
inline constexpr int kAltEsc = 0x01, kAltBackspace = 0x0E, kAltEnter = 0x1C, kAltQ = 0x10, kAlt1 = 0x78;
}  // namespace scan

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A key is waiting (no wait, nothing consumed); also true once the program is to end, so
  // that the next read_key gives -1.
  virtual bool key_waiting() = 0;
  // The next key code, waiting for one, no echo. A key without a character gives 0, then its
  // scan code on the next read. Ctrl-C never arrives here. Gives -1 only when the program is
  // to end (an ending signal, or the terminal gone).
  virtual int read_key() = 0;
};

// One line typed at the text position, a key at a time, so that a prompt waits in the caller's
// loop: echo, Backspace edits, Enter ends (the line end is not stored); a key without a
// character is dropped with its second code. Keeps at most size - 1 characters, so no typed
// line can overrun the buffer, which holds what was typed so far after every key.
class LineInput {
 public:
  LineInput() = default;
  // Starts an empty line in buf.
  LineInput(char* buf, std::size_t size);
  // Takes one key code; true once it ended the line.
  bool key(TextScreen& screen, int k);

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t n_ = 0;
  bool second_code_ = false;  // the last key was 0: this one is its scan code
};

class Terminal {
 public:
  // Takes over the terminal (raw keys, no echo, alternate screen). Throws nothing; null with
  // errno set when standard input/output is not a terminal or $TERM names none that can place
  // the cursor, and then, if `why` is given, the reason as a sentence for the user (naming TERM
  // and what to set it to when the terminal type is the trouble). A refusal changes nothing on
  // the terminal.
  static std::unique_ptr<Terminal> start(const TextScreen& screen, std::string* why = nullptr);
  // The same on other descriptors (e.g. a pseudo-terminal); `screen` must outlive the Terminal.
  static std::unique_ptr<Terminal> start(const TextScreen& screen, int in_fd, int out_fd,
                                         std::string* why = nullptr);
  ~Terminal();  // puts the terminal back

  // The descriptor keys come from, for the event loop.
  int input_fd() const;
  // Decodes what input is there into key codes (never waits). Also notices a hung-up terminal.
  void on_input();
  // A decoded key code is waiting.
  bool has_key() const;
  // The next decoded key code (call only when has_key()).
  int next_key();
  // Whether the key queue has room, i.e. on_input() is worth calling.
  bool wants_input() const;
  // True once the terminal hung up or its input failed: nobody can type any more.
  bool gone() const;

  // Paints what changed since the last paint, at most every 10 ms (a burst costs one paint).
  void present();
  // Paints whatever the model holds unpainted now: before any wait, so nothing the user is to
  // answer stays invisible.
  void paint_pending();
  // The terminal's size changed: repaint all of it at the new size.
  void resize();
  // Hands the terminal back (for the shell, or before a message that ends the program) ...
  void suspend();
  // ... and takes it again, repainting everything.
  void resume();
  // Stops the program's process group as Ctrl-Z does (terminal given back while stopped, all
  // repainted once continued); false, doing nothing, when SIGTSTP was ignored at start.
  bool stop();

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Restores the terminal if a Terminal is active; safe to call from exit paths. Does nothing
// otherwise.
void terminal_emergency_restore();

}  // namespace satcon
