// The renderer and keyboard over a pseudo-terminal, read back through libvterm.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen/terminal.h"

namespace satcon {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// A pseudo-terminal whose far side is a libvterm screen, fed by a reader thread.
class VirtualTerminal {
 public:
  VirtualTerminal(int rows, int cols, const char* term) : cols_(cols) {
    setenv("TERM", term, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    stop_ = eventfd(0, 0);
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vs_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(vs_, 1);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~VirtualTerminal() {
    hang_up();
    close(stop_);
    vterm_free(vt_);
  }

  int slave() const { return slave_; }
  void type(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closes the terminal's far side, as when the window it ran in goes away.
  void hang_up() {
    if (master_ < 0) return;
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    reader_.join();
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
  }

  // Waits until `cond` holds on the emulated screen; true if it did within the patience.
  bool wait_for(const std::function<bool()>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, cond);
  }
  // Resizes the terminal, as a window manager would, and tells the process.
  void resize(int rows, int cols) {
    {
      std::lock_guard lock(mu_);
      vterm_set_size(vt_, rows, cols);
      cols_ = cols;
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);
    raise(SIGWINCH);
  }
  // Runs `f` on the emulated screen as it is now.
  void inspect(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    f();
  }

  // Only from inside wait_for or inspect (they hold the lock).
  std::u32string row(int r) const {
    std::u32string s;
    for (int c = 0; c < cols_; ++c) {
      const uint32_t ch = cell(r, c).chars[0];
      s += ch == 0 ? U' ' : static_cast<char32_t>(ch);
    }
    return s;
  }
  VTermScreenCell cell(int r, int c) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vs_, VTermPos{r, c}, &cell);
    return cell;
  }
  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }

