#include "worker/worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace satcon {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

sigset_t mask_now() {
  sigset_t s;
  sigemptyset(&s);
  pthread_sigmask(SIG_BLOCK, nullptr, &s);
  return s;
}

TEST(WorkerThread, RunsWithEverySignalBlockedAndLeavesTheCallersMaskAlone) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  bool blocked[3] = {};
  WorkerThread t;
  std::string error;
  ASSERT_TRUE(t.start("a test thread", [&blocked] {
    const sigset_t s = mask_now();
    int i = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) blocked[i++] = sigismember(&s, sig) == 1;
  }, error)) << error;
  ASSERT_TRUE(t.join_within(10s));
  EXPECT_TRUE(blocked[0] && blocked[1] && blocked[2]);
  const sigset_t after = mask_now();
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(WorkerThread, JoinWithinSaysWhetherTheBodyEnded) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  WorkerThread t;
  std::string error;
  ASSERT_TRUE(t.start("a test thread", [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  }, error)) << error;
  // Still waiting: not ended, and asking again later still works.
  EXPECT_FALSE(t.join_within(0ms));
  EXPECT_FALSE(t.join_within(20ms));
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(t.join_within(std::chrono::milliseconds::max()));
  EXPECT_TRUE(t.join_within(0ms));
}

// A thread the system does not give is a reason, not an exception: in a child whose address
// space has no room left for a thread's stack.
TEST(WorkerThread, AThreadTheSystemDoesNotGiveIsTheReason) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own mappings need the address space this takes away";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' own mappings need the address space this takes away";
#endif
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Threads that ended earlier in this process left their stacks for the next ones to take:
    // these hold every one of them (the C library keeps 40 MiB at most) while the test runs.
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
    if (kib <= 0) ::_exit(2);
    // Room for what the call itself allocates, not for a thread's stack (8 MiB by default).
    const rlim_t limit = (static_cast<rlim_t>(kib) + 1024) * 1024;
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(2);
    WorkerThread t;
    std::string error;
    const bool started = t.start("a test thread", [] {}, error);
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    for (std::thread& h : holders) h.join();
    if (started) ::_exit(3);
    ::_exit(error.rfind("cannot start a test thread: ", 0) == 0 && t.join_within(0ms) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerThread, OneNeverStartedHasEnded) {
  WorkerThread t;
  EXPECT_TRUE(t.join_within(0ms));
}

TEST(WakeupFd, NotifyMakesItReadableUntilCleared) {
  WakeupFd w;
  EXPECT_EQ(w.fd(), -1);
  std::string error;
  ASSERT_TRUE(w.open(error)) << error;
  ASSERT_GE(w.fd(), 0);
  EXPECT_FALSE(readable(w.fd()));
  w.notify();
  w.notify();
  EXPECT_TRUE(readable(w.fd()));
  w.clear();
  EXPECT_FALSE(readable(w.fd()));
  // Clearing an empty one does not block: the descriptor is non-blocking.
  w.clear();
  EXPECT_FALSE(readable(w.fd()));
}

TEST(Started, GivesTheWorkerOrTheReason) {
  Started<int> ok(std::make_unique<int>(7));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_TRUE(ok.reason().empty());
  std::unique_ptr<int> kept = ok.take();
  EXPECT_EQ(*kept, 7);
  EXPECT_FALSE(ok);

  const Started<int> failed = Started<int>::failed("cannot start the thing: no room");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.reason(), "cannot start the thing: no room");
}

}  // namespace
}  // namespace satcon
