#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef SATCON_E2E_SATCON
#error "SATCON_E2E_SATCON must name the console binary"
#endif

namespace satcon::e2e {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* satcon_binary() { return SATCON_E2E_SATCON; }
const char* sim_binary() { return SATCON_E2E_SIM; }
const char* source_dir() { return SATCON_E2E_SOURCE_DIR; }

namespace {

int ms_left(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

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

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

// --- TempDir -------------------------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/satcon-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// --- Screen --------------------------------------------------------------------------------------

struct ScreenCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      self->alt_screen_ = val->boolean;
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
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                         // damage
    nullptr,                         // moverect
    nullptr,                         // movecursor
    &ScreenCallbacks::settermprop,   // settermprop
    nullptr,                         // bell
    nullptr,                         // resize
    nullptr,                         // sb_pushline
    nullptr,                         // sb_popline
};
}  // namespace

Screen::Screen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  vterm_output_set_callback(vt_, &ScreenCallbacks::output, this);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(const char* data, std::size_t n) {
  vterm_input_write(vt_, data, n);
  vterm_screen_flush_damage(screen_);
}

void Screen::set_reply(std::function<void(const char*, std::size_t)> sink) { reply_ = std::move(sink); }

std::string Screen::text(int r, int c, int n) const {
  std::string out;
  if (r < 1 || r > rows_) return out;
  for (int col = c; col < c + n && col <= cols_; ++col) {
    if (col < 1) continue;
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{r - 1, col - 1}, &cell);
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide glyph
    if (cell.chars[0] == 0) {
      out += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, cell.chars[i]);
  }
  return out;
}

std::string Screen::row(int r) const { return text(r, 1, cols_); }

std::optional<int> Screen::find_row(std::string_view s) const {
  for (int r = 1; r <= rows_; ++r)
    if (row(r).find(s) != std::string::npos) return r;
  return std::nullopt;
}

bool Screen::contains(std::string_view s) const { return find_row(s).has_value(); }

Rgb Screen::fg(int r, int c) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  VTermColor col = cell.attrs.reverse ? cell.bg : cell.fg;
  vterm_screen_convert_color_to_rgb(screen_, &col);
  return {col.rgb.red, col.rgb.green, col.rgb.blue};
}

Rgb Screen::bg(int r, int c) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
  VTermColor col = cell.attrs.reverse ? cell.fg : cell.bg;
  vterm_screen_convert_color_to_rgb(screen_, &col);
  return {col.rgb.red, col.rgb.green, col.rgb.blue};
}

std::pair<int, int> Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row + 1, pos.col + 1};
}

std::string Screen::dump() const {
  std::string out;
  for (int r = 1; r <= rows_; ++r) out += (r < 10 ? " " : "") + std::to_string(r) + "|" + row(r) + "|\n";
  auto [cr, cc] = cursor();
  out += "cursor " + std::to_string(cr) + "," + std::to_string(cc) +
         (alt_screen_ ? ", alternate screen\n" : ", normal screen\n");
  return out;
}

// --- Process -------------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, SpawnOptions opts) {
  if (opts.dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    dir_ = own_dir_->path();
  } else {
    dir_ = opts.dir;
  }
  screen_ = std::make_unique<Screen>(opts.rows, opts.cols);

  // Everything the child needs is built before the fork: it only calls async-signal-safe
  // functions between fork and exec.
  std::vector<std::string> env = {"TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + dir_, "SHELL=/bin/sh"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  for (auto& e : opts.env) env.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const char* cwd = dir_.c_str();

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(opts.rows);
  ws.ws_col = static_cast<unsigned short>(opts.cols);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return;
  }
  if (pid == 0) {
    if (::chdir(cwd) != 0) _exit(126);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(args[0], args.data(), envp.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
  }
  pid_ = pid;
  master_ = master;
  set_cloexec(master_);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U));
  screen_->set_reply([this](const char* s, std::size_t n) { send(std::string_view(s, n)); });
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (master_ >= 0) ::close(master_);
}

bool Process::send(std::string_view bytes) {
  if (master_ < 0) return false;
  auto deadline = steady_clock::now() + kTimeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The child is not reading its keys: keep its output flowing while we wait for room.
      pollfd fds[1] = {{master_, POLLOUT, 0}};
      if (::poll(fds, 1, ms_left(deadline)) == 0) return false;
      if (!eof_) read_some(0);
    } else {
      return false;
    }
  }
  return true;
}

bool Process::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

bool Process::read_some(int timeout_ms, int wake_fd) {
  if (eof_) return false;
  pollfd fds[2] = {{master_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r <= 0 || fds[0].revents == 0) return false;
  char buf[65536];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    screen_->feed(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;  // EIO: the child side is closed
  return false;
}

bool Process::wait_until(const std::function<bool()>& pred, milliseconds timeout, int wake_fd) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (eof_ || master_ < 0 || steady_clock::now() >= deadline) return false;
    read_some(ms_left(deadline), wake_fd);
  }
}

bool Process::wait_for_text(std::string_view s, milliseconds timeout) {
  return wait_until([&] { return screen_->contains(s); }, timeout);
}

