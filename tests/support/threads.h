// The process's threads as /proc lists them, and the signals each one blocks: a worker's thread
// must leave the main thread's signals to the main thread.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace satcon::support {

// The ids of the process's threads now.
inline std::set<int> thread_ids() {
  std::set<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return ids;
}

// Whether thread `tid` of this process blocks `sig` (false when it is gone).
inline bool thread_blocks(int tid, int sig) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  return false;
}

// The threads started since `before` that do not block every one of SIGINT, SIGTERM, SIGHUP and
// SIGWINCH (the main thread's); `started` is how many were started.
inline int threads_taking_signals(const std::set<int>& before, int& started) {
  int taking = 0;
  started = 0;
  for (int tid : thread_ids()) {
    if (before.count(tid) != 0) continue;
    ++started;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
      if (!thread_blocks(tid, sig)) {
        ++taking;
        break;
      }
    }
  }
  return taking;
}

// Unblocks every signal in the calling thread while it lives, so that a worker started meanwhile
// blocks them by itself or not at all.
class SignalsUnblocked {
 public:
  SignalsUnblocked() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old_);
  }
  ~SignalsUnblocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsUnblocked(const SignalsUnblocked&) = delete;
  SignalsUnblocked& operator=(const SignalsUnblocked&) = delete;

 private:
  sigset_t old_;
};

// True in a build with AddressSanitizer, where in_child_without_threads cannot work.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Runs `body` in a forked child whose address space has `room_kib` KiB left beyond what it
// holds: room for what a call allocates, not for a thread's stack (8 MiB by default), so the
// system refuses every new thread. Gives body's result (0-255), 128 + the signal that ended the
// child, or -1 when it could not be set up. Not under AddressSanitizer, whose own mappings need
// the address space taken away.
inline int in_child_without_threads(long room_kib, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Threads that ended earlier in this process left their stacks for the next ones to take:
    // these hold every one of them (the C library keeps 40 MiB at most) while the body runs.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> holders;
    for (int i = 0; i < 32; ++i)
      holders.emplace_back([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      });
    long kib = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) kib = std::stol(line.substr(7));
    if (kib <= 0) ::_exit(255);
    const auto limit = static_cast<rlim_t>(kib + room_kib) * 1024;
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(255);
    const int result = body();
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    for (std::thread& h : holders) h.join();
    ::_exit(result & 0xFF);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace satcon::support
