// Child processes for tests: one wrapper for programs run on a pseudo-terminal or on pipes.
//
// Every wait has a deadline and waits on a condition (output seen, a descriptor ready, the
// child's pidfd); nothing sleeps. Results come back as values (no GoogleTest), so benchmarks
// can use it too.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace satcon::support {

// How long a wait lasts unless told: only a failing test waits this long.
inline constexpr std::chrono::milliseconds kPatience{20000};

// Milliseconds from now to `deadline`, 0 once it has passed: a poll() timeout.
int ms_left(std::chrono::steady_clock::time_point deadline);

// Writes every byte to `fd`, waiting while it is full; false at the deadline or on an error.
// While it waits, `drain` runs whenever `drain_fd` is readable, so a peer blocked on its own
// output can go on and read.
bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline, int drain_fd = -1,
               const std::function<void()>& drain = {});

// This process's sanitizer options (ASAN_OPTIONS and the like) as NAME=VALUE, for a child's
// environment.
std::vector<std::string> sanitizer_env();

struct ChildOptions {
  enum class Io {
    pipes,  // standard input on one pipe, standard output and error on another
    pty,    // all three on a new pseudo-terminal, the child's controlling terminal
  };
  Io io = Io::pipes;
  std::string dir;                // working directory; empty: this process's
  std::vector<std::string> env;   // the whole environment
  int rows = 25, cols = 80;       // pty: the window size
  bool discard_stderr = false;    // standard error to /dev/null instead of the output
  bool ignore_sigint = false;     // SIGINT ignored from the start, as a shell starts a background job
  bool reader_thread = false;     // a thread takes the output as it comes, so the child never blocks
                                  // on a full pipe while the caller waits on something else
  std::chrono::milliseconds grace{0};  // at destruction: how long it may take to end once its
                                       // input is closed, before SIGKILL
  std::function<void(std::string_view)> on_output;  // each piece of output as it is read (on the
                                                    // reader thread when there is one)
};

// A running child. It inherits no descriptor but its standard ones, starts with SIGPIPE at its
// default, and is killed and reaped with the wrapper. Without a reader thread, output is read
// on the caller's thread inside the waits and writes, so one thread drives it.
class Child {
 public:
  // argv[0] is a full path.
  Child(std::vector<std::string> argv, ChildOptions opts = {});
  // Closes its input, gives it the grace period, then SIGKILL and reap.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // fork succeeded.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes every byte to its standard input (the terminal: as typed keys), reading its output
  // meanwhile; false if it stopped reading or the deadline passed.
  bool write_input(std::string_view bytes, std::chrono::milliseconds timeout = kPatience);
  // End of input (pipes; a terminal stays open).
  void close_input();
  // Sends a signal while it runs; false once it has ended.
  bool signal(int sig);

  // Every byte it wrote so far.
  std::string output() const;
  // Its output reached its end (it closed it or ended).
  bool output_closed() const { return closed_; }
  // Waits until pred(output) holds (true), or the deadline passes or the output ends with it
  // still false (false). pred is checked first and after every read; without a reader thread it
  // is also checked whenever `wake_fd` becomes readable (an eventfd another thread signals).
  bool wait_output_until(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = kPatience, int wake_fd = -1);
  // Waits until its output holds s.
  bool wait_for_output(std::string_view s, std::chrono::milliseconds timeout = kPatience);
  // The rest of the first output line that begins with prefix, once that line is complete,
  // without trailing blanks and carriage return; nullopt at the deadline.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout = kPatience);

  // Waits for it to end, reading its output meanwhile; output() then holds all it wrote (unless
  // something it started still holds its output open at the deadline). Its exit code, or
  // 128 + signal number when a signal ended it, as a shell reports it; nullopt when the
  // deadline passed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience);
  // It has ended and was reaped.
  bool exited() const { return status_.has_value(); }

  // pty: the terminal's modes as the child left them (Linux gives the slave's on the master).
  std::optional<termios> modes() const;

 private:
  bool read_some(int timeout_ms, int wake_fd);  // true when it read something
  void reader_loop();
  bool try_reap();

  ChildOptions opts_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, pidfd_ = -1, stop_ = -1;  // in_ == out_ on a pty
  std::optional<int> status_;
  std::atomic<bool> closed_{true};
  mutable std::mutex mu_;  // output_ and closed_ changes, with a reader thread
  std::condition_variable cv_;
  std::string output_;
  std::thread reader_;
};

}  // namespace satcon::support
