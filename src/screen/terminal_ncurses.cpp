// The ncursesw renderer and keyboard. This is the only file that includes <curses.h>: its
// macros (erase, clear, move, refresh, timeout, ...) would clash with ordinary names elsewhere.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1  // the wide-character (ncursesw) interface
#endif
#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "screen/keyboard.h"
#include "screen/terminal.h"

namespace satcon {

namespace {

// The display's character for each byte (code page 437), as Unicode code points. 00h and 20h
// are blanks; FFh is the non-breaking space.
constexpr wchar_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// A paint within this long of the last one is put off, so a burst of frames costs one paint.
constexpr auto kPaintInterval = std::chrono::milliseconds(10);
// How long a lone Escape waits for the rest of a key's sequence.
constexpr int kEscDelayMs = 25;
constexpr char kSmallNotice[] = " The console wants a terminal of at least 80x25 ";

// The PC's colour order (1 blue, 2 green, 3 cyan, 4 red, ...) in curses colour numbers.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

struct ScanKey {
  int key;   // curses key code
  int scan;  // PC scan code, sent after a 0
};
constexpr ScanKey kScanKeys[] = {
    {KEY_F(1), scan::kF1},  {KEY_F(2), 0x3C},       {KEY_F(3), 0x3D},      {KEY_F(4), 0x3E},
    {KEY_F(5), 0x3F},       {KEY_F(6), 0x40},       {KEY_F(7), 0x41},      {KEY_F(8), 0x42},
    {KEY_F(9), 0x43},       {KEY_F(10), scan::kF10}, {KEY_F(11), scan::kF11}, {KEY_F(12), scan::kF12},
    // Shift-F1 to Shift-F12, which terminals report as F13-F24.
    {KEY_F(13), 0x54},      {KEY_F(14), 0x55},      {KEY_F(15), 0x56},     {KEY_F(16), 0x57},
    {KEY_F(17), 0x58},      {KEY_F(18), 0x59},      {KEY_F(19), 0x5A},     {KEY_F(20), 0x5B},
    {KEY_F(21), 0x5C},      {KEY_F(22), 0x5D},      {KEY_F(23), 0x87},     {KEY_F(24), 0x88},
    {KEY_HOME, scan::kHome}, {KEY_UP, scan::kUp},   {KEY_PPAGE, scan::kPgUp}, {KEY_LEFT, scan::kLeft},
    {KEY_RIGHT, scan::kRight}, {KEY_END, scan::kEnd}, {KEY_DOWN, scan::kDown}, {KEY_NPAGE, scan::kPgDn},
    {KEY_IC, scan::kIns},   {KEY_DC, scan::kDel},
    // The keypad's own codes, where the terminal sends them.
    {KEY_A1, scan::kHome},  {KEY_A3, scan::kPgUp},  {KEY_B2, 0x4C},        {KEY_C1, scan::kEnd},
    {KEY_C3, scan::kPgDn},  {KEY_BTAB, 0x0F},
};

// The one active terminal, for terminal_emergency_restore().
SCREEN* g_screen = nullptr;

using Clock = std::chrono::steady_clock;

}  // namespace

struct Terminal::Impl {
  const TextScreen& model;
  SCREEN* scr = nullptr;
  FILE* in = nullptr;
  FILE* out = nullptr;
  int in_fd = -1;
  TextScreen last;        // the model as painted last
  bool full = true;       // the next paint repaints everything
  bool pending = false;   // a paint was put off
  bool notice = false;    // the small-terminal notice holds the bottom line
  bool suspended = false;
  bool utf8 = false;
  short pairs = 0;        // colour pairs set up: 0 (none), 8 (bright by A_BOLD) or 16
  Clock::time_point last_paint{};
  // Key codes decoded but not yet taken: a ring, two codes a key at the most.
  static constexpr int kQueueSize = 64;
  int queue[kQueueSize] = {};
  int q_head = 0;
  int queued = 0;
  bool hung_up = false;

  explicit Impl(const TextScreen& m) : model(m) {}

  bool room() const { return queued + 2 <= kQueueSize; }
  void push(int code) {
    if (queued < kQueueSize) queue[(q_head + queued++) % kQueueSize] = code;
  }
  int pop() {
    const int k = queue[q_head];
    q_head = (q_head + 1) % kQueueSize;
    --queued;
    return k;
  }

