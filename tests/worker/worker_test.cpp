/*
 * Checks the worker building blocks one by one: a thread that starts with signals blocked and can
 * be joined with a time limit, a descriptor that wakes a poll loop, and a result that holds either
 * an object or a reason. The thread tests pass a body to start, then use join_within both to wait
 * for it and to learn whether it has ended. Failures come back as text in a string, so the tests
 * check that text and expect no exception.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/threads.h"

namespace satcon {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll return at once, so this reports the state at this moment and never
// waits.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// With a null new set, pthread_sigmask changes nothing and only fills in the calling thread's
// current mask.
sigset_t mask_now() {
  sigset_t s;
  sigemptyset(&s);
  pthread_sigmask(SIG_BLOCK, nullptr, &s);
  return s;
}

TEST(WorkerThread, RunsWithEverySignalBlockedAndLeavesTheCallersMaskAlone) {
  // A new thread inherits its creator's mask, so the caller's is emptied first: signals found
  // blocked in the body were then blocked by start.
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
    // The predicate covers a spurious wakeup and a notify that comes before the wait.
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
  // Now plus this longest duration would overflow a nanosecond clock, so the limit cannot simply
  // be added to the time.
  EXPECT_TRUE(t.join_within(std::chrono::milliseconds::max()));
  EXPECT_TRUE(t.join_within(0ms));
}

// A thread the system does not give is a reason, not an exception: in a child whose address
// space has no room left for a thread's stack.
TEST(WorkerThread, AThreadTheSystemDoesNotGiveIsTheReason) {
  if (support::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' own mappings need the address space this takes away";
  const int result = support::in_child_without_threads(1024, [] {
    WorkerThread t;
    std::string error;
    // The child's result tells the cases apart: 3 if the thread started after all, 1 for a wrong
    // reason or a join that fails, 0 if all is right.
    if (t.start("a test thread", [] {}, error)) return 3;
    return error.rfind("cannot start a test thread: ", 0) == 0 && t.join_within(0ms) ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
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
  // Two notifies before one clear: a single clear must use up both.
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
  // After take the pointer belongs to the caller, and the emptied result tests false.
  std::unique_ptr<int> kept = ok.take();
  EXPECT_EQ(*kept, 7);
  EXPECT_FALSE(ok);

  const Started<int> failed = Started<int>::failed("cannot start the thing: no room");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.reason(), "cannot start the thing: no room");
}

}  // namespace
}  // namespace satcon
