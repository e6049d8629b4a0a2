// A terminal screen for tests, over libvterm.
#include "support/screen.h"

#include <vterm.h>

namespace satcon::support {

namespace {

// Each branch puts the top bits in the lead byte and six bits in each byte after it: U+2500
// becomes E2 94 80.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The palette number, or -1 for a colour held as RGB.
int palette_index(const VTermColor& c) { return VTERM_COLOR_IS_INDEXED(&c) ? c.indexed.idx : -1; }

}  // namespace

// libvterm calls plain C functions, so these are static and get the Screen back through the user
// pointer.
struct ScreenCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      self->alt_screen_ = val->boolean;
      // alt_entered_ is not cleared here when the program leaves the alternate screen, so a test
      // can still tell afterwards that it was used.
      if (val->boolean) self->alt_entered_ = true;
    }
    return 1;
  }
  static void output(const char* s, std::size_t len, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (self->reply_) self->reply_(s, len);
  }
};

namespace {
// Filled by position, so the order must match libvterm's struct. libvterm keeps the pointer, which
// is why the table has static storage.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                        // damage
    nullptr,                        // moverect
    nullptr,                        // movecursor
    &ScreenCallbacks::settermprop,  // settermprop
    nullptr,                        // bell
    nullptr,                        // resize
    nullptr,                        // sb_pushline
    nullptr,                        // sb_popline
};
}  // namespace

// libvterm keeps `this` for its callbacks, so the object must stay at one address while the
// terminal lives.
Screen::Screen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, this);
}

// Frees the screen layer too; screen_ belongs to vt_.
Screen::~Screen() { vterm_free(vt_); }

// The parser keeps its state between calls, so an escape sequence may be split over two pieces.
void Screen::feed(const char* data, std::size_t n) {
  vterm_input_write(vt_, data, n);
  vterm_screen_flush_damage(screen_);
}

void Screen::set_reply(std::function<void(const char*, std::size_t)> sink) { reply_ = std::move(sink); }

void Screen::resize(int rows, int cols) {
  vterm_set_size(vt_, rows, cols);
  // text() and find_row() take their bounds from these copies, so they must change along with
  // libvterm's size.
  rows_ = rows;
  cols_ = cols;
}

// Rows and columns count from 1, and whatever lies outside the screen is left out: text(1, 0, 3)
// gives columns 1 and 2.
std::string Screen::text(int r, int c, int n) const {
  std::string out;
  if (r < 1 || r > rows_) return out;
  for (int col = c; col < c + n && col <= cols_; ++col) {
    if (col < 1) continue;
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{r - 1, col - 1}, &cell);
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide glyph
    // A cell never written reads as a blank, which keeps later text in its column.
    if (cell.chars[0] == 0) {
      out += ' ';
      continue;
    }
    // A cell holds a base character and any combining marks, ended by a zero unless the array is
    // full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, cell.chars[i]);
  }
  return out;
}

std::string Screen::row(int r) const { return text(r, 1, cols_); }

// Looks at one row at a time, so text wrapped onto the next row is not found.
std::optional<int> Screen::find_row(std::string_view s) const {
  for (int r = 1; r <= rows_; ++r)
    if (row(r).find(s) != std::string::npos) return r;
  return std::nullopt;
}

bool Screen::contains(std::string_view s) const { return find_row(s).has_value(); }

Rgb Screen::colour(int r, int c, bool foreground) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  // Reverse video swaps the two: asking for the foreground of a reversed cell gives its stored
  // background, the colour actually seen.
  VTermColor col = foreground != (cell.attrs.reverse != 0) ? cell.fg : cell.bg;
  // Turns a palette entry into RGB first, as the rgb fields mean nothing for an indexed colour.
  vterm_screen_convert_color_to_rgb(screen_, &col);
  return {col.rgb.red, col.rgb.green, col.rgb.blue};
}

Rgb Screen::fg(int r, int c) const { return colour(r, c, true); }

Rgb Screen::bg(int r, int c) const { return colour(r, c, false); }

// Gives the colours as stored, with reverse reported separately; fg() and bg() apply the swap.
CellLook Screen::look(int r, int c) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  return {palette_index(cell.fg), palette_index(cell.bg), cell.attrs.bold != 0, cell.attrs.blink != 0,
          cell.attrs.reverse != 0};
}

std::pair<int, int> Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row + 1, pos.col + 1};
}

std::string Screen::dump() const {
  std::string out;
  // Rows below 10 get a leading space, so the left edges line up on screens of up to 99 rows.
  for (int r = 1; r <= rows_; ++r) out += (r < 10 ? " " : "") + std::to_string(r) + "|" + row(r) + "|\n";
  auto [cr, cc] = cursor();
  out += "cursor " + std::to_string(cr) + "," + std::to_string(cc) +
         (alt_screen_ ? ", alternate screen\n" : ", normal screen\n");
  return out;
}

}  // namespace satcon::support
