// End-to-end harness: the console on a pty, the TNC pty and the usual test set-up.
#include "e2e/harness.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef SATCON_E2E_SATCON
#error "SATCON_E2E_SATCON must name the console binary"
#endif

namespace satcon::e2e {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* satcon_binary() { return SATCON_E2E_SATCON; }
const char* sim_binary() { return SATCON_E2E_SIM; }
const char* source_dir() { return SATCON_E2E_SOURCE_DIR; }

// --- Process -------------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, SpawnOptions opts) {
  if (opts.dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    dir_ = own_dir_->path();
  } else {
    dir_ = opts.dir;
  }
  screen_ = std::make_unique<Screen>(opts.rows, opts.cols);

  support::ChildOptions child;
  child.io = support::ChildOptions::Io::pty;
  child.dir = dir_;
  child.rows = opts.rows;
  child.cols = opts.cols;
  child.env = {"TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_,
               "SHELL=/bin/sh"};
  for (auto& e : support::sanitizer_env()) child.env.push_back(e);
  for (auto& e : opts.env) child.env.push_back(e);
  child.on_output = [this](std::string_view piece) {
    output_ += piece;
    screen_->feed(piece.data(), piece.size());
  };
  child_ = std::make_unique<support::Child>(std::move(argv), std::move(child));
  screen_->set_reply([this](const char* s, std::size_t n) { send(std::string_view(s, n)); });
}

Process::~Process() = default;

bool Process::send(std::string_view bytes) { return child_->write_input(bytes, kTimeout); }

bool Process::signal(int sig) { return child_->signal(sig); }

bool Process::wait_until(const std::function<bool()>& pred, milliseconds timeout, int wake_fd) {
  return child_->wait_output_until([&](const std::string&) { return pred(); }, timeout, wake_fd);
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

std::optional<int> Process::wait_exit(milliseconds timeout) { return child_->wait_exit(timeout); }

std::optional<termios> Process::modes() const { return child_->modes(); }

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
  for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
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
  return support::write_all(master_, bytes, steady_clock::now() + timeout);
}

// --- ConsoleRun ----------------------------------------------------------------------------------

std::unique_ptr<Process> start_satcon(const std::string& dir, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) {
  std::vector<std::string> argv = {satcon_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.dir = dir;
  opts.env = env;
  return std::make_unique<Process>(std::move(argv), std::move(opts));
}

bool ConsoleRun::start(const std::vector<std::string>& args, bool wait_menu, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"--device", tnc_.path(), "--cal-dir", dir_.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  console_ = start_satcon(dir_.path(), argv, env);
  if (!console_->started()) return false;
  return !wait_menu || console_->wait_for_text_at(25, 10, kMenuText);
}

bool start_capture(Process& console, std::string_view raw, std::string_view text, std::string_view toggle) {
  const std::string enter(key::kEnter);
  return console.send(toggle) && console.wait_for_text("Input raw data dump file: ") &&
         console.send(std::string(raw) + enter) && console.wait_for_text("Input ascii dump file: ") &&
         console.send(std::string(text) + enter) && console.wait_for_text_at(25, 75, "DUMP");
}

}  // namespace satcon::e2e
