// A background worker (the port's reader, the archive's writer, the SiDS sender) is started by a
// factory that gives the worker or the reason it could not start, wakes its owner's event loop
// through one descriptor, and ends with close(timeout). What they share lives here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace satcon {

// What a worker's factory gives: the worker, or one line saying why it could not start.
template <class T>
class Started {
 public:
  Started(std::unique_ptr<T> worker) : worker_(std::move(worker)) {}  // NOLINT: a started worker converts
  static Started failed(std::string reason) {
    Started s{nullptr};
    s.reason_ = std::move(reason);
    return s;
  }

  explicit operator bool() const { return worker_ != nullptr; }
  T* operator->() const { return worker_.get(); }
  T& operator*() const { return *worker_; }
  // Why it could not start; empty when it did.
  const std::string& reason() const { return reason_; }
  // The worker, for its owner to keep.
  std::unique_ptr<T> take() { return std::move(worker_); }

 private:
  std::unique_ptr<T> worker_;
  std::string reason_;
};

// An eventfd: the worker notifies, the owner's event loop polls it readable and clears it.
class WakeupFd {
 public:
  WakeupFd() = default;
  ~WakeupFd();
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

  // Makes the descriptor; false with the reason when the system has none to give.
  bool open(std::string& error);
  // The descriptor to poll, or -1 before open().
  int fd() const { return fd_; }
  // Makes it readable; a counter already full reads as readable too, so nothing is lost.
  void notify() const;
  // Makes it not readable until the next notify().
  void clear() const;

 private:
  int fd_ = -1;
};

// A worker's thread. It runs with every signal blocked, so signals reach the main thread, whose
// handlers (and the terminal's job control) expect to run there; its owner need not block them.
class WorkerThread {
 public:
  WorkerThread() = default;
  // Waits for the body to end: its owner has asked it to stop by then.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `body` on a thread of its own; false with "cannot start <what>: <reason>" when the
  // system gives no thread (std::system_error, which is caught here).
  bool start(const char* what, std::function<void()> body, std::string& error);
  // Waits at most `timeout` for the body to return, after the owner has asked it to stop; true
  // (and the thread joined) once it has, or when it never started. A thread that has not ended
  // is waited for again by the next call, or by the destructor. max() waits for as long as it takes.
  bool join_within(std::chrono::milliseconds timeout);

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

}  // namespace satcon
