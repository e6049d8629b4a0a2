// The ncursesw renderer and keyboard. This is the only file that includes <curses.h>: its
// macros (erase, clear, move, refresh, timeout, ...) would clash with ordinary names elsewhere.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1  // the wide-character (ncursesw) interface
#endif
#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "cp437/cp437.h"
#include "screen/screen.h"

namespace satcon {

namespace {

// A paint within this long of the last one is put off, so a burst of frames costs one paint.
constexpr auto kPaintInterval = std::chrono::milliseconds(10);
// How long a lone Escape waits for the rest of a key's sequence.
constexpr int kEscDelayMs = 25;
constexpr char kSmallNotice[] = " The console wants a terminal of at least 80x25 ";

// The PC's colour order (1 blue, 2 green, 3 cyan, 4 red, ...) in curses colour numbers.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Modifiers as terminals number them in their key names, the digit less one (kRIT5 is Ctrl-Right).
constexpr unsigned kShift = 1, kAlt = 2, kCtrl = 4;

// A key of the PC's keyboard that gives no character: its second code alone and with each
// modifier held (0 where the PC has none, and the plain code stands).
struct PcKey {
  uint8_t plain, shift, ctrl, alt;
};

// The PC's keyboard looks at Alt first, then Ctrl, then Shift: of several modifiers held, the
// first of these the key has a code for counts.
int second_code(const PcKey& k, unsigned mods) {
  if ((mods & kAlt) != 0 && k.alt != 0) return k.alt;
  if ((mods & kCtrl) != 0 && k.ctrl != 0) return k.ctrl;
  if ((mods & kShift) != 0 && k.shift != 0) return k.shift;
  return k.plain;
}

constexpr PcKey kFunctionKeys[12] = {
    {scan::kF1, scan::kShiftF1, scan::kCtrlF1, scan::kAltF1},
    {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A}, {0x3E, 0x57, 0x61, 0x6B}, {0x3F, 0x58, 0x62, 0x6C},
    {0x40, 0x59, 0x63, 0x6D}, {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F}, {0x43, 0x5C, 0x66, 0x70},
    {scan::kF10, 0x5D, 0x67, 0x71},
    {scan::kF11, scan::kShiftF11, scan::kCtrlF11, scan::kAltF11},
    {scan::kF12, scan::kShiftF12, scan::kCtrlF12, scan::kAltF12},
};
constexpr PcKey kHomeKey{scan::kHome, scan::kHome, scan::kCtrlHome, scan::kAltHome};
constexpr PcKey kUpKey{scan::kUp, scan::kUp, scan::kCtrlUp, scan::kAltUp};
constexpr PcKey kPgUpKey{scan::kPgUp, scan::kPgUp, scan::kCtrlPgUp, scan::kAltPgUp};
constexpr PcKey kLeftKey{scan::kLeft, scan::kLeft, scan::kCtrlLeft, scan::kAltLeft};
constexpr PcKey kCenterKey{scan::kCenter, scan::kCenter, scan::kCtrlCenter, 0};
constexpr PcKey kRightKey{scan::kRight, scan::kRight, scan::kCtrlRight, scan::kAltRight};
constexpr PcKey kEndKey{scan::kEnd, scan::kEnd, scan::kCtrlEnd, scan::kAltEnd};
constexpr PcKey kDownKey{scan::kDown, scan::kDown, scan::kCtrlDown, scan::kAltDown};
constexpr PcKey kPgDnKey{scan::kPgDn, scan::kPgDn, scan::kCtrlPgDn, scan::kAltPgDn};
constexpr PcKey kInsKey{scan::kIns, scan::kIns, scan::kCtrlIns, scan::kAltIns};
constexpr PcKey kDelKey{scan::kDel, scan::kDel, scan::kCtrlDel, scan::kAltDel};
// Reached only as Shift-Tab: a plain Tab is a character.
constexpr PcKey kTabKey{scan::kShiftTab, scan::kShiftTab, scan::kCtrlTab, scan::kAltTab};

// A key of the terminal description by its capability name, as the PC key it stands for (or
// the character it types) with the modifiers it implies.
struct NamedKey {
  const char* cap;
  const PcKey* key;  // null: the key types `ch`
  unsigned mods;
  char ch;
};
constexpr NamedKey kNamedKeys[] = {
    {"khome", &kHomeKey, 0, 0}, {"kcuu1", &kUpKey, 0, 0},   {"kpp", &kPgUpKey, 0, 0},
    {"kcub1", &kLeftKey, 0, 0}, {"kcuf1", &kRightKey, 0, 0}, {"kend", &kEndKey, 0, 0},
    {"kcud1", &kDownKey, 0, 0}, {"knp", &kPgDnKey, 0, 0},   {"kich1", &kInsKey, 0, 0},
    {"kdch1", &kDelKey, 0, 0},  {"kcbt", &kTabKey, kShift, 0},
    // Shift-Up and Shift-Down under their scrolling names.
    {"kri", &kUpKey, kShift, 0}, {"kind", &kDownKey, kShift, 0},
    // The VT220's editing keypad names Home and End Find and Select.
    {"kfnd", &kHomeKey, 0, 0}, {"kslt", &kEndKey, 0, 0},
    // The numeric keypad in application mode, as the cursor keys it doubles as on a PC.
    {"ka1", &kHomeKey, 0, 0}, {"ka2", &kUpKey, 0, 0},      {"ka3", &kPgUpKey, 0, 0},
    {"kb1", &kLeftKey, 0, 0}, {"kb2", &kCenterKey, 0, 0},  {"kb3", &kRightKey, 0, 0},
    {"kc1", &kEndKey, 0, 0},  {"kc2", &kDownKey, 0, 0},    {"kc3", &kPgDnKey, 0, 0},
    {"kbeg", &kCenterKey, 0, 0}, {"kp5", &kCenterKey, 0, 0}, {"kpZRO", &kInsKey, 0, 0},
    {"kpDOT", &kDelKey, 0, 0},
    {"kpADD", nullptr, 0, '+'}, {"kpSUB", nullptr, 0, '-'}, {"kpMUL", nullptr, 0, '*'},
    {"kpDIV", nullptr, 0, '/'}, {"kpCMA", nullptr, 0, ','}, {"kpEQL", nullptr, 0, '='},
};
// Cursor-block keys whose names take a modifier digit: kRIT5 is Ctrl-Right; without a digit
// the name is the shifted key.
constexpr struct {
  const char* base;
  const PcKey* key;
} kModifiedKeys[] = {
    {"kHOM", &kHomeKey}, {"kUP", &kUpKey},   {"kPRV", &kPgUpKey}, {"kLFT", &kLeftKey}, {"kRIT", &kRightKey},
    {"kEND", &kEndKey},  {"kDN", &kDownKey}, {"kNXT", &kPgDnKey}, {"kIC", &kInsKey},   {"kDC", &kDelKey},
};
// Past F12, xterm and the terminals that follow it number the function keys on in groups of
// twelve: Shift, Ctrl, Ctrl+Shift, Alt, Alt+Shift (kf13 is Shift-F1, kf25 Ctrl-F1, kf49 Alt-F1).
constexpr unsigned kFunctionGroups[] = {0, kShift, kCtrl, kCtrl | kShift, kAlt, kAlt | kShift};
constexpr int kFunctionKeyNames = 63;  // kf1-kf63, the most terminfo names

// The second code Alt gives with each ASCII character: the scan code of the key that types it
// (US layout, either case), 0 where the PC gives the character itself (Alt-Space).
constexpr std::array<uint8_t, 128> make_alt_codes() {
  std::array<uint8_t, 128> t{};
  const auto row = [&t](const char* keys, const char* shifted, int first) {
    for (int i = 0; keys[i] != '\0'; ++i) {
      t[static_cast<uint8_t>(keys[i])] = static_cast<uint8_t>(first + i);
      t[static_cast<uint8_t>(shifted[i])] = static_cast<uint8_t>(first + i);
    }
  };
  row("qwertyuiop[]", "QWERTYUIOP{}", scan::kAltQ);
  row("asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E);
  row("\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B);
  row("1234567890-=", "!@#$%^&*()_+", scan::kAlt1);
  return t;
}
constexpr std::array<uint8_t, 128> kAltCodes = make_alt_codes();

// Alt with a control character is Alt with the key that typed it (Ctrl-Q is the Q key).
int alt_code(wint_t c) {
  if (c >= 1 && c <= 26) c = static_cast<wint_t>('a' + c - 1);
  else if (c >= 28 && c < 32) c = static_cast<wint_t>("\\]6-"[c - 28]);
  return c < 128 ? kAltCodes[c] : 0;
}

// A key of the terminal as curses reports it, resolved at start for this terminal's description.
struct KeyEntry {
  int code;          // curses key code
  const PcKey* key;  // null: the key types `ch`
  unsigned mods;
  char ch;
};

// Whether $TERM names a terminal description that can place the cursor; else `why` says what
// is wrong and what to set. Reads the description only: the terminal is not touched.
bool terminal_type_usable(int fd, std::string& why);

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
  bool job_control = true;  // SIGTSTP was not ignored at start
  short pairs = 0;        // colour pairs set up: 0 (none), 8 (bright by A_BOLD) or 16
  Clock::time_point last_paint{};
  // Key codes decoded but not yet taken: a ring, two codes a key at the most.
  static constexpr int kQueueSize = 64;
  int queue[kQueueSize] = {};
  int q_head = 0;
  int queued = 0;
  bool hung_up = false;
  std::vector<KeyEntry> keys;  // this terminal's keys without a character
  struct Input {
    int rc;      // ERR, OK (a character) or KEY_CODE_YES (a key code)
    wint_t wc;
  };
  Input held{ERR, 0};     // read past the end of a broken control sequence, decoded next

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
    if (utf8) return static_cast<wchar_t>(kCp437[b]);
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

  // Turns what curses has into PC key codes in the queue, without waiting (but for the rest of
  // a key's sequence, as curses itself does), while there is room. True when a code is queued.
  bool fetch() {
    while (room()) {
      const Input got = next(0);
      if (got.rc == ERR) break;
      decode(got, 0);
    }
    return queued > 0;
  }

  // Whether the input descriptor reports a hang-up or an error.
  bool input_failed() const {
    pollfd p{in_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // The held input, else what curses has, waiting up to delay_ms for it.
  Input next(int delay_ms) {
    Input got = held;
    held.rc = ERR;
    if (got.rc != ERR) return got;
    if (delay_ms > 0) wtimeout(stdscr, delay_ms);
    got.rc = wget_wch(stdscr, &got.wc);
    if (delay_ms > 0) nodelay(stdscr, TRUE);
    return got;
  }

  // A key without a character: 0, then its scan code.
  void push_scan(int scan_code) {
    push(0);
    push(scan_code);
  }

  void decode(const Input& got, unsigned mods) {
    if (got.rc == KEY_CODE_YES) {
      key(static_cast<int>(got.wc), mods);
    } else if (got.wc == 27 && mods == 0) {
      escape();
    } else {
      character(got.wc, mods);
    }
  }

  // An Escape curses matched to no key: alone when nothing came within the escape delay (curses
  // has waited for it already), else Alt with the key that follows, or the start of a control
  // sequence the terminal description does not name, which is dropped whole rather than typed
  // as its characters.
  void escape() {
    const Input got = next(0);
    if (got.rc == ERR) {
      push(27);
    } else if (got.rc == OK && (got.wc == L'[' || got.wc == L'O') && skip_sequence(got.wc == L'[')) {
      // dropped
    } else {
      decode(got, kAlt);
    }
  }

  // The rest of a control sequence: CSI takes parameter and intermediate bytes up to a final
  // byte, SS3 one byte. False when nothing followed the introducer, which is then Alt-[ or
  // Alt-O. Reads a byte at a time and stores none of it, so no sequence is too long.
  bool skip_sequence(bool csi) {
    for (bool first = true;; first = false) {
      const Input got = next(kEscDelayMs);
      if (got.rc == ERR) return !first;
      const bool ascii = got.rc == OK && got.wc >= 0x20 && got.wc < 0x7F;
      if (ascii && (!csi || got.wc >= 0x40)) return true;  // the final byte
      if (!ascii) {
        held = got;  // no part of a sequence: the next key
        return !first;
      }
    }
  }

  void key(int code, unsigned mods) {
    if (code == KEY_RESIZE) {
      if ((mods & kAlt) != 0) push(27);
      full = true;
      if (!suspended) paint();
    } else if (code == KEY_ENTER) {
      character(L'\r', mods);
    } else if (code == KEY_BACKSPACE) {
      character(8, mods);
    } else if (code == KEY_SUSPEND) {
      character(0x1A, mods);  // Ctrl-Z, where the description names it
    } else {
      for (const KeyEntry& k : keys)
        if (k.code == code) {
          if (k.key == nullptr) return character(static_cast<wint_t>(k.ch), mods | k.mods);
          return push_scan(second_code(*k.key, mods | k.mods));
        }
      // Keys the PC's keyboard has no counterpart for are dropped.
    }
  }

  void character(wint_t wc, unsigned mods) {
    const bool alt = (mods & kAlt) != 0;
    if (wc == 3) {
      // Ctrl-C is the interrupt key, never a key, even if the terminal passed it through.
    } else if (wc == 0x1A && !alt && stop_for_job_control()) {
      // Ctrl-Z suspended the console and it is back.
    } else if (wc == L'\r' || wc == L'\n') {
      if (alt) push_scan(scan::kAltEnter); else push(13);
    } else if (wc == 8 || wc == 127) {
      if (alt) push_scan(scan::kAltBackspace); else push(8);
    } else if (wc == L'\t' && alt) {
      push_scan(scan::kAltTab);
    } else if (wc == 27 && alt) {
      push_scan(scan::kAltEsc);
    } else if (wc == 0) {
      // Ctrl-@ is a two-code key on a PC; a bare 0 would swallow the next key as a scan code.
      push_scan(3);
    } else if (wc < 0x80) {
      const int code = alt ? alt_code(wc) : 0;
      if (code != 0) push_scan(code); else push(static_cast<int>(wc));
    } else {
      for (int b = 0x80; b < 0x100; ++b)
        if (static_cast<wchar_t>(kCp437[b]) == static_cast<wchar_t>(wc)) {
          push(b);
          break;
        }
      // Characters the PC's keyboard could not type are dropped.
    }
  }

  // Ctrl-Z, which raw mode hands over as a byte: stops the console's process group as the
  // terminal's suspend key would, with the terminal given back while stopped and taken again,
  // all repainted, when continued. Done here, between keys, rather than in a signal handler,
  // so it never cuts into a paint. False, and Ctrl-Z is an ordinary key, when SIGTSTP is
  // ignored at start (as a shell without job control leaves it): nothing would continue the
  // console.
  bool stop_for_job_control() {
    if (!job_control) return false;
    struct sigaction old {}, dfl {};
    sigaction(SIGTSTP, nullptr, &old);
    if (!suspended) {
      def_prog_mode();
      endwin();
    }
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, nullptr);
    sigset_t tstp, mask;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
    // Stops here until continued; in an orphaned process group (no shell to continue it) the
    // kernel discards the signal and this returns at once.
    kill(0, SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTSTP, &old, nullptr);
    if (!suspended) {
      reset_prog_mode();
      full = true;
      paint();
    }
    return true;
  }

  // Looks up this terminal's keys without a character by their capability names: curses
  // numbers the extended ones (kRIT5, ...) above KEY_MAX as it loads the description.
  void add_key(const char* cap, const PcKey* key, unsigned mods, char ch) {
    const char* seq = tigetstr(cap);
    if (seq == nullptr || seq == reinterpret_cast<char*>(-1)) return;
    const int code = key_defined(seq);
    if (code > 0) keys.push_back({code, key, mods, ch});  // 0: bound to no key; -1: a prefix of others
  }
  void resolve_keys() {
    for (const NamedKey& k : kNamedKeys) add_key(k.cap, k.key, k.mods, k.ch);
    char name[16];
    for (const auto& k : kModifiedKeys) {
      add_key(k.base, k.key, kShift, 0);
      for (unsigned digit = 2; digit <= 8; ++digit) {
        std::snprintf(name, sizeof name, "%s%u", k.base, digit);
        add_key(name, k.key, digit - 1, 0);
      }
    }
    for (int n = 1; n <= kFunctionKeyNames; ++n) {
      std::snprintf(name, sizeof name, "kf%d", n);
      add_key(name, &kFunctionKeys[(n - 1) % 12], kFunctionGroups[(n - 1) / 12], 0);
    }
  }
};

std::unique_ptr<Terminal> Terminal::start(const TextScreen& screen, std::string* why) {
  return start(screen, STDIN_FILENO, STDOUT_FILENO, why);
}

std::unique_ptr<Terminal> Terminal::start(const TextScreen& screen, int in_fd, int out_fd, std::string* why) {
  std::string reason;
  if (g_screen != nullptr) {
    if (why != nullptr) *why = "the terminal is already taken";
    errno = EBUSY;
    return nullptr;
  }
  if (!isatty(in_fd) || !isatty(out_fd)) {
    if (why != nullptr) *why = std::string("needs a terminal on standard input and output: ") + std::strerror(ENOTTY);
    errno = ENOTTY;
    return nullptr;
  }
  // Before newterm, which would already write to the terminal and change its modes.
  if (!terminal_type_usable(out_fd, reason)) {
    if (why != nullptr) *why = reason;
    errno = ENOTTY;
    return nullptr;
  }
  std::setlocale(LC_ALL, "");
  auto impl = std::make_unique<Impl>(screen);
  impl->utf8 = MB_CUR_MAX > 1;
  // Before newterm, which installs its own SIGTSTP handler where the signal is at its default
  // (the console catches it first, to stop between paints).
  struct sigaction tstp {};
  sigaction(SIGTSTP, nullptr, &tstp);
  impl->job_control = tstp.sa_handler != SIG_IGN;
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
    if (why != nullptr) *why = std::string("cannot open the terminal: ") + std::strerror(err);
    errno = err;
    return nullptr;
  }
  impl->in_fd = in_copy;
  impl->scr = newterm(nullptr, impl->out, impl->in);
  if (impl->scr == nullptr) {
    std::fclose(impl->in);
    std::fclose(impl->out);
    if (why != nullptr) *why = "the terminal description for TERM cannot be used";
    errno = ENOTTY;
    return nullptr;
  }
  set_term(impl->scr);
  g_screen = impl->scr;
  set_escdelay(kEscDelayMs);
  // Raw, not cbreak: every key reaches the decoder, so no signal or flow-control character of
  // the line (Ctrl-\ quitting, Ctrl-S freezing the output, whatever stty set) acts behind the
  // console's back. Ctrl-C is then a byte the decoder drops, which also keeps the line from
  // flushing typed-ahead keys and unshown paint output as its interrupt character would; Ctrl-Z
  // is a byte the decoder turns into a job-control stop between keys.
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);  // every blocking wait is our own ppoll
  // No look for typed-ahead keys in the middle of a paint: on a busy line that look, a poll of
  // the terminal every few rows, cost more than the paint, and the paint ends as it would.
  typeahead(-1);
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  impl->resolve_keys();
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

bool Terminal::stop() { return impl_->stop_for_job_control(); }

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

// term.h defines a macro for every capability's name (lines, columns, tab, ...), so it comes
// after all other code.
#include <term.h>

namespace satcon {
namespace {

// $TERM as it may be shown in a message: printable ASCII, and not too long.
std::string printable_term(const char* term) {
  std::string s;
  for (const char* p = term; *p != '\0'; ++p) {
    if (s.size() == 40) return s + "...";
    s += (*p > 0x20 && *p < 0x7F) ? *p : '?';
  }
  return s;
}

bool terminal_type_usable(int fd, std::string& why) {
  constexpr char kExamples[] = "such as xterm-256color or linux";
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    why = std::string("TERM is not set; set it to the terminal's type, ") + kExamples;
    return false;
  }
  const std::string shown = printable_term(term);
  int err = 0;
  if (setupterm(term, fd, &err) != OK) {
    why = "no terminal description for TERM \"" + shown + "\"" +
          (err < 0 ? " (no terminfo database found)" : "") + "; set TERM to one this system has, " + kExamples;
    return false;
  }
  const char* cup = tigetstr("cup");
  const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
  del_curterm(cur_term);
  if (!addressable) {
    why = "the terminal type \"" + shown + "\" cannot place the cursor; set TERM to one that can, " + kExamples;
    return false;
  }
  return true;
}

}  // namespace
}  // namespace satcon
