// A port's reader thread and receive ring.
//
// The thread does nothing but move bytes: read() from the line into a local buffer, push them
// into the RxRing and, when the main thread has said it is going to sleep, bump an eventfd that
// its event loop polls: one wake-up per batch, however many reads fill it. A line that goes
// away (a USB adapter pulled out, the other end of a pty closed, the TCP peer gone) is closed
// and opened again in the background; the main thread sees only link_up() turn false and back.
//
// While reads come back full the line has more waiting, and the next read goes without a poll.
//
// Back-pressure: the reader never reads more than the ring can take, and when the ring is full
// it sleeps until the main thread has emptied half of it, so the bytes wait in the kernel's
// buffer (holding back a pty or TCP peer) instead of being dropped, and each wake-up moves a
// large run instead of a few bytes.
#include "tnc/port.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tnc/serial_line.h"

namespace satcon {

namespace {

constexpr int kReopenIntervalMs = 1000;
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 10000;
constexpr std::size_t kReadChunk = 4096;
// The reader, once it found the ring full, is woken when no more than this is left in it.
constexpr std::size_t kRefillLevel = RxRing::kCapacity / 2;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int PortReader::frame_deadline_ms() const { return kFrameDeadlineDefaultMs; }

long PortReader::write_some(const uint8_t*, std::size_t, uint64_t& line, int& error) {
  line = 0;
  error = ENOTSUP;
  return -1;
}

int frame_deadline_ms_for(const ComSettings& line) {
  const int baud = baud_rate_for_code(line.baud_code);
  if (baud <= 0) return kFrameDeadlineDefaultMs;
  const int bits = 1 + (line.word_code == 2 ? 7 : 8) + (line.parity_code == 0 ? 0 : 1) + (line.stop_code == 1 ? 2 : 1);
  // 299 bytes all escaped, FEND, command byte, FEND.
  constexpr int64_t kLongestFrameOnLine = 2 * 299 + 3;
  const int64_t ms = kLongestFrameOnLine * bits * 1000 / baud * 3 / 2;
  return static_cast<int>(std::max<int64_t>(ms, kFrameDeadlineDefaultMs));
}

struct Port::Impl {
  PortSpec spec;
  RxRing ring;
  int deadline_ms = kFrameDeadlineDefaultMs;
  WakeupFd wake;   // reader -> main: bytes or a link change
  WakeupFd stop;   // close() -> reader; never cleared, so once set every poll sees it
  WakeupFd space;  // main -> reader: the ring has room again
  // Set by the main thread when it found the ring empty and is about to wait on wake_fd; the
  // reader bumps wake_fd only then, taking the flag back.
  std::atomic<bool> main_waiting{true};
  // close() has been called: the reader, which may not poll while reads come back full, ends.
  std::atomic<bool> stopping{false};
  // Set by the reader when it finds the ring full and sleeps; the main thread bumps space_fd
  // once it has taken the ring down to kRefillLevel while this is set.
  std::atomic<bool> want_space{false};
  std::mutex line_mutex;  // held while the reader swaps the line, and by write_some
  int line_fd = -1;
  uint64_t line_id = 1;   // under line_mutex: one more for each line opened or connected
  std::atomic<bool> up{true};
  // Where the line last broke, as 1 + the count of bytes stored before it (0: no break
  // pending). Written by the reader, cleared by the main thread once it has taken that many.
  std::atomic<uint64_t> break_at{0};
  uint64_t stored = 0;  // reader thread only
  uint64_t taken = 0;   // main thread only
  addrinfo* addresses = nullptr;
  // Last: it ends before what it uses goes.
  WorkerThread reader;

  ~Impl() {
    // Without a limit: the reader uses everything above.
    stopping.store(true, std::memory_order_relaxed);
    stop.notify();
    reader.join_within(std::chrono::milliseconds::max());
    close_fd(line_fd);
    if (addresses != nullptr) ::freeaddrinfo(addresses);
  }

  // Waits up to ms for close(); true when the reader is to stop.
  bool stop_requested(int ms) {
    pollfd p{stop.fd(), POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r >= 0) return r > 0;
      if (errno != EINTR) return false;
    }
  }

  void set_line(int fd, bool link) {
    if (!link) break_at.store(stored + 1, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(line_mutex);
      if (line_fd >= 0 && line_fd != fd) ::close(line_fd);
      if (fd != line_fd) ++line_id;
      line_fd = fd;
    }
    up.store(link, std::memory_order_release);
    wake_main();
  }

  void wake_main() { wake.notify(); }

  // After a push: the main thread is woken only when it said it waits.
  void bytes_stored() {
    // Pairs with the fence in has_data(): either it sees these bytes, or this sees it waiting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (main_waiting.load(std::memory_order_relaxed) && main_waiting.exchange(false, std::memory_order_relaxed))
      wake_main();
  }

