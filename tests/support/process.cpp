// Child processes for tests: spawning on a pty or pipes, the reads, the writes and the one wait
// for the end.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace satcon::support {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* args, char* const* envp, const char* cwd, const ChildOptions& opts) {
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, opts.ignore_sigint ? SIG_IGN : SIG_DFL);
  // On pipes the constructor has already pointed standard error at the output pipe; this replaces
  // it, so it must come after.
  if (opts.discard_stderr) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
  }
  // The directory changes before execve, so a relative argv[0] would be looked up from the new
  // one. Status 126 tells this failure from a failed exec, which gives 127.
  if (cwd != nullptr && ::chdir(cwd) != 0) _exit(126);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::execve(args[0], args, envp);
  const char msg[] = "exec failed\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(127);
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int shell_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Non-blocking mode is what makes the deadlines hold: a full pipe gives EAGAIN and write_all can
// poll, where a blocking write could wait for ever. The child's ends are separate open files and
// stay blocking.
void set_flags(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

int ms_left(steady_clock::time_point deadline) {
  // Rounds up: with 0.3 ms left the answer is 1, not 0, so callers do not spin on zero timeouts
  // just before the deadline.
  const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool write_all(int fd, std::string_view bytes, steady_clock::time_point deadline, int drain_fd,
               const std::function<void()>& drain) {
  const bool draining = drain_fd >= 0 && drain;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only EAGAIN is worth waiting for. A reader that has gone gives EPIPE, and the bytes already
    // written stay written when this returns false.
    if (n == 0 || errno != EAGAIN || steady_clock::now() >= deadline) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {drain_fd, POLLIN, 0}};
    nfds_t count = 1;
    // On a pty both directions share one descriptor, so one entry asks for both events; on pipes
    // the output gets a second entry. Either way the last entry in use is the one to check for
    // draining.
    if (draining && drain_fd == fd) fds[0].events |= POLLIN;
    if (draining && drain_fd != fd) count = 2;
    if (::poll(fds, count, ms_left(deadline)) < 0 && errno != EINTR) return false;
    if (draining && (fds[count - 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain();
  }
  return true;
}

// A child gets exactly the environment in its options and inherits nothing, so these settings
// reach it only if the caller adds them there.
std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Any early return leaves pid_ at -1 and closed_ true, so started() is false, writes fail and
// waits end at once instead of hanging. A program that cannot be executed still counts as started
// and shows up as exit status 127.
Child::Child(std::vector<std::string> argv, ChildOptions opts) : opts_(std::move(opts)) {
  // A child that ends early must fail a write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is built before the fork.
  std::vector<char*> args, envp;
  // These pointers refer to the strings in argv and opts_.env, which must not change before the
  // fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : opts_.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = opts_.dir.empty() ? nullptr : opts_.dir.c_str();

  pid_t pid = -1;
  if (opts_.io == ChildOptions::Io::pty) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(opts_.rows);
    ws.ws_col = static_cast<unsigned short>(opts_.cols);
    int master = -1;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) exec_child(args.data(), envp.data(), cwd, opts_);
    if (pid < 0) {
      std::perror("forkpty");
      return;
    }
    in_ = out_ = master;
  } else {
    // Close-on-exec keeps the pipe ends out of other programs; the copies dup2 makes in the child
    // do not carry the flag and survive the exec.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      exec_child(args.data(), envp.data(), cwd, opts_);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    // The parent has closed the child's ends by now. Had it kept the output's write end, reading
    // would never reach the end of the output.
    in_ = in[1];
    out_ = out[0];
    set_flags(in_);
  }
  set_flags(out_);
  pid_ = pid;
  // Becomes readable when the child ends, so wait_exit can poll for that and for output together;
  // -1 where the kernel has no such call.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U));
  // Must come before the thread starts: reader_loop leaves as soon as it sees closed_ true.
  closed_ = false;
  if (opts_.reader_thread) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { reader_loop(); });
  }
}

Child::~Child() {
  // The order matters: end of input lets the child finish by itself, the grace period gives it
  // time, and only then is it killed and reaped. The reader is joined before the descriptors it
  // polls are closed.
  close_input();
  if (pid_ > 0 && !status_ && opts_.grace.count() > 0) wait_exit(opts_.grace);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    reader_.join();
  }
  for (int fd : {stop_, pidfd_, out_})
    if (fd >= 0) ::close(fd);
}

bool Child::write_input(std::string_view bytes, milliseconds timeout) {
  if (in_ < 0) return false;
  const auto deadline = steady_clock::now() + timeout;
  // Without a reader thread nobody else reads its output: a child that is not reading its
  // input may be waiting for room to write.
  if (opts_.reader_thread || closed_) return write_all(in_, bytes, deadline);
  // The drain reads with a zero timeout, so it takes what is there and goes back to writing.
  return write_all(in_, bytes, deadline, out_, [this] { read_some(0, -1); });
}

