// The real console's keys (line control keys, Alt, modified keys, Ctrl-Z) and refused terminal types.
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "e2e/fixture.h"

namespace satcon::e2e {
namespace {

using Keys = ConsoleTest;

// Keys as an xterm sends them with Alt, Ctrl or nothing held.
constexpr std::string_view kCtrlBackslash = "\x1c", kCtrlS = "\x13", kCtrlQ = "\x11", kCtrlZ = "\x1a";
constexpr std::string_view kAltQ = "\x1bq", kAltT = "\x1bt", kCtrlRight = "\x1b[1;5C", kCtrlEnd = "\x1b[1;5F",
                           kAltF10 = "\x1b[21;3~";

std::string ui_text(std::string_view info) { return kiss(ui_frame("N0CALL", 0, "CQ", 0, info)); }

// D reaches the command loop: its prompts show, and two empty answers end it ("Error opening
// files") with the menu line back. Shows that every key typed before was taken, and none of
// them opened a view that would have eaten the D.
void probe_command_loop(Process& con) {
  ASSERT_TRUE(con.send("d"));
  ASSERT_TRUE(con.wait_for_text("Input raw data dump file: ")) << con.screen().dump();
  ASSERT_TRUE(con.send("\r"));
  ASSERT_TRUE(con.wait_for_text("Input ascii dump file: ")) << con.screen().dump();
  ASSERT_TRUE(con.send("\r"));
  ASSERT_TRUE(con.wait_until([&] {
    return con.screen().contains("Error opening files") && con.screen().text(25, 10, 58) == kMenuText;
  })) << con.screen().dump();
}

TEST_F(Keys, LineControlKeysAreNoCommands) {
  start();
  // Ctrl-\ would quit through SIGQUIT and Ctrl-S stop the output, were they the line's.
  // Ctrl-Z, with no shell above the console to continue it, brings it straight back.
  for (const std::string_view k : {kCtrlBackslash, kCtrlS, kCtrlZ}) {
    SCOPED_TRACE(testing::PrintToString(std::string(k)));
    keys(k);
    const std::string text = "after " + testing::PrintToString(std::string(k));
    feed(ui_text(text));
    wait_text(text);
  }
  keys(kCtrlQ);
  probe_command_loop(con());
  EXPECT_FALSE(con().exited());
  keys("Q");
  expect_exit(0);
}

TEST_F(Keys, AltLettersAreNotTheirLetters) {
  start();
  keys(kAltQ);  // 0, 10h: no command
  keys(kAltT);  // 0, 14h: no command
  probe_command_loop(con());
  EXPECT_FALSE(screen().contains("Key=Quit")) << "Alt-T opened the view";
  keys("Q");
  expect_exit(0);
}

TEST_F(Keys, AnyKeyLeavesTheViewAndNoCodeIsLeftBehind) {
  // Each second code is a command letter (74h t, 75h u, 71h q): left behind, it would reopen the
  // view, start the shell or quit.
  start();
  for (const std::string_view k : {kCtrlRight, kCtrlEnd, kAltF10}) {
    SCOPED_TRACE(testing::PrintToString(std::string(k)));
    keys("t");
    wait_at(25, 67, "Key=Quit");
    keys(k);
    probe_command_loop(con());
  }
  keys("Q");
  expect_exit(0);
}

TEST_F(Keys, ShellOfUGetsTheTerminalsOwnKeys) {
  start();
  keys("u");
  ASSERT_TRUE(con().wait_until([&] { return !screen().alt_screen() && con().terminal_restored(); }))
      << screen().dump();
  auto modes = con().modes();
  ASSERT_TRUE(modes.has_value());
  EXPECT_NE(modes->c_lflag & ISIG, 0u) << "the shell's Ctrl-C and Ctrl-Z";
  EXPECT_NE(modes->c_iflag & IXON, 0u) << "the shell's flow control";
  // Ctrl-C interrupts a command in the shell; without it the echo waits for the sleep.
  // The marker is printed only by the command, not by the echo of the typed line, and by a
  // command that is already the terminal's foreground job (it then becomes the sleep), so
  // Ctrl-C comes while the sleep runs rather than before the shell has handed it the terminal.
  keys("sh -c 'echo sl\"\"eeping; exec sleep 60'\r");
  ASSERT_TRUE(con().wait_until([&] {
    for (int r = 1; r <= 25; ++r) {
      const std::string row = screen().row(r);
      if (row.find("sleeping") != std::string::npos && row.find("sl\"\"eeping") == std::string::npos) return true;
    }
    return false;
  })) << screen().dump();
  keys(key::kCtrlC);
  keys("echo back$(echo ' ')at the prompt\r");
  wait_text("back at the prompt");
  keys("exit\r");
  wait_at(25, 10, kMenuText);
  keys("Q");
  expect_exit(0);
}

// satcon under a shell with job control, as a user runs it: the shell reports the stop, waits
// for a line, brings the console back with fg, and reports how it ended.
class JobControl : public ConsoleTest {
 protected:
  void start_under_shell() {
    const std::string script = "set -m; \"$0\" \"$@\"; echo \"stopped $?\"; read x; fg; echo \"ended $?\"";
    std::vector<std::string> argv = {"/bin/sh",  "-c",      script,          satcon_binary(),
                                     "--device", run.tnc().path(), "--cal-dir", run.dir().path()};
    SpawnOptions opts;
    opts.dir = run.dir().path();
    shell = std::make_unique<Process>(std::move(argv), std::move(opts));
    ASSERT_TRUE(shell->started());
    ASSERT_TRUE(shell->wait_for_text_at(25, 10, kMenuText)) << shell->screen().dump();
  }