  // Sleeps until the main thread has taken the ring down to kRefillLevel (true) or close()
  // comes (false).
  bool wait_for_space() {
    for (;;) {
      want_space.store(true, std::memory_order_relaxed);
      // Pairs with the fence in take(): either this sees what it took, or it sees us waiting.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (ring.size() <= kRefillLevel) {
        want_space.store(false, std::memory_order_relaxed);
        return true;
      }
      pollfd fds[2] = {{space.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      space.clear();
    }
  }

  // Moves bytes from fd into the ring until the line goes away (true) or close() (false).
  bool pump(int fd) {
    uint8_t buf[kReadChunk];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    bool more = false;  // the last read got all it asked for: the line likely has more
    for (;;) {
      if (stopping.load(std::memory_order_relaxed)) return false;
      if (ring.size() >= RxRing::kCapacity && !wait_for_space()) return false;
      if (!more) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return true;
        }
        if (fds[1].revents != 0) return false;
        if ((fds[0].revents & POLLIN) == 0) {
          if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
          continue;
        }
      }
      // Never read more than the ring can take: what is read is kept. The line is non-blocking
      // (a serial one with VMIN 1), so an empty line answers EAGAIN, and 0 is its end.
      const std::size_t want = std::min(sizeof buf, RxRing::kCapacity - ring.size());
      const ssize_t n = ::read(fd, buf, want);
      if (n > 0) {
        stored += ring.push(buf, static_cast<std::size_t>(n));
        bytes_stored();
        more = static_cast<std::size_t>(n) == want;
        continue;
      }
      more = false;
      // 0 is the end of the stream (the peer closed, a pty whose master went); EIO is how a
      // tty reports a hang-up. Either way the line is gone.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return true;
    }
  }

  void run_serial() {
    int fd = line_fd;
    const bool may_return = line_may_return(spec.device);
    for (;;) {
      if (fd >= 0) {
        if (!pump(fd)) return;
        set_line(-1, false);
      }
      // Opening the path again would read someone else's terminal: stay down until close().
      if (!may_return) {
        stop_requested(-1);
        return;
      }
      if (stop_requested(kReopenIntervalMs)) return;
      std::string ignored;
      fd = open_serial_line(spec.device, spec.line, ignored);
      if (fd >= 0) set_line(fd, true);
    }
  }

