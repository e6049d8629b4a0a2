// End-to-end harness: runs the real binaries on pseudo-terminals and reads their terminal through
// libvterm, a real terminal emulator.
//
//   TempDir      a mkdtemp directory, removed with everything in it
//   Screen       a libvterm terminal (rows x cols) fed with what a child writes
//   Process      a child on its own pty (forkpty): keys in, screen out, wait with a deadline
//   TncPty       a second pty standing in for the TNC: pass path() to --device, write KISS bytes
//   ConsoleRun   TempDir + TncPty + satcon started on them, the usual shape of a test
//   ax25_* kiss  a minimal AX.25 / KISS frame builder; cal_line a calibration file line
//
// Rows and columns are counted from 1, as the console's own screen layout is. Every wait polls
// the child's pty with a deadline and re-checks its condition after each read; nothing sleeps.
// The harness reports through return values (no GoogleTest), so benchmarks can use it too.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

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

// Whole contents of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or replaces a file; false on failure.
bool write_file(const std::string& path, std::string_view contents);

class TempDir {
 public:
  TempDir();   // a new directory under $TMPDIR (else /tmp); aborts if none can be made
  ~TempDir();  // removes it and everything in it
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;  // path() + "/" + name
 private:
  std::string path_;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A terminal emulator screen. Responses the terminal owes the program (cursor reports and the
// like) go to the sink given to set_reply.
class Screen {
 public:
  Screen(int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(const char* data, std::size_t n);                             // bytes from the program
  void set_reply(std::function<void(const char*, std::size_t)> sink);     // bytes to the program
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  std::string row(int r) const;                   // the whole row as UTF-8, blanks as spaces
  std::string text(int r, int c, int n) const;    // n cells from (r, c)
  bool contains(std::string_view s) const;        // s lies within some row
  std::optional<int> find_row(std::string_view s) const;  // first row holding s
  Rgb fg(int r, int c) const;                     // foreground of a cell, as RGB
  Rgb bg(int r, int c) const;                     // background of a cell, as RGB
  std::pair<int, int> cursor() const;             // (row, col)
  bool alt_screen() const { return alt_screen_; } // the alternate screen is shown now
  bool alt_screen_entered() const { return alt_entered_; }  // it was shown at some time
  std::string dump() const;                       // every row, numbered, for failure messages

 private:
  friend struct ScreenCallbacks;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_, cols_;
  bool alt_screen_ = false, alt_entered_ = false;
  std::function<void(const char*, std::size_t)> reply_;
};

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

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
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
  bool exited() const { return status_.has_value(); }

  // The terminal's modes as the child left them (Linux gives the slave's termios on the master).
  std::optional<termios> modes() const;
  // Canonical input and echo are on again, as a shell expects.
  bool terminal_restored() const;

 private:
  bool read_some(int timeout_ms, int wake_fd = -1);  // true when it read something
  void reap(int wstatus);
  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  std::unique_ptr<Screen> screen_;
  std::string output_;
  int master_ = -1, pidfd_ = -1;
  pid_t pid_ = -1;
  bool eof_ = false;
  std::optional<int> status_;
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

// The usual test set-up: a temp dir (cwd, HOME, calibration and capture files), a TNC pty and
// satcon started with --device <tnc> --cal-dir <dir> and the given arguments.
class ConsoleRun {
 public:
  ConsoleRun() = default;
  // Starts satcon; with wait_menu, also waits for the menu line (false if it did not appear).
  bool start(const std::vector<std::string>& args = {"D"}, bool wait_menu = true);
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

// --- AX.25 / KISS ------------------------------------------------------------------------------

// One 7-byte address: the callsign (up to 6 characters) padded with spaces and each byte shifted
// left one bit, then the SSID byte 011ssss<last>.
std::string ax25_address(std::string_view call, int ssid, bool last);

struct Ax25Frame {
  std::string dest = "CQ";
  int dest_ssid = 0;
  std::string src = "N0CALL";
  int src_ssid = 0;
  std::vector<std::pair<std::string, int>> digis;  // digipeater path
  uint8_t control = 0x03;                          // UI
  std::optional<uint8_t> pid = 0xF0;               // only I and UI frames carry one
  std::string info;
};
std::string ax25_frame(const Ax25Frame& f);  // addresses, control, PID, info (no checksum)
// A UI frame (control 03h, PID F0h).
std::string ui_frame(std::string_view src, int src_ssid, std::string_view dest, int dest_ssid, std::string_view info);
// KISS: FEND, command byte, the frame with FEND/FESC escaped, FEND.
std::string kiss(std::string_view frame, uint8_t command = 0);

// A calibration file line: channel number (hex) at column 0, name at 6, a at 21, b at 34, c at 46
// and units at 59 (columns from 0), ending in a line feed.
std::string cal_line(int channel, std::string_view name, double a, double b, double c, std::string_view units);

}  // namespace satcon::e2e