void Child::close_input() {
  // A terminal's master is its output too.
  if (opts_.io != ChildOptions::Io::pipes || in_ < 0) return;
  ::close(in_);
  in_ = -1;
}

// Once the child is reaped its pid may belong to another process, so a set status_ rules out the
// kill.
bool Child::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

std::string Child::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Child::read_some(int timeout_ms, int wake_fd) {
  // Reads at most one piece. False can mean a timeout, a wake-up through wake_fd or the end of the
  // output; callers tell the end by closed_.
  if (closed_) return false;
  pollfd fds[2] = {{out_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms) <= 0 || fds[0].revents == 0) return false;
  char buf[65536];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n > 0) {
    const std::string_view piece(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      output_ += piece;
    }
    cv_.notify_all();
    // Called after the lock is released, so the callback may call output() without deadlock.
    if (opts_.on_output) opts_.on_output(piece);
    return true;
  }
  // EIO on a pty: the child's side is closed.
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    {
      // Although closed_ is atomic, it changes under the lock: otherwise a waiter could test it,
      // miss the notification and sleep on until its deadline.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  return false;
}

void Child::reader_loop() {
  while (!closed_) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // The destructor's write to stop_ wins over pending output, so a descendant still writing
    // cannot delay the join.
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) read_some(0, -1);
  }
}

bool Child::wait_output_until(const std::function<bool(const std::string&)>& pred, milliseconds timeout,
                              int wake_fd) {
  const auto deadline = steady_clock::now() + timeout;
  if (opts_.reader_thread) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held here, so it must not call output(), which takes the same lock.
    cv_.wait_until(lock, deadline, [&] { return pred(output_) || closed_; });
    return pred(output_);
  }
  // Only this thread changes output_ here.
  for (;;) {
    if (pred(output_)) return true;
    if (closed_ || steady_clock::now() >= deadline) return false;
    read_some(ms_left(deadline), wake_fd);
  }
}

bool Child::wait_for_output(std::string_view s, milliseconds timeout) {
  return wait_output_until([&](const std::string& out) { return out.find(s) != std::string::npos; }, timeout);
}

std::optional<std::string> Child::wait_for_line(std::string_view prefix, milliseconds timeout) {
  std::string rest;
  auto found = [&](const std::string& out) {
    std::size_t at = 0;
    while ((at = out.find(prefix, at)) != std::string::npos) {
      // The prefix counts only at the start of a line. With prefix "port ", the output "port
      // 8001\r\n" gives "8001"; until the line feed arrives the search reports nothing and the
      // wait goes on.
      if (at == 0 || out[at - 1] == '\n') {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) return false;
        rest = out.substr(at + prefix.size(), end - at - prefix.size());
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
        return true;
      }
      at += std::max<std::size_t>(prefix.size(), 1);
    }
    return false;
  };
  if (!wait_output_until(found, timeout)) return std::nullopt;
  return rest;
}

std::optional<int> Child::wait_exit(milliseconds timeout) {
  // waitpid can collect a child only once, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = steady_clock::now() + timeout;
  const bool reading = !opts_.reader_thread;
  for (;;) {
    int ws = 0;
    const pid_t w = ::waitpid(pid_, &ws, WNOHANG);
    if (w == pid_) {
      status_ = shell_status(ws);
      // What it wrote last is still in the pipe or the terminal; the end of the output follows.
      if (reading) {
        // Stops once nothing is ready, so a descendant holding the pipe open cannot block it.
        while (read_some(0, -1)) {
        }
      } else {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [&] { return closed_.load(); });
      }
      return status_;
    }
    if (w < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so even a zero timeout notices a child that has already ended.
    if (steady_clock::now() >= deadline) return std::nullopt;
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    const bool poll_output = reading && !closed_;
    if (poll_output) fds[count++] = {out_, POLLIN, 0};
    // Without a pidfd (kernels before 5.3) nothing marks the end: look again every 10 ms.
    const int wait_ms = pidfd_ >= 0 ? ms_left(deadline) : std::min(ms_left(deadline), 10);
    ::poll(fds, count, wait_ms);
    if (poll_output && fds[count - 1].revents != 0) read_some(0, -1);
  }
}

std::optional<termios> Child::modes() const {
  termios t{};
  if (opts_.io != ChildOptions::Io::pty || out_ < 0 || ::tcgetattr(out_, &t) != 0) return std::nullopt;
  return t;
}

}  // namespace satcon::support