  wchar_t glyph(uint8_t b) const {
    if (utf8) return kCp437[b];
    // Without a UTF-8 locale only ASCII can be shown as itself.
    return (b > 0x20 && b < 0x7F) ? static_cast<wchar_t>(b) : (b == 0 || b == 0x20 || b == 0xFF) ? L' ' : L'?';
  }

  void paint_cell(int r, int c, const Cell& cell) {
    const wchar_t wch[2] = {glyph(cell.ch), L'\0'};
    const int color = cell.color & 15;
    attr_t attrs = cell.blink ? A_BLINK : A_NORMAL;
    short pair = 0;
    if (pairs == 16) {
      pair = static_cast<short>(color + 1);
    } else {
      if (pairs == 8) pair = static_cast<short>((color & 7) + 1);
      if (color >= 8) attrs |= A_BOLD;
    }
    cchar_t cc;
    setcchar(&cc, wch, attrs, pair, nullptr);
    // add_wchnstr neither wraps nor moves the cursor, so even the bottom right cell is safe.
    mvwadd_wchnstr(stdscr, r, c, &cc, 1);
  }

  void paint() {
    pending = false;
    last_paint = Clock::now();
    const int rows = LINES < kScreenRows ? LINES : kScreenRows;
    const int cols = COLS < kScreenCols ? COLS : kScreenCols;
    const bool small = LINES < kScreenRows || COLS < kScreenCols;
    if (full) {
      clearok(curscr, TRUE);
      werase(stdscr);
      notice = small && LINES > 0;
    }
    for (int r = 0; r < rows; ++r) {
      if (notice && r == LINES - 1) continue;
      for (int c = 0; c < cols; ++c) {
        const Cell& now = model.cell(r + 1, c + 1);
        if (full || !(now == last.cell(r + 1, c + 1))) paint_cell(r, c, now);
      }
    }
    if (full && notice) {
      wattr_set(stdscr, A_REVERSE, 0, nullptr);
      mvwaddnstr(stdscr, LINES - 1, 0, kSmallNotice, COLS);
      wattr_set(stdscr, A_NORMAL, 0, nullptr);
    }
    last = model;
    full = false;
    int cr = model.cursor_row() - 1, cc = model.cursor_col() - 1;
    if (cr >= rows) cr = rows - 1;
    if (cc >= cols) cc = cols - 1;
    if (cr >= 0 && cc >= 0) wmove(stdscr, cr, cc);
    wnoutrefresh(stdscr);
    doupdate();
  }

  // Whatever the model shows that the terminal does not yet: a put-off paint, or writes made
  // without a present() (a prompt, the echo of a typed character). Painted before any wait, so
  // nothing the user is to answer stays invisible.
  void paint_if_stale() {
    if (!suspended && (full || pending || !(model == last))) paint();
  }

  // Turns what curses has into PC key codes in the queue, without waiting, while there is
  // room. True when a code is queued.
  bool fetch() {
    while (room()) {
      wint_t wc = 0;
      const int rc = wget_wch(stdscr, &wc);
      if (rc == ERR) break;
      if (rc == KEY_CODE_YES) {
        const int key = static_cast<int>(wc);
        if (key == KEY_RESIZE) {
          full = true;
          if (!suspended) paint();
        } else if (key == KEY_ENTER) {
          push(13);
        } else if (key == KEY_BACKSPACE) {
          push(8);
        } else {
          for (const auto& k : kScanKeys)
            if (k.key == key) {
              push(0);
              push(k.scan);
              break;
            }
          // Any other key has no PC code and is dropped.
        }
        continue;
      }
      if (wc == L'\r' || wc == L'\n') {
        push(13);
      } else if (wc == 8 || wc == 127) {
        push(8);
      } else if (wc == 0) {
        // Ctrl-@ is a two-code key on a PC; a bare 0 would swallow the next key as a scan code.
        push(0);
        push(3);
      } else if (wc == 3) {
        // Ctrl-C is a signal, never a key, even if the terminal passed it through.
      } else if (wc < 0x80) {
        push(static_cast<int>(wc));
      } else {
        for (int b = 0x80; b < 0x100; ++b)
          if (kCp437[b] == static_cast<wchar_t>(wc)) {
            push(b);
            break;
          }
        // Characters the PC's keyboard could not type are dropped.
      }
    }
    return queued > 0;
  }

