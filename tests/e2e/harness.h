// End-to-end harness: runs the real binaries on pseudo-terminals and reads their terminal through
// libvterm, a real terminal emulator. Built on the test-support library (tests/support).
//
//   TempDir      a mkdtemp directory, removed with everything in it
//   Screen       a libvterm terminal (rows x cols) fed with what a child writes
//   Process      a child on its own pty: keys in, screen out, wait with a deadline
//   TncPty       a second pty standing in for the TNC: pass path() to --device, write KISS bytes
//   ConsoleRun   TempDir + TncPty + satcon started on them, the usual shape of a test
//   ax25_* kiss  AX.25 / KISS frame builders; cal_line a calibration file line
//
// Rows and columns are counted from 1, as the console's own screen layout is. Every wait polls
// the child's pty with a deadline and re-checks its condition after each read; nothing sleeps.
// The harness reports through return values (no GoogleTest), so benchmarks can use it too.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/calibration.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/screen.h"

namespace satcon::e2e {

// Generous: only a failing test ever waits this long.
inline constexpr std::chrono::milliseconds kTimeout{10000};

// The menu line text, at row 25 column 10 of the main screen.
inline constexpr std::string_view kMenuText = "D = Toggle Dump, T = Tlm Decode, F = Decode File, Q = Quit";

// Keys as an xterm sends them.
namespace key {
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kCtrlC = "\x03";
inline constexpr std::string_view kPageDown = "\x1b[6~";
inline constexpr std::string_view kF10 = "\x1b[21~";
inline constexpr std::string_view kUp = "\x1b[A";
}  // namespace key

const char* satcon_binary();  // the console under test (build tree)
const char* sim_binary();     // the simulated TNC (build tree)
const char* source_dir();     // the repository (examples/, scripts/)

// Whole-file reads and writes, and the temporary directory.
using support::read_file;
using support::TempDir;
using support::write_file;

// The terminal screen a child's output is fed to.
using support::Rgb;
using support::Screen;

struct SpawnOptions {
  int rows = 25, cols = 80;
  std::string dir;               // cwd and HOME; empty: a temp dir owned by the Process
  std::vector<std::string> env;  // extra NAME=VALUE entries
};

// A child with its terminal on a pty. The environment is cleared to TERM=xterm-256color,
// LANG=C.UTF-8, PATH, HOME=<dir>, SHELL=/bin/sh (sanitizer options passed through) plus
// opts.env. Its stdin, stdout and stderr are the pty; it inherits no other descriptor.
class Process {
 public:
  Process(std::vector<std::string> argv, SpawnOptions opts = {});
  ~Process();  // SIGKILL and reap if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child_->pid(); }
  bool started() const { return child_->started(); }
  const std::string& dir() const { return dir_; }
  Screen& screen() { return *screen_; }
  const Screen& screen() const { return *screen_; }
  const std::string& output() const { return output_; }  // every byte the child wrote so far

  // Writes bytes to the child's terminal as typed keys; false if they could not all be written.
  bool send(std::string_view bytes);
  bool signal(int sig);

  // Reads the child's output into the screen until pred() holds (true) or the deadline passes or
  // the child's side of the pty is closed with pred() still false (false). pred is checked
  // first and after every read, so it should depend on what the child writes, or on something
  // that makes wake_fd readable (an eventfd another thread signals, say) when it changes.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kTimeout, int wake_fd = -1);
  bool wait_for_text(std::string_view s, std::chrono::milliseconds timeout = kTimeout);
  bool wait_for_text_at(int r, int c, std::string_view s, std::chrono::milliseconds timeout = kTimeout);
  bool wait_for_output(std::string_view s, std::chrono::milliseconds timeout = kTimeout);

  // Waits for the child to end, reading its output meanwhile. The exit code, or 128 + signal
  // number when a signal ended it, as a shell reports it; nullopt when the deadline passed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kTimeout);
  bool exited() const { return child_->exited(); }

  // The terminal's modes as the child left them (Linux gives the slave's termios on the master).
  std::optional<termios> modes() const;
  // Canonical input and echo are on again, as a shell expects.
  bool terminal_restored() const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  std::unique_ptr<Screen> screen_;
  std::string output_;
  std::unique_ptr<support::Child> child_;
};

// The TNC's serial line: a pty whose slave path is given to --device. The slave is kept open
// (raw mode) so the line never hangs up while the console opens and closes it.
class TncPty {
 public:
  TncPty();
  ~TncPty();
  TncPty(const TncPty&) = delete;
  TncPty& operator=(const TncPty&) = delete;
  const std::string& path() const { return path_; }
  // Writes every byte, waiting while the pty is full (the reader applies back-pressure); false
  // if the deadline passed first. Safe to call from a writer thread.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = kTimeout);
 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// satcon (the build tree's) started with these arguments in `dir`, its working directory and HOME,
// with `env` (NAME=VALUE) added to its environment.
std::unique_ptr<Process> start_satcon(const std::string& dir, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {});

// The usual test set-up: a temp dir (cwd, HOME, calibration and capture files), a TNC pty and
// satcon started with --device <tnc> --cal-dir <dir> and the given arguments.
class ConsoleRun {
 public:
  ConsoleRun() = default;
  // Starts satcon, `env` added to its environment; with wait_menu, also waits for the menu line
  // (false if it did not appear).
  bool start(const std::vector<std::string>& args = {"D"}, bool wait_menu = true,
             const std::vector<std::string>& env = {});
  TempDir& dir() { return dir_; }
  TncPty& tnc() { return tnc_; }
  Process& console() { return *console_; }
  Screen& screen() { return console_->screen(); }
  // Writes KISS bytes to the TNC line.
  bool feed(std::string_view bytes) { return tnc_.write(bytes); }
 private:
  TempDir dir_;
  TncPty tnc_;
  std::unique_ptr<Process> console_;
};

// Turns capture on: the toggle key, then both file names typed at the prompts (relative names
// land in the console's directory); true once the DUMP marker shows on the menu line.
bool start_capture(Process& console, std::string_view raw, std::string_view text, std::string_view toggle = "D");

// --- AX.25 / KISS and calibration lines --------------------------------------------------------

using support::Ax25Frame;
using support::ax25_address;
using support::ax25_frame;
using support::cal_line;
using support::kiss;
using support::ui_frame;

}  // namespace satcon::e2e
