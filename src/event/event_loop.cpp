// The program's one wait. Signal handlers only note the signal in an atomic and write a byte to
// a pipe that the wait polls, so a signal that arrives between the checks and the wait still
// wakes it at once, and a hot loop can look at the note without a system call.
#include "event/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace satcon {

namespace {

std::atomic<int> g_exit_signal{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_stop{false};
int g_wake_pipe[2] = {-1, -1};

void wake() {
  const char c = 0;
  [[maybe_unused]] const ssize_t n = ::write(g_wake_pipe[1], &c, 1);
}

extern "C" void on_ending_signal(int sig) {
  const int saved = errno;
  int expected = 0;
  g_exit_signal.compare_exchange_strong(expected, sig);
  wake();
  errno = saved;
}

extern "C" void on_resize_signal(int) {
  const int saved = errno;
  g_resized.store(true);
  wake();
  errno = saved;
}

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_stop.store(true);
  wake();
  errno = saved;
}

void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns, and its caller looks at the note
  ::sigaction(sig, &sa, nullptr);
}

void drain_wake_pipe() {
  char buf[64];
  while (::read(g_wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

EventLoop::EventLoop(Clock& clock, std::initializer_list<int> ending_signals)
    : clock_(clock), signals_(ending_signals) {
  if (g_wake_pipe[0] < 0 && ::pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  g_exit_signal.store(0);
  g_resized.store(false);
  for (int sig : signals_) catch_signal(sig, on_ending_signal);
  catch_signal(SIGWINCH, on_resize_signal);
}

EventLoop::~EventLoop() {
  for (int sig : signals_) ::signal(sig, SIG_DFL);
  ::signal(SIGWINCH, SIG_DFL);
  if (stop_caught_) ::signal(SIGTSTP, SIG_DFL);
}

void EventLoop::catch_stop() {
  struct sigaction old {};
  ::sigaction(SIGTSTP, nullptr, &old);
  // Ignored at start (a shell without job control): nothing would continue the program.
  if (old.sa_handler == SIG_IGN) return;
  g_stop.store(false);
  catch_signal(SIGTSTP, on_stop_signal);
  stop_caught_ = true;
}

bool EventLoop::take_stop() { return g_stop.exchange(false); }

int EventLoop::add_fd(int fd, std::function<void()> on_readable, std::function<bool()> wanted) {
  watches_.push_back({next_id_, fd, std::move(on_readable), std::move(wanted), {}});
  return next_id_++;
}

int EventLoop::add_timer(std::function<int64_t()> due, std::function<void()> on_due) {
  watches_.push_back({next_id_, -1, std::move(on_due), {}, std::move(due)});
  return next_id_++;
}

void EventLoop::remove(int id) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; }),
                 watches_.end());
}

int EventLoop::signal_fd() const { return g_wake_pipe[0]; }

int EventLoop::exit_signal() const { return g_exit_signal.load(std::memory_order_relaxed); }

bool EventLoop::take_resize() { return g_resized.exchange(false); }

void EventLoop::note_exit(int sig) {
  int expected = 0;
  g_exit_signal.compare_exchange_strong(expected, sig);
}

void EventLoop::wait(int64_t until) {
  int64_t next = until;
  for (const Watch& w : watches_) {
    if (!w.due) continue;
    const int64_t d = w.due();
    if (d >= 0 && (next < 0 || d < next)) next = d;
  }
  int timeout = -1;
  if (next >= 0) {
    const int64_t left = next - clock_.steady_ms();
    timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
  run(timeout);
}

void EventLoop::run(int timeout_ms) {
  if (exit_signal() != 0 || g_resized.load() || g_stop.load()) timeout_ms = 0;
  // Descriptors in watch order, the wake pipe last.
  pollfd fds[16];
  int ids[16];
  nfds_t n = 0;
  for (const Watch& w : watches_) {
    if (w.fd < 0 || n >= 15) continue;
    if (w.wanted && !w.wanted()) continue;
    fds[n] = {w.fd, POLLIN, 0};
    ids[n] = w.id;
    ++n;
  }
  fds[n] = {g_wake_pipe[0], POLLIN, 0};
  const int r = ::poll(fds, n + 1, timeout_ms);
  if (fds[n].revents != 0) drain_wake_pipe();
  if (r > 0) {
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // A callback may add or remove watches: look the id up again.
      for (Watch& w : watches_)
        if (w.id == ids[i]) {
          auto cb = w.on_readable;
          cb();
          break;
        }
    }
  }
  const int64_t now = clock_.steady_ms();
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (!watches_[i].due) continue;
    const int64_t d = watches_[i].due();
    if (d >= 0 && d <= now) {
      auto cb = watches_[i].on_readable;
      cb();
    }
  }
}

}  // namespace satcon