  // The console, the shell's one child.
  pid_t console_pid() const {
    const std::string path = "/proc/" + std::to_string(shell->pid()) + "/task/" + std::to_string(shell->pid()) +
                             "/children";
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  std::unique_ptr<Process> shell;
};

TEST_F(JobControl, StoppedConsoleGivesTheTerminalBackAndIsRepaintedOnFg) {
  enum class How { ctrl_z, sigtstp };
  for (const How how : {How::ctrl_z, How::sigtstp}) {
    SCOPED_TRACE(how == How::ctrl_z ? "Ctrl-Z" : "SIGTSTP from outside");
    start_under_shell();
    ASSERT_TRUE(run.feed(ui_text("before the stop")));
    ASSERT_TRUE(shell->wait_for_text("before the stop")) << shell->screen().dump();

    if (how == How::ctrl_z) {
      ASSERT_TRUE(shell->send(kCtrlZ));
    } else {
      const pid_t pid = console_pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    }
    ASSERT_TRUE(shell->wait_for_text("stopped 148")) << shell->screen().dump();
    EXPECT_FALSE(shell->screen().alt_screen());
    EXPECT_TRUE(shell->terminal_restored()) << "the shell reads its line in line mode";

    ASSERT_TRUE(shell->send("\r"));  // the shell's read, then fg
    // All of it painted again, the frame from before the stop included.
    ASSERT_TRUE(shell->wait_until([&] {
      return shell->screen().alt_screen() && shell->screen().text(25, 10, 58) == kMenuText &&
             shell->screen().contains("before the stop");
    })) << shell->screen().dump();
    EXPECT_FALSE(shell->terminal_restored()) << "the console has its own modes again";
    ASSERT_TRUE(run.feed(ui_text("after the stop")));
    ASSERT_TRUE(shell->wait_for_text("after the stop")) << shell->screen().dump();

    ASSERT_TRUE(shell->send("Q"));
    ASSERT_TRUE(shell->wait_for_text("ended 0")) << shell->screen().dump();
    EXPECT_EQ(shell->wait_exit(), 0);
    EXPECT_TRUE(shell->terminal_restored());
    if (HasFatalFailure()) return;
  }
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(TerminalType, RefusedWithTheReasonAndTheTerminalUntouched) {
  // The modes a new pseudo-terminal has, which the console must leave as they were.
  int m = -1, s = -1;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
  termios fresh{};
  ASSERT_EQ(::tcgetattr(s, &fresh), 0);
  ::close(m);
  ::close(s);

  struct Case {
    std::vector<std::string> env;  // the start of the command line, through env(1)
    std::string message;
  };
  const Case cases[] = {
      {{"TERM=dumb"},
       "satcon: the terminal type \"dumb\" cannot place the cursor; set TERM to one that can, such as "
       "xterm-256color or linux\r\n"},
      {{"-u", "TERM"}, "satcon: TERM is not set; set it to the terminal's type, such as xterm-256color or linux\r\n"},
      {{"TERM=foo"},
       "satcon: no terminal description for TERM \"foo\"; set TERM to one this system has, such as "
       "xterm-256color or linux\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    TempDir dir;
    TncPty tnc;
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {satcon_binary(), "--device", tnc.path(), "--cal-dir", dir.path()});
    SpawnOptions opts;
    opts.dir = dir.path();
    Process con(std::move(argv), std::move(opts));
    ASSERT_TRUE(con.started());
    EXPECT_EQ(con.wait_exit(), 1);
    const std::string& out = con.output();
    EXPECT_TRUE(out.size() >= c.message.size() && out.compare(out.size() - c.message.size(), std::string::npos,
                                                              c.message) == 0)
        << testing::PrintToString(out);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no control sequence reached the terminal";
    EXPECT_FALSE(con.screen().alt_screen_entered());
    auto modes = con.modes();
    ASSERT_TRUE(modes.has_value());
    EXPECT_TRUE(same_modes(*modes, fresh)) << "the terminal's modes were changed";
  }
}

}  // namespace
}  // namespace satcon::e2e