bool Process::wait_for_text_at(int r, int c, std::string_view s, milliseconds timeout) {
  return wait_until([&] { return screen_->text(r, c, static_cast<int>(s.size())) == s; }, timeout);
}

bool Process::wait_for_output(std::string_view s, milliseconds timeout) {
  return wait_until([&] { return output_.find(s) != std::string::npos; }, timeout);
}

void Process::reap(int wstatus) {
  if (WIFEXITED(wstatus))
    status_ = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    status_ = 128 + WTERMSIG(wstatus);
  else
    status_ = -1;
}

std::optional<int> Process::wait_exit(milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t w = ::waitpid(pid_, &ws, WNOHANG);
    if (w == pid_) {
      reap(ws);
      while (read_some(0)) {
      }  // what it wrote last is still in the pty
      return status_;
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {master_, POLLIN, 0}};
    nfds_t n = 0;
    pollfd* first = fds;
    if (pidfd_ < 0) first = fds + 1;  // no pidfd (old kernel): the pty's EOF, then waitpid
    n = (pidfd_ >= 0 ? 1 : 0) + (eof_ ? 0 : 1);
    if (n == 0) {
      // No pidfd and the pty is closed: the child has let go of its terminal and is ending.
      while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
      }
      reap(ws);
      return status_;
    }
    int r = ::poll(first, n, ms_left(deadline));
    if (r > 0 && !eof_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_some(0);
  }
}

std::optional<termios> Process::modes() const {
  termios t{};
  if (master_ < 0 || ::tcgetattr(master_, &t) != 0) return std::nullopt;
  return t;
}

bool Process::terminal_restored() const {
  auto t = modes();
  return t && (t->c_lflag & ICANON) && (t->c_lflag & ECHO);
}

// --- TncPty --------------------------------------------------------------------------------------

TncPty::TncPty() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    std::perror("openpty");
    std::abort();
  }
  set_cloexec(master_);
  set_cloexec(slave_);
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  char name[128] = {};
  if (::ttyname_r(slave_, name, sizeof name) == 0) path_ = name;
}

TncPty::~TncPty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool TncPty::write(std::string_view bytes, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[1] = {{master_, POLLOUT, 0}};
    if (::poll(fds, 1, ms_left(deadline)) == 0) return false;
  }
  return true;
}

// --- ConsoleRun ----------------------------------------------------------------------------------

bool ConsoleRun::start(const std::vector<std::string>& args, bool wait_menu) {
  std::vector<std::string> argv = {satcon_binary(), "--device", tnc_.path(), "--cal-dir", dir_.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.dir = dir_.path();
  console_ = std::make_unique<Process>(std::move(argv), std::move(opts));
  if (!console_->started()) return false;
  return !wait_menu || console_->wait_for_text_at(25, 10, kMenuText);
}

// --- AX.25 / KISS --------------------------------------------------------------------------------

std::string ax25_address(std::string_view call, int ssid, bool last) {
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    auto c = static_cast<uint8_t>(i < call.size() ? call[i] : ' ');
    out += static_cast<char>(static_cast<uint8_t>(c << 1));
  }
  out += static_cast<char>(0x60 | ((ssid & 0x0F) << 1) | (last ? 1 : 0));
  return out;
}

std::string ax25_frame(const Ax25Frame& f) {
  std::string out = ax25_address(f.dest, f.dest_ssid, false);
  out += ax25_address(f.src, f.src_ssid, f.digis.empty());
  for (std::size_t i = 0; i < f.digis.size(); ++i)
    out += ax25_address(f.digis[i].first, f.digis[i].second, i + 1 == f.digis.size());
  out += static_cast<char>(f.control);
  if (f.pid) out += static_cast<char>(*f.pid);
  out += f.info;
  return out;
}

std::string ui_frame(std::string_view src, int src_ssid, std::string_view dest, int dest_ssid, std::string_view info) {
  Ax25Frame f;
  f.src = src;
  f.src_ssid = src_ssid;
  f.dest = dest;
  f.dest_ssid = dest_ssid;
  f.info = info;
  return ax25_frame(f);
}

std::string kiss(std::string_view frame, uint8_t command) {
  std::string out = "\xC0";
  out += static_cast<char>(command);
  for (char ch : frame) {
    auto b = static_cast<uint8_t>(ch);
    if (b == 0xC0)
      out += "\xDB\xDC";
    else if (b == 0xDB)
      out += "\xDB\xDD";
    else
      out += ch;
  }
  out += '\xC0';
  return out;
}

std::string cal_line(int channel, std::string_view name, double a, double b, double c, std::string_view units) {
  std::string line(59, ' ');
  char num[32];
  auto put = [&](std::size_t col, std::string_view s) {
    if (line.size() < col + s.size()) line.resize(col + s.size(), ' ');
    line.replace(col, s.size(), s);
  };
  std::snprintf(num, sizeof num, "%02X", channel & 0xFF);
  put(0, num);
  put(6, name.substr(0, 15));
  std::snprintf(num, sizeof num, "%.6g", a);
  put(21, num);
  std::snprintf(num, sizeof num, "%.6g", b);
  put(34, num);
  std::snprintf(num, sizeof num, "%.6g", c);
  put(46, num);
  put(59, units);
  return line + "\n";
}

}  // namespace satcon::e2e
