// The process's threads as /proc lists them, and the signals each one blocks: a worker's thread
// must leave the main thread's signals to the main thread.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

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

}  // namespace satcon::support