  // Whether the input descriptor reports a hang-up or an error.
  bool input_failed() const {
    pollfd p{in_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
};

std::unique_ptr<Terminal> Terminal::start(const TextScreen& screen) {
  return start(screen, STDIN_FILENO, STDOUT_FILENO);
}

std::unique_ptr<Terminal> Terminal::start(const TextScreen& screen, int in_fd, int out_fd) {
  if (g_screen != nullptr) {
    errno = EBUSY;
    return nullptr;
  }
  if (!isatty(in_fd) || !isatty(out_fd)) {
    errno = ENOTTY;
    return nullptr;
  }
  std::setlocale(LC_ALL, "");
  auto impl = std::make_unique<Impl>(screen);
  impl->utf8 = MB_CUR_MAX > 1;
  // Own streams on copies of the descriptors: curses buffers its output, and nothing else may
  // write into that buffer or close the console's standard streams.
  const int in_copy = dup(in_fd);
  const int out_copy = dup(out_fd);
  impl->in = in_copy >= 0 ? fdopen(in_copy, "r") : nullptr;
  impl->out = out_copy >= 0 ? fdopen(out_copy, "w") : nullptr;
  if (impl->in == nullptr || impl->out == nullptr) {
    const int err = errno;
    if (impl->in != nullptr) std::fclose(impl->in); else if (in_copy >= 0) close(in_copy);
    if (impl->out != nullptr) std::fclose(impl->out); else if (out_copy >= 0) close(out_copy);
    errno = err;
    return nullptr;
  }
  impl->in_fd = in_copy;
  impl->scr = newterm(nullptr, impl->out, impl->in);
  if (impl->scr == nullptr) {
    std::fclose(impl->in);
    std::fclose(impl->out);
    errno = ENOTTY;  // no usable terminal description for $TERM
    return nullptr;
  }
  set_term(impl->scr);
  g_screen = impl->scr;
  set_escdelay(kEscDelayMs);
  cbreak();  // keeps ISIG: Ctrl-C raises SIGINT instead of arriving as a key
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);  // every blocking wait is our own ppoll
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  if (has_colors() && start_color() == OK) {
    const bool bright = COLORS >= 16 && COLOR_PAIRS > 16;
    if (bright || COLOR_PAIRS > 8) {
      impl->pairs = bright ? 16 : 8;
      for (short i = 0; i < impl->pairs; ++i)
        init_pair(static_cast<short>(i + 1), static_cast<short>(kPcToCurses[i & 7] + (i >= 8 ? 8 : 0)), COLOR_BLACK);
    }
  }
  curs_set(1);
  impl->paint();
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::~Terminal() {
  set_term(impl_->scr);
  if (!isendwin()) endwin();
  delscreen(impl_->scr);
  g_screen = nullptr;
  std::fclose(impl_->in);
  std::fclose(impl_->out);
}

void Terminal::present() {
  if (impl_->suspended || Clock::now() - impl_->last_paint < kPaintInterval) {
    impl_->pending = true;
    return;
  }
  impl_->paint();
}

void Terminal::suspend() {
  if (impl_->suspended) return;
  impl_->suspended = true;
  def_prog_mode();
  endwin();
}

void Terminal::resume() {
  if (!impl_->suspended) return;
  impl_->suspended = false;
  reset_prog_mode();
  impl_->full = true;
  impl_->paint();
}

int Terminal::input_fd() const { return impl_->in_fd; }

void Terminal::on_input() {
  if (impl_->fetch() || impl_->hung_up) return;
  // Readable but nothing to read: the terminal hung up (a pty whose master closed reads EIO).
  if (impl_->input_failed()) impl_->hung_up = true;
}

bool Terminal::has_key() const { return impl_->queued > 0; }

int Terminal::next_key() {
  const int k = impl_->pop();
  // curses may hold the rest of a sequence it read ahead; the descriptor would not wake for it.
  if (impl_->queued == 0) impl_->fetch();
  return k;
}

bool Terminal::wants_input() const { return impl_->room() && !impl_->hung_up; }

bool Terminal::gone() const { return impl_->hung_up; }

void Terminal::paint_pending() { impl_->paint_if_stale(); }

void Terminal::resize() {
  winsize ws{};
  if (::ioctl(impl_->in_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resize_term(ws.ws_row, ws.ws_col);
  impl_->full = true;
  if (!impl_->suspended) impl_->paint();
}

void terminal_emergency_restore() {
  if (g_screen != nullptr) {
    set_term(g_screen);
    if (!isendwin()) endwin();
  }
}

}  // namespace satcon