 private:
  void read_loop() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      vterm_input_write(vt_, buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  int cols_;
  int master_ = -1, slave_ = -1, stop_ = -1;
  VTerm* vt_ = nullptr;
  VTermScreen* vs_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
};

int fg_index(const VTermScreenCell& c) { return VTERM_COLOR_IS_INDEXED(&c.fg) ? c.fg.indexed.idx : -1; }

class TerminalTest : public testing::Test {};

// What the console's event loop does for the terminal: wait for its input, decode it.
bool wait_input(Terminal& term, int timeout_ms) {
  pollfd p{term.input_fd(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  term.on_input();
  return true;
}

// The next key code, waiting for input as long as it takes (generously bounded).
int read_key(Terminal& term) {
  for (int tries = 0; !term.has_key() && tries < 300; ++tries) wait_input(term, 100);
  return term.has_key() ? term.next_key() : -1;
}

TEST_F(TerminalTest, PaintsGlyphsColoursAndTheCursor) {
  TextScreen model;
  model.write(std::string("\x01\x02\x03\x7f\x80\xb3\xdb\xe1\xff|A\x00|", 13));
  model.gotoxy(2, 1);
  const int colors[] = {1, 4, 7, 12, 14, 20};
  for (const int c : colors) {
    model.set_color(c);
    model.write("#");
  }
  model.gotoxy(5, 10);

  struct Case {
    const char* term;
    // Terminal colour index and bold, for each colour written above.
    struct Look {
      int index;
      bool bold;
    } looks[6];
  };
  const Case cases[] = {
      // 16 colours: the bright ones are colours 8-15.
      {"xterm-256color", {{4, false}, {1, false}, {7, false}, {9, false}, {11, false}, {1, false}}},
      // 8 colours: bright by bold.
      {"xterm", {{4, false}, {1, false}, {7, false}, {1, true}, {3, true}, {1, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    VirtualTerminal vt(25, 80, c.term);
    auto term = Terminal::start(model, vt.slave(), vt.slave());
    ASSERT_NE(term, nullptr);
    EXPECT_TRUE(vt.wait_for([&] { return vt.row(0).substr(0, 13) == U"☺☻♥⌂Ç│█ß\u00a0|A |"; }))
        << "glyphs";
    EXPECT_TRUE(vt.wait_for([&] { return vt.cursor().row == 4 && vt.cursor().col == 9; })) << "cursor";
    ASSERT_TRUE(vt.wait_for([&] { return vt.row(1).substr(0, 6) == U"######"; }));
    vt.inspect([&] {
      for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(testing::Message() << "colour " << colors[i]);
        const VTermScreenCell cell = vt.cell(1, i);
        EXPECT_EQ(fg_index(cell), c.looks[i].index);
        EXPECT_EQ(cell.attrs.bold != 0, c.looks[i].bold);
        EXPECT_EQ(cell.attrs.blink != 0, colors[i] >= 16);
        EXPECT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg) && cell.bg.indexed.idx == 0) << "black background";
      }
    });
  }
}

TEST_F(TerminalTest, PutOffPaintsAreDoneBeforeWaiting) {
  TextScreen model;
  VirtualTerminal vt(25, 80, "xterm-256color");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);

  // A burst: every present right after a paint is put off; the wait paints the last state.
  model.window(1, 1, 24, 80);
  for (int i = 0; i < 50; ++i) {
    model.gotoxy(24, 1);
    model.writef("frame %d\n", i);
    term->present();
  }
  term->paint_pending();
  EXPECT_TRUE(vt.wait_for([&] { return vt.row(22).substr(0, 8) == U"frame 49"; }));

  model.gotoxy(1, 1);
  model.write("typed before the key");
  term->present();
  term->present();
  vt.type("k");
  term->paint_pending();
  EXPECT_EQ(read_key(*term), 'k');
  EXPECT_TRUE(vt.wait_for([&] { return vt.row(0).substr(0, 20) == U"typed before the key"; }));

  // After the terminal was handed to a shell, everything is painted again.
  term->suspend();
  const char shell[] = "\x1b[H\x1b[2Jshell output";
  ASSERT_GT(::write(vt.slave(), shell, sizeof shell - 1), 0);
  EXPECT_TRUE(vt.wait_for([&] { return vt.row(0).substr(0, 12) == U"shell output"; }));
  term->resume();
  EXPECT_TRUE(vt.wait_for([&] {
    return vt.row(0).substr(0, 20) == U"typed before the key" && vt.row(22).substr(0, 8) == U"frame 49";
  }));
}

TEST_F(TerminalTest, SmallTerminalShowsWhatFitsAndSaysSo) {
  TextScreen model;
  model.write(std::string(80, 'x'));
  model.gotoxy(19, 1);
  model.write("row 19");
  model.gotoxy(25, 1);
  model.write("menu");
  VirtualTerminal vt(20, 60, "xterm-256color");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  EXPECT_TRUE(vt.wait_for([&] {
    return vt.row(0) == std::u32string(60, U'x') && vt.row(18).substr(0, 6) == U"row 19" &&
           vt.row(19).find(U"wants a terminal of at least 80x25") != std::u32string::npos;
  }));
  // The notice keeps its line while the model changes under it.
  model.gotoxy(20, 1);
  model.write("row 20 changed");
  model.gotoxy(2, 1);
  model.write("row 2 changed");
  term->present();
  term->paint_pending();
  EXPECT_TRUE(vt.wait_for([&] {
    return vt.row(1).substr(0, 13) == U"row 2 changed" &&
           vt.row(19).find(U"wants a terminal of at least 80x25") != std::u32string::npos;
  }));

  // Grown to full size: all of it is painted again and the notice is gone.
  vt.resize(25, 80);
  term->resize();
  EXPECT_TRUE(vt.wait_for([&] {
    return vt.row(0) == std::u32string(80, U'x') && vt.row(19).substr(0, 15) == U"row 20 changed " &&
           vt.row(24).substr(0, 5) == U"menu ";
  }));
  wait_input(*term, 0);
  EXPECT_FALSE(term->has_key()) << "a resize is not a key";
}

TEST_F(TerminalTest, KeysArriveAsPcCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"letter", "a", {'a'}},
      {"enter", "\r", {13}},
      {"line feed", "\n", {13}},
      {"delete as backspace", "\x7f", {8}},
      {"ctrl-h as backspace", "\x08", {8}},
      {"tab", "\t", {9}},
      {"escape alone", "\x1b", {27}},
      {"CP437 letter from UTF-8", "\xc3\xa9", {0x82}},
      {"F1", "\x1bOP", {0, 0x3B}},
      {"F10", "\x1b[21~", {0, 0x44}},
      {"F11", "\x1b[23~", {0, 0x85}},
      {"F12", "\x1b[24~", {0, 0x86}},
      {"Home", "\x1bOH", {0, 0x47}},
      {"Up", "\x1bOA", {0, 0x48}},
      {"PgUp", "\x1b[5~", {0, 0x49}},
      {"Left", "\x1bOD", {0, 0x4B}},
      {"Right", "\x1bOC", {0, 0x4D}},
      {"End", "\x1bOF", {0, 0x4F}},
      {"Down", "\x1bOB", {0, 0x50}},
      {"PgDn", "\x1b[6~", {0, 0x51}},
      {"Ins", "\x1b[2~", {0, 0x52}},
      {"Del", "\x1b[3~", {0, 0x53}},
      {"ctrl-c is never a key", "\x03z", {'z'}},
      {"key without a PC code is dropped", "\x1b[1;5P" "q", {'q'}},
  };
  TextScreen model;
  VirtualTerminal vt(25, 80, "xterm");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  // Ctrl-C must raise SIGINT (which the console ignores), so the line keeps ISIG.
  termios tio{};
  ASSERT_EQ(tcgetattr(vt.slave(), &tio), 0);
  EXPECT_NE(tio.c_lflag & ISIG, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  EXPECT_FALSE(term->has_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt.type(c.bytes);
    std::vector<int> got;
    for (std::size_t i = 0; i < c.codes.size(); ++i) got.push_back(read_key(*term));
    EXPECT_EQ(got, c.codes);
  }
  // Nothing is left over, and a waiting key is not used up by asking.
  EXPECT_FALSE(term->has_key());
  vt.type("\x1b[6~");
  while (!term->has_key()) ASSERT_TRUE(wait_input(*term, 30000));
  EXPECT_TRUE(term->has_key());
  EXPECT_EQ(term->next_key(), 0);
  EXPECT_TRUE(term->has_key());  // the second code counts
  EXPECT_EQ(term->next_key(), 0x51);
  sigaction(SIGINT, &old_int, nullptr);
}

TEST_F(TerminalTest, KeysQueueUpToTheirRoomAndAHangUpIsNoticed) {
  TextScreen model;
  VirtualTerminal vt(25, 80, "xterm");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  // Typed ahead of the console: taken in as far as the queue has room, the rest stays in the
  // line and comes as the queue empties, in order.
  std::string typed;
  for (int i = 0; i < 200; ++i) typed += static_cast<char>('a' + i % 26);
  vt.type(typed);
  std::string got;
  while (got.size() < typed.size()) {
    const int k = read_key(*term);
    ASSERT_GE(k, 0);
    got += static_cast<char>(k);
  }
  EXPECT_EQ(got, typed);
  EXPECT_FALSE(term->gone());

  // A terminal that goes away: nobody can type any more.
  vt.hang_up();
  for (int tries = 0; !term->gone() && tries < 300; ++tries) wait_input(*term, 100);
  EXPECT_TRUE(term->gone());
  EXPECT_FALSE(term->wants_input());
}

TEST_F(TerminalTest, RefusesWhatIsNotATerminal) {
  TextScreen model;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  errno = 0;
  EXPECT_EQ(Terminal::start(model, p[0], p[1]), nullptr);
  EXPECT_EQ(errno, ENOTTY);
  close(p[0]);
  close(p[1]);

  VirtualTerminal unknown(25, 80, "no-such-terminal-type");
  EXPECT_EQ(Terminal::start(model, unknown.slave(), unknown.slave()), nullptr);
}

TEST_F(TerminalTest, EmergencyRestoreGivesTheLineBack) {
  TextScreen model;
  terminal_emergency_restore();  // none active: nothing to do
  VirtualTerminal vt(25, 80, "xterm");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  errno = 0;
  EXPECT_EQ(Terminal::start(model, vt.slave(), vt.slave()), nullptr) << "one terminal at a time";
  EXPECT_EQ(errno, EBUSY);
  termios tio{};
  ASSERT_EQ(tcgetattr(vt.slave(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & ICANON, 0u);
  terminal_emergency_restore();
  terminal_emergency_restore();
  ASSERT_EQ(tcgetattr(vt.slave(), &tio), 0);
  EXPECT_NE(tio.c_lflag & ICANON, 0u);
  EXPECT_NE(tio.c_lflag & ECHO, 0u);
}

}  // namespace
}  // namespace satcon