  void run_tcp() {
    int backoff = kFirstBackoffMs;
    for (;;) {
      const int fd = connect_kiss_tcp(addresses, stop.fd());
      if (fd >= 0) {
        set_line(fd, true);
        backoff = kFirstBackoffMs;
        if (!pump(fd)) return;
        set_line(-1, false);
      }
      // Also after a drop: a peer that accepts and hangs up at once costs one try a second.
      if (stop_requested(backoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoffMs);
    }
  }
};

Port::Port(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Impl's destructor stops the reader and closes the line.
Port::~Port() = default;

Started<Port> Port::open(const PortSpec& spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = spec;
  std::string error;
  if (!impl->wake.open(error) || !impl->stop.open(error) || !impl->space.open(error))
    return Started<Port>::failed(error);

  switch (spec.kind) {
    case PortSpec::Kind::none:
      // No receive path: a port that never has data and whose wakeup never fires.
      return std::unique_ptr<Port>(new Port(std::move(impl)));
    case PortSpec::Kind::serial:
      impl->deadline_ms = frame_deadline_ms_for(spec.line);
      impl->line_fd = open_serial_line(spec.device, spec.line, error);
      if (impl->line_fd < 0) return Started<Port>::failed(error);
      break;
    case PortSpec::Kind::tcp:
      impl->addresses = resolve_kiss_tcp(spec.host, spec.service, error);
      if (impl->addresses == nullptr) return Started<Port>::failed(error);
      // Down until the reader thread has connected.
      impl->up.store(false);
      break;
  }

  Impl* p = impl.get();
  const bool serial = spec.kind == PortSpec::Kind::serial;
  if (!p->reader.start("the port's reader thread", [p, serial] { serial ? p->run_serial() : p->run_tcp(); }, error))
    return Started<Port>::failed(error);
  return std::unique_ptr<Port>(new Port(std::move(impl)));
}

bool Port::close(std::chrono::milliseconds timeout) {
  impl_->stopping.store(true, std::memory_order_relaxed);
  impl_->stop.notify();
  if (!impl_->reader.join_within(timeout)) return false;
  std::lock_guard<std::mutex> lock(impl_->line_mutex);
  close_fd(impl_->line_fd);
  return true;
}

bool Port::has_data() {
  Impl& p = *impl_;
  if (!p.ring.empty()) return true;
  p.wake.clear();
  // Asks for a bump at the next push, then looks again: a push that came before the flag was
  // seen is found here (the flag then stays, and costs at most one early wake-up). A batch
  // costs one wake-up however many reads filled it.
  p.main_waiting.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return !p.ring.empty();
}

std::size_t Port::take(uint8_t* out, std::size_t max) {
  const uint64_t at = impl_->break_at.load(std::memory_order_acquire);
  // Stop at a pending break, so the caller learns of it before the bytes that came after.
  if (at != 0 && impl_->taken + 1 <= at) max = std::min<uint64_t>(max, at - 1 - impl_->taken);
  const std::size_t n = impl_->ring.pop(out, max);
  if (n == 0) return 0;
  impl_->taken += n;
  // Pairs with the fence in wait_for_space().
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (impl_->want_space.load(std::memory_order_relaxed) && impl_->ring.size() <= kRefillLevel &&
      impl_->want_space.exchange(false, std::memory_order_relaxed))
    impl_->space.notify();
  return n;
}

bool Port::take_line_break() {
  uint64_t at = impl_->break_at.load(std::memory_order_acquire);
  if (at == 0 || impl_->taken + 1 < at) return false;
  // A later break recorded meanwhile lies further on and stays pending.
  impl_->break_at.compare_exchange_strong(at, 0, std::memory_order_acq_rel);
  return true;
}

int Port::wakeup_fd() const { return impl_->wake.fd(); }

bool Port::link_up() const { return impl_->up.load(std::memory_order_acquire); }

int Port::frame_deadline_ms() const { return impl_->deadline_ms; }

long Port::write_some(const uint8_t* p, std::size_t n, uint64_t& line, int& error) {
  std::lock_guard<std::mutex> lock(impl_->line_mutex);
  const int fd = impl_->line_fd;
  if (fd < 0 || !impl_->up.load(std::memory_order_acquire)) {
    error = ENOTCONN;
    return -1;
  }
  if (line != 0 && line != impl_->line_id) {
    line = impl_->line_id;
    return 0;
  }
  line = impl_->line_id;
  for (;;) {
    // The line is non-blocking: a full one answers EAGAIN and the caller tries again later. A
    // socket's peer gone must not raise SIGPIPE.
    const ssize_t w = impl_->spec.kind == PortSpec::Kind::tcp ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = errno;
    return -1;
  }
}

InlinePort::InlinePort(const PortSpec& spec, Clock& clock)
    : spec_(spec), clock_(clock), backoff_ms_(kFirstBackoffMs) {}

InlinePort::~InlinePort() {
  if (fd_ >= 0) ::close(fd_);
  if (addresses_ != nullptr) ::freeaddrinfo(addresses_);
}

std::unique_ptr<InlinePort> InlinePort::open(const PortSpec& spec, Clock& clock, std::string& error) {
  std::unique_ptr<InlinePort> p(new InlinePort(spec, clock));
  switch (spec.kind) {
    case PortSpec::Kind::none:
      p->may_return_ = false;
      break;
    case PortSpec::Kind::serial:
      p->deadline_ms_ = frame_deadline_ms_for(spec.line);
      p->fd_ = open_serial_line(spec.device, spec.line, error);
      if (p->fd_ < 0) return nullptr;
      p->may_return_ = line_may_return(spec.device);
      break;
    case PortSpec::Kind::tcp:
      p->addresses_ = resolve_kiss_tcp(spec.host, spec.service, error);
      if (p->addresses_ == nullptr) return nullptr;
      // Down until the first retry() has connected.
      p->retry_at_ = clock.steady_ms();
      break;
  }
  return p;
}

bool InlinePort::has_data() { return fd_ >= 0 && readable_; }

std::size_t InlinePort::take(uint8_t* out, std::size_t max) {
  if (fd_ < 0 || max == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, out, max);
    if (n > 0) {
      // A short read emptied what the line had: the next bytes come with a wake-up.
      readable_ = static_cast<std::size_t>(n) == max;
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      readable_ = false;
      return 0;
    }
    // 0 is the end of the stream, EIO a tty's hang-up: the line is gone.
    line_gone();
    return 0;
  }
}

void InlinePort::line_gone() {
  ::close(fd_);
  fd_ = -1;
  broke_ = true;
  readable_ = false;
  if (spec_.kind == PortSpec::Kind::tcp) {
    // Also after a drop: a peer that accepts and hangs up at once costs one try a second.
    retry_at_ = clock_.steady_ms() + backoff_ms_;
    backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
  } else {
    // Opening the path again would read someone else's terminal: stay down.
    retry_at_ = may_return_ ? clock_.steady_ms() + kReopenIntervalMs : -1;
  }
}

bool InlinePort::take_line_break() {
  const bool b = broke_;
  broke_ = false;
  return b;
}

void InlinePort::retry(int stop_fd) {
  if (fd_ >= 0 || retry_at_ < 0) return;
  if (spec_.kind == PortSpec::Kind::tcp) {
    const int stop = stop_fd;
    fd_ = connect_kiss_tcp(addresses_, stop);
    if (fd_ >= 0) {
      backoff_ms_ = kFirstBackoffMs;
    } else {
      retry_at_ = clock_.steady_ms() + backoff_ms_;
      backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
    }
  } else {
    std::string ignored;
    fd_ = open_serial_line(spec_.device, spec_.line, ignored);
    if (fd_ < 0) retry_at_ = clock_.steady_ms() + kReopenIntervalMs;
  }
  readable_ = fd_ >= 0;
}

}  // namespace satcon
