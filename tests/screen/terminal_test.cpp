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

#include <gtest/gtest.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include "screen/screen.h"
#include "support/screen.h"

namespace satcon {
namespace {

using support::CellLook;
using support::Screen;

constexpr auto kPatience = std::chrono::seconds(10);

// A pseudo-terminal whose far side is a terminal emulator screen, fed by a reader thread. The
// screen (rows and columns from 1) is only handed out under the lock, to wait_for and inspect.
class VirtualTerminal {
 public:
  VirtualTerminal(int rows, int cols, const char* term) : screen_(rows, cols) {
    setenv("TERM", term, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    stop_ = eventfd(0, 0);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~VirtualTerminal() {
    hang_up();
    close(stop_);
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
  bool wait_for(const std::function<bool(const Screen&)>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return cond(screen_); });
  }
  // Resizes the terminal, as a window manager would, and tells the process.
  void resize(int rows, int cols) {
    {
      std::lock_guard lock(mu_);
      screen_.resize(rows, cols);
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);
    raise(SIGWINCH);
  }
  // Runs `f` on the emulated screen as it is now.
  void inspect(const std::function<void(const Screen&)>& f) {
    std::lock_guard lock(mu_);
    f(screen_);
  }
  // The screen as text, for failure messages.
  std::string dump() {
    std::lock_guard lock(mu_);
    return screen_.dump();
  }

  // Bytes the program has written; only from inside wait_for or inspect (they hold the lock).
  std::size_t received() const { return received_; }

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
      received_ += static_cast<std::size_t>(n);
      screen_.feed(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  Screen screen_;
  std::size_t received_ = 0;
  int master_ = -1, slave_ = -1, stop_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread reader_;
};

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
    EXPECT_TRUE(vt.wait_for([](const Screen& s) { return s.text(1, 1, 13) == "☺☻♥⌂Ç│█ß\u00a0|A |"; }))
        << "glyphs\n" << vt.dump();
    EXPECT_TRUE(vt.wait_for([](const Screen& s) { return s.cursor() == std::pair(5, 10); }))
        << "cursor\n" << vt.dump();
    ASSERT_TRUE(vt.wait_for([](const Screen& s) { return s.text(2, 1, 6) == "######"; })) << vt.dump();
    vt.inspect([&](const Screen& s) {
      for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(testing::Message() << "colour " << colors[i]);
        const CellLook look = s.look(2, i + 1);
        EXPECT_EQ(look.fg_index, c.looks[i].index);
        EXPECT_EQ(look.bold, c.looks[i].bold);
        EXPECT_EQ(look.blink, colors[i] >= 16);
        EXPECT_EQ(look.bg_index, 0) << "black background";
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
  EXPECT_TRUE(vt.wait_for([](const Screen& s) { return s.text(23, 1, 8) == "frame 49"; })) << vt.dump();

  model.gotoxy(1, 1);
  model.write("typed before the key");
  term->present();
  term->present();
  vt.type("k");
  term->paint_pending();
  EXPECT_EQ(read_key(*term), 'k');
  EXPECT_TRUE(vt.wait_for([](const Screen& s) { return s.text(1, 1, 20) == "typed before the key"; }))
      << vt.dump();

  // After the terminal was handed to a shell, everything is painted again.
  term->suspend();
  const char shell[] = "\x1b[H\x1b[2Jshell output";
  ASSERT_GT(::write(vt.slave(), shell, sizeof shell - 1), 0);
  EXPECT_TRUE(vt.wait_for([](const Screen& s) { return s.text(1, 1, 12) == "shell output"; })) << vt.dump();
  term->resume();
  EXPECT_TRUE(vt.wait_for([](const Screen& s) {
    return s.text(1, 1, 20) == "typed before the key" && s.text(23, 1, 8) == "frame 49";
  })) << vt.dump();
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
  EXPECT_TRUE(vt.wait_for([](const Screen& s) {
    return s.row(1) == std::string(60, 'x') && s.text(19, 1, 6) == "row 19" &&
           s.row(20).find("wants a terminal of at least 80x25") != std::string::npos;
  })) << vt.dump();
  // The notice keeps its line while the model changes under it.
  model.gotoxy(20, 1);
  model.write("row 20 changed");
  model.gotoxy(2, 1);
  model.write("row 2 changed");
  term->present();
  term->paint_pending();
  EXPECT_TRUE(vt.wait_for([](const Screen& s) {
    return s.text(2, 1, 13) == "row 2 changed" &&
           s.row(20).find("wants a terminal of at least 80x25") != std::string::npos;
  })) << vt.dump();

  // Grown to full size: all of it is painted again and the notice is gone.
  vt.resize(25, 80);
  term->resize();
  EXPECT_TRUE(vt.wait_for([](const Screen& s) {
    return s.row(1) == std::string(80, 'x') && s.text(20, 1, 15) == "row 20 changed " &&
           s.text(25, 1, 5) == "menu ";
  })) << vt.dump();
  wait_input(*term, 0);
  EXPECT_FALSE(term->has_key()) << "a resize is not a key";
}

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<int> codes;
};

// Types each case's bytes and reads as many codes as it expects, then checks nothing is left.
void expect_keys(VirtualTerminal& vt, Terminal& term, const std::vector<KeyCase>& cases) {
  const int patience_ms = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt.type(c.bytes);
    std::vector<int> got;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      while (!term.has_key() && wait_input(term, patience_ms)) {
      }
      if (!term.has_key()) break;  // a key the line or the decoder swallowed
      got.push_back(term.next_key());
    }
    EXPECT_EQ(got, c.codes);
    wait_input(term, 0);
    EXPECT_FALSE(term.has_key()) << "a code left behind";
    while (term.has_key()) term.next_key();
  }
}

// Ignores a signal for the life of the object.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int sig) : sig_(sig) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(sig_, &ign, &old_);
  }
  ~IgnoredSignal() { sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

TEST_F(TerminalTest, KeysArriveAsPcCodes) {
  const std::string long_sequence = "\x1b[" + std::string(5000, '1') + "~";
  const std::vector<KeyCase> cases = {
      {"letter", "a", {'a'}},
      {"enter", "\r", {13}},
      {"line feed", "\n", {13}},
      {"delete as backspace", "\x7f", {8}},
      {"ctrl-h as backspace", "\x08", {8}},
      {"tab", "\t", {9}},
      {"escape alone", "\x1b", {27}},
      {"CP437 letter from UTF-8", "\xc3\xa9", {0x82}},
      {"ctrl-@", std::string(1, '\0'), {0, 3}},
      {"ctrl-c is never a key", "\x03z", {'z'}},
      // The line's quit, stop and start characters are keys like any other.
      {"ctrl-backslash", "\x1c", {0x1C}},
      {"ctrl-s", "\x13", {0x13}},
      {"ctrl-q", "\x11", {0x11}},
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
      {"Shift-Tab", "\x1b[Z", {0, 0x0F}},
      {"keypad centre", "\x1bOE", {0, 0x4C}},
      {"keypad plus", "\x1bOk", {'+'}},
      // Alt is Escape and the key: the key's Alt code, whatever the case or Ctrl.
      {"alt-q", "\x1bq", {0, 0x10}},
      {"alt-shift-q", "\x1bQ", {0, 0x10}},
      {"alt-ctrl-q", "\x1b\x11", {0, 0x10}},
      {"alt-p", "\x1bp", {0, 0x19}},
      {"alt-a", "\x1b" "a", {0, 0x1E}},
      {"alt-l", "\x1bl", {0, 0x26}},
      {"alt-z", "\x1bz", {0, 0x2C}},
      {"alt-m", "\x1bm", {0, 0x32}},
      {"alt-1", "\x1b" "1", {0, 0x78}},
      {"alt-shift-1", "\x1b!", {0, 0x78}},
      {"alt-0", "\x1b" "0", {0, 0x81}},
      {"alt-equals", "\x1b=", {0, 0x83}},
      {"alt-slash", "\x1b/", {0, 0x35}},
      {"alt-enter", "\x1b\r", {0, 0x1C}},
      {"alt-backspace", "\x1b\x7f", {0, 0x0E}},
      {"alt-tab", "\x1b\t", {0, 0xA5}},
      {"alt-escape", "\x1b\x1b", {0, 0x01}},
      {"alt-space is a space", "\x1b ", {' '}},
      {"alt-[ alone", "\x1b[", {0, 0x1A}},
      {"alt-O alone", "\x1bO", {0, 0x18}},
      {"alt with a cursor key sent as Escape and the key", "\x1b\x1bOC", {0, 0x9D}},
      {"alt with a function key sent as Escape and the key", "\x1b\x1b[21~", {0, 0x71}},
      // Keys the terminal reports with a modifier, by the enhanced keyboard's codes.
      {"ctrl-right", "\x1b[1;5C", {0, 0x74}},
      {"ctrl-left", "\x1b[1;5D", {0, 0x73}},
      {"ctrl-end", "\x1b[1;5F", {0, 0x75}},
      {"ctrl-pgdn", "\x1b[6;5~", {0, 0x76}},
      {"ctrl-home", "\x1b[1;5H", {0, 0x77}},
      {"ctrl-pgup", "\x1b[5;5~", {0, 0x84}},
      {"ctrl-up", "\x1b[1;5A", {0, 0x8D}},
      {"ctrl-down", "\x1b[1;5B", {0, 0x91}},
      {"ctrl-ins", "\x1b[2;5~", {0, 0x92}},
      {"ctrl-del", "\x1b[3;5~", {0, 0x93}},
      {"alt-home", "\x1b[1;3H", {0, 0x97}},
      {"alt-up", "\x1b[1;3A", {0, 0x98}},
      {"alt-pgup", "\x1b[5;3~", {0, 0x99}},
      {"alt-left", "\x1b[1;3D", {0, 0x9B}},
      {"alt-right", "\x1b[1;3C", {0, 0x9D}},
      {"alt-end", "\x1b[1;3F", {0, 0x9F}},
      {"alt-down", "\x1b[1;3B", {0, 0xA0}},
      {"alt-pgdn", "\x1b[6;3~", {0, 0xA1}},
      {"alt-ins", "\x1b[2;3~", {0, 0xA2}},
      {"alt-del", "\x1b[3;3~", {0, 0xA3}},
      {"shift-right is right", "\x1b[1;2C", {0, 0x4D}},
      {"shift-up is up", "\x1b[1;2A", {0, 0x48}},
      {"shift-pgdn is pgdn", "\x1b[6;2~", {0, 0x51}},
      {"ctrl-alt-right: alt counts", "\x1b[1;7C", {0, 0x9D}},
      {"ctrl-shift-left: ctrl counts", "\x1b[1;6D", {0, 0x73}},
      {"shift-F1", "\x1b[1;2P", {0, 0x54}},
      {"shift-F10", "\x1b[21;2~", {0, 0x5D}},
      {"ctrl-F1", "\x1b[1;5P", {0, 0x5E}},
      {"ctrl-F10", "\x1b[21;5~", {0, 0x67}},
      {"ctrl-shift-F1: ctrl counts", "\x1b[1;6P", {0, 0x5E}},
      {"alt-F1", "\x1b[1;3P", {0, 0x68}},
      {"alt-F10", "\x1b[21;3~", {0, 0x71}},
      {"alt-shift-F2: alt counts", "\x1b[1;4Q", {0, 0x69}},
      {"shift-F11", "\x1b[23;2~", {0, 0x87}},
      {"shift-F12", "\x1b[24;2~", {0, 0x88}},
      {"ctrl-F11", "\x1b[23;5~", {0, 0x89}},
      {"ctrl-F12", "\x1b[24;5~", {0, 0x8A}},
      {"alt-F11", "\x1b[23;3~", {0, 0x8B}},
      {"alt-F12", "\x1b[24;3~", {0, 0x8C}},
      // Sequences the description does not name are dropped whole, not typed as characters.
      {"unnamed CSI sequence", "\x1b[99~" "q", {'q'}},
      {"unnamed SS3 sequence", "\x1bOz" "q", {'q'}},
      {"overlong CSI sequence", long_sequence + "q", {'q'}},
      {"sequence cut short by a key", "\x1b[1;" "\x7f", {8}},
  };
  TextScreen model;
  VirtualTerminal vt(25, 80, "xterm");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  // Raw: no character of the line's own (interrupt, quit, suspend, flow control) acts.
  termios tio{};
  ASSERT_EQ(tcgetattr(vt.slave(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);

  EXPECT_FALSE(term->has_key());
  expect_keys(vt, *term, cases);
  // A waiting key is not used up by asking.
  vt.type("\x1b[6~");
  while (!term->has_key()) ASSERT_TRUE(wait_input(*term, 30000));
  EXPECT_TRUE(term->has_key());
  EXPECT_EQ(term->next_key(), 0);
  EXPECT_TRUE(term->has_key());  // the second code counts
  EXPECT_EQ(term->next_key(), 0x51);
}

TEST_F(TerminalTest, KeysComeFromTheTerminalsOwnDescription) {
  // The Linux console sends other sequences, and names Ctrl-Z its suspend key. With SIGTSTP
  // ignored nothing could continue a stopped console, so Ctrl-Z is then a key.
  IgnoredSignal no_job_control(SIGTSTP);
  const std::vector<KeyCase> cases = {
      {"F1", "\x1b[[A", {0, 0x3B}},
      {"F5", "\x1b[[E", {0, 0x3F}},
      {"Home", "\x1b[1~", {0, 0x47}},
      {"End", "\x1b[4~", {0, 0x4F}},
      {"keypad centre", "\x1b[G", {0, 0x4C}},
      {"Right", "\x1b[C", {0, 0x4D}},
      {"ctrl-z", "\x1a", {0x1A}},
      {"alt-q", "\x1bq", {0, 0x10}},
  };
  TextScreen model;
  VirtualTerminal vt(25, 80, "linux");
  auto term = Terminal::start(model, vt.slave(), vt.slave());
  ASSERT_NE(term, nullptr);
  expect_keys(vt, *term, cases);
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
  std::string why;
  EXPECT_EQ(Terminal::start(model, p[0], p[1], &why), nullptr);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(why, "needs a terminal on standard input and output: Inappropriate ioctl for device");
  close(p[0]);
  close(p[1]);
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST_F(TerminalTest, RefusesTerminalTypesThatCannotPlaceTheCursor) {
  const std::string unset = "TERM is not set; set it to the terminal's type, such as xterm-256color or linux";
  struct Case {
    const char* term;  // null: TERM not in the environment
    std::string why;
  };
  const Case cases[] = {
      {"dumb", "the terminal type \"dumb\" cannot place the cursor; set TERM to one that can, such as "
               "xterm-256color or linux"},
      {nullptr, unset},
      {"", unset},
      {"no-such-terminal-type", "no terminal description for TERM \"no-such-terminal-type\"; set TERM to one "
                                "this system has, such as xterm-256color or linux"},
      // What the message shows of TERM cannot reach the terminal as a control sequence.
      {"x\x1b[2J", "no terminal description for TERM \"x?[2J\"; set TERM to one this system has, such as "
                   "xterm-256color or linux"},
  };
  TextScreen model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term == nullptr ? "unset" : c.term);
    VirtualTerminal vt(25, 80, c.term == nullptr ? "xterm" : c.term);
    if (c.term == nullptr) unsetenv("TERM");
    termios before{}, after{};
    ASSERT_EQ(tcgetattr(vt.slave(), &before), 0);
    std::string why;
    errno = 0;
    EXPECT_EQ(Terminal::start(model, vt.slave(), vt.slave(), &why), nullptr);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(why, c.why);
    ASSERT_EQ(tcgetattr(vt.slave(), &after), 0);
    EXPECT_TRUE(same_modes(before, after)) << "the terminal's modes were changed";
    // Nothing was written: the first bytes the terminal sees are the ones written now.
    ASSERT_EQ(::write(vt.slave(), "end", 3), 3);
    EXPECT_TRUE(vt.wait_for([&](const Screen&) { return vt.received() >= 3; }));
    vt.inspect([&](const Screen&) { EXPECT_EQ(vt.received(), 3u); });
  }
  // A usable type still starts once the others were refused.
  VirtualTerminal vt(25, 80, "xterm");
  EXPECT_NE(Terminal::start(model, vt.slave(), vt.slave()), nullptr);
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
