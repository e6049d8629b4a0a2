// Worker threads and their wake-up descriptors.
#include "worker/worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace satcon {

WakeupFd::~WakeupFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool WakeupFd::open(std::string& error) {
  if (fd_ >= 0) return true;
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) return true;
  error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
  return false;
}

void WakeupFd::notify() const {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeupFd::clear() const {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::start(const char* what, std::function<void()> body, std::string& error) {
  // The new thread inherits the mask in force when it is made: blocking every signal here, for
  // the moment of its creation, leaves no instant at which it could take one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(m_);
      ended_ = true;
      ended_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    error = std::string("cannot start ") + what + ": " + e.what();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread_.joinable();
}

bool WorkerThread::join_within(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(m_);
    const auto ended = [this] { return ended_; };
    // A limit as long as max() would overflow the clock's arithmetic: that is no limit.
    if (timeout == std::chrono::milliseconds::max()) {
      ended_cv_.wait(lock, ended);
    } else if (!ended_cv_.wait_for(lock, timeout, ended)) {
      return false;
    }
  }
  thread_.join();
  return true;
}

}  // namespace satcon
