// A terminal screen for tests: libvterm, a real terminal emulator, fed with what a program writes.
//
// Rows and columns are counted from 1, as the console's own screen layout is. The screen is not
// locked: a caller that feeds it from another thread guards it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct VTerm;
struct VTermScreen;

namespace satcon::support {

// A colour as the emulator shows it.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// How a cell is drawn, in the terminal's own terms.
struct CellLook {
  int fg_index = -1, bg_index = -1;  // palette index of the colours, -1 for a direct colour
  bool bold = false, blink = false, reverse = false;
};

// A terminal emulator screen (UTF-8, alternate screen enabled). Responses the terminal owes the
// program (cursor reports and the like) go to the sink given to set_reply.
class Screen {
 public:
  Screen(int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Bytes from the program.
  void feed(const char* data, std::size_t n);
  // Where the terminal's answers to the program go.
  void set_reply(std::function<void(const char*, std::size_t)> sink);
  // A new size, as a window manager gives it; the program is told by whoever owns its terminal.
  void resize(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The whole row as UTF-8, blanks as spaces.
  std::string row(int r) const;
  // n cells from (r, c).
  std::string text(int r, int c, int n) const;
  // s lies within some row.
  bool contains(std::string_view s) const;
  // The first row holding s.
  std::optional<int> find_row(std::string_view s) const;
  // Foreground and background of a cell as RGB, reverse video applied.
  Rgb fg(int r, int c) const;
  Rgb bg(int r, int c) const;
  // Palette indexes and attributes of a cell.
  CellLook look(int r, int c) const;
  // The cursor as (row, col).
  std::pair<int, int> cursor() const;
  // The alternate screen is shown now.
  bool alt_screen() const { return alt_screen_; }
  // The alternate screen was shown at some time.
  bool alt_screen_entered() const { return alt_entered_; }
  // Every row, numbered, and the cursor, for failure messages.
  std::string dump() const;

 private:
  friend struct ScreenCallbacks;
  Rgb colour(int r, int c, bool foreground) const;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_, cols_;
  bool alt_screen_ = false, alt_entered_ = false;
  std::function<void(const char*, std::size_t)> reply_;
};

}  // namespace satcon::support
