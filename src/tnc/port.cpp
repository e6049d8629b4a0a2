// A port's line and its reader thread.
//
// The thread does nothing but move bytes: read() from the line into a local buffer, push them
// into the RxRing and bump an eventfd that the main thread polls. A line that goes away (a USB
// adapter pulled out, the other end of a pty closed, the TCP peer gone) is closed and opened
// again in the background; the main thread sees only link_up() turn false and back.
#include "tnc/port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "tnc/rx_ring.h"

namespace satcon {

namespace {

constexpr int kReopenIntervalMs = 1000;
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 10000;
constexpr int kConnectTimeoutMs = 5000;
constexpr std::size_t kReadChunk = 4096;

std::string errno_text(int err) { return std::strerror(err); }

// "1".."65535" in plain digits; otherwise false with the reason in `why`.
bool valid_service(const std::string& service, std::string& why) {
  if (service.empty()) {
    why = "no port number";
    return false;
  }
  if (service.find_first_not_of("0123456789") != std::string::npos) {
    why = "port \"" + service + "\" is not a number";
    return false;
  }
  const std::size_t first = service.find_first_not_of('0');
  if (first == std::string::npos || service.size() - first > 5 ||
      std::stoul(service.substr(first)) > 65535) {
    why = "port " + service + " is out of range (1-65535)";
    return false;
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_serial(const std::string& path, const ComSettings& line, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const char* hint = (err == EACCES || err == EPERM)
                           ? "add yourself to the dialout group, or name the TNC's device with "
                             "--device PATH"
                           : "name the TNC's device with --device PATH";
    error = "cannot open " + path + ": " + errno_text(err) + " (" + hint + ")";
    return -1;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    error = "cannot use " + path +
            ": it is not a terminal (name the TNC's device with --device PATH)";
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const int err = errno;
    ::close(fd);
    error = "cannot read the line settings of " + path + ": " + errno_text(err);
    return -1;
  }
  set_line_termios(line, t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    ::close(fd);
    error = "cannot set the line settings of " + path + ": " + errno_text(err);
    return -1;
  }
  return fd;
}

speed_t speed_for_code(int baud_code) {
  static constexpr speed_t kSpeeds[] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
  return baud_code >= 0 && baud_code < 8 ? kSpeeds[baud_code] : B4800;
}

}  // namespace

bool line_may_return(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  // Unix98 pty slaves have the majors 136-143.
  const unsigned m = major(st.st_rdev);
  return !(S_ISCHR(st.st_mode) && m >= 136 && m <= 143);
}

void set_line_termios(const ComSettings& line, struct termios& t) {
  // Raw input: no line editing, echo, signals, CR/LF mapping or stripping of the eighth bit;
  // every byte goes through as it came.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | IMAXBEL | INPCK | IGNPAR);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // Bytes that arrive with a parity or framing error, and breaks, are thrown away as the UART
  // handler does. IGNPAR and IGNBRK have the kernel drop them itself; marking them with PARMRK
  // instead would need an unescaping pass, since PARMRK also doubles every real FFh data byte.
  t.c_iflag |= IGNBRK | IGNPAR;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= (line.word_code == 2 ? CS7 : CS8) | CREAD | CLOCAL;
  if (line.parity_code == 1) t.c_cflag |= PARENB | PARODD;
  if (line.parity_code == 3) t.c_cflag |= PARENB;
  if (line.parity_code == 1 || line.parity_code == 3) t.c_iflag |= INPCK;
  if (line.stop_code == 1) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t speed = speed_for_code(line.baud_code);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
}

bool parse_kiss_tcp_endpoint(const std::string& arg, std::string& host, std::string& service,
                             std::string& error) {
  const std::string where = "--kiss-tcp \"" + arg + "\": ";
  std::string h, s = kDefaultKissTcpService;
  if (arg.empty()) {
    error = "--kiss-tcp needs HOST:PORT";
    return false;
  }
  if (arg[0] == '[') {
    const std::size_t close = arg.find(']');
    if (close == std::string::npos) {
      error = where + "no ']' after the IPv6 address";
      return false;
    }
    h = arg.substr(1, close - 1);
    const std::string rest = arg.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        error = where + "expected ':' and a port after ']'";
        return false;
      }
      s = rest.substr(1);
    }
  } else {
    const std::size_t colon = arg.find(':');
    if (colon != std::string::npos && arg.find(':', colon + 1) != std::string::npos) {
      error = where + "put an IPv6 address in brackets, e.g. [::1]:8001";
      return false;
    }
    h = arg.substr(0, colon);
    if (colon != std::string::npos) s = arg.substr(colon + 1);
  }
  if (h.empty()) {
    error = where + "no host";
    return false;
  }
  std::string why;
  if (!valid_service(s, why)) {
    error = where + why;
    return false;
  }
  host = h;
  service = s;
  return true;
}

struct Port::Impl {
  PortSpec spec;
  RxRing ring;
  int wake_fd = -1;  // reader -> main: bytes or a link change
  int stop_fd = -1;  // close() -> reader; never drained, so once set every poll sees it
  int space_fd = -1;  // main -> reader: the ring has room again
  // Set by the reader when it finds the ring full and waits for room; the main thread signals
  // space_fd when it takes a byte while this is set.
  std::atomic<bool> want_space{false};
  std::mutex line_mutex;  // held while the reader swaps the line, and by put_byte
  int line_fd = -1;
  std::atomic<bool> up{true};
  // Where the line last broke, as 1 + the count of bytes stored before it (0: no break
  // pending). Written by the reader, cleared by the main thread once it has taken that many.
  std::atomic<uint64_t> break_at{0};
  uint64_t stored = 0;  // reader thread only
  uint64_t taken = 0;   // main thread only
  addrinfo* addresses = nullptr;
  std::thread reader;

  ~Impl() {
    close_fd(wake_fd);
    close_fd(stop_fd);
    close_fd(space_fd);
    close_fd(line_fd);
    if (addresses != nullptr) ::freeaddrinfo(addresses);
  }

  void signal() {
    const uint64_t one = 1;
    // A full counter (never in practice) already reads as readable, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void clear_wakeup() {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
  }

  // Waits up to ms for close(); true when the reader is to stop.
  bool stop_requested(int ms) {
    pollfd p{stop_fd, POLLIN, 0};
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
      line_fd = fd;
    }
    up.store(link, std::memory_order_release);
    signal();
  }

  // Waits until the ring has room for at least one byte (true) or close() comes (false).
  // Bytes the reader does not take stay in the kernel's buffer, which pushes back on a pty or
  // TCP peer: a burst faster than the console can show is delayed, never dropped.
  bool wait_for_space() {
    for (;;) {
      want_space.store(true, std::memory_order_relaxed);
      // Pairs with the fence in get_byte(): either this sees the byte it took, or it sees us waiting.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (ring.size() < RxRing::kCapacity) {
        want_space.store(false, std::memory_order_relaxed);
        return true;
      }
      pollfd fds[2] = {{space_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(space_fd, &count, sizeof count);
    }
  }

  // Moves bytes from fd into the ring until the line goes away (true) or close() (false).
  bool pump(int fd) {
    uint8_t buf[kReadChunk];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (ring.size() >= RxRing::kCapacity && !wait_for_space()) return false;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (fds[1].revents != 0) return false;
      if ((fds[0].revents & POLLIN) != 0) {
        // Never read more than the ring can take: what is read is kept.
        const std::size_t room = RxRing::kCapacity - ring.size();
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
        if (n > 0) {
          stored += ring.push(buf, static_cast<std::size_t>(n));
          signal();
          continue;
        }
        // 0 is the end of the stream (the peer closed, a pty whose master went); EIO is how a
        // tty reports a hang-up. Either way the line is gone.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return true;
      }
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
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
      fd = open_serial(spec.device, spec.line, ignored);
      if (fd >= 0) set_line(fd, true);
    }
  }

  // A connected socket, or -1 when no address answers (or close() came).
  int connect_any() {
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          close_fd(fd);
          continue;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        int r;
        do {
          r = ::poll(fds, 2, kConnectTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || fds[1].revents != 0) {
          close_fd(fd);
          if (fds[1].revents != 0) return -1;
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          close_fd(fd);
          continue;
        }
      }
      // Nothing is ever sent, so only keepalive probes notice a peer that vanished without a
      // word (network gone, host powered off).
      const int on = 1, idle = 20, interval = 5, count = 3;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
      return fd;
    }
    return -1;
  }

  void run_tcp() {
    int backoff = kFirstBackoffMs;
    for (;;) {
      const int fd = connect_any();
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

Port::~Port() { close(); }

std::unique_ptr<Port> Port::open(const PortSpec& spec, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->spec = spec;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->space_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0 || impl->stop_fd < 0 || impl->space_fd < 0) {
    error = "cannot create an event descriptor: " + errno_text(errno);
    return nullptr;
  }

  switch (spec.kind) {
    case PortSpec::Kind::none:
      // No receive path: a port that never has data and whose wakeup never fires.
      return std::unique_ptr<Port>(new Port(std::move(impl)));
    case PortSpec::Kind::serial:
      impl->line_fd = open_serial(spec.device, spec.line, error);
      if (impl->line_fd < 0) return nullptr;
      break;
    case PortSpec::Kind::tcp: {
      std::string why;
      if (!valid_service(spec.service, why)) {
        error = "KISS TCP " + why;
        return nullptr;
      }
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      const int rc = ::getaddrinfo(spec.host.c_str(), spec.service.c_str(), &hints, &impl->addresses);
      if (rc != 0) {
        error = "cannot resolve KISS TCP host " + spec.host + ": " +
                (rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
        impl->addresses = nullptr;
        return nullptr;
      }
      // Down until the reader thread has connected.
      impl->up.store(false);
      break;
    }
  }

  Impl* p = impl.get();
  try {
    if (spec.kind == PortSpec::Kind::serial) {
      p->reader = std::thread([p] { p->run_serial(); });
    } else {
      p->reader = std::thread([p] { p->run_tcp(); });
    }
  } catch (const std::system_error& e) {
    error = std::string("cannot start the port's reader thread: ") + e.what();
    return nullptr;
  }
  return std::unique_ptr<Port>(new Port(std::move(impl)));
}

void Port::close() {
  if (!impl_) return;
  if (impl_->reader.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->reader.join();
  }
  std::lock_guard<std::mutex> lock(impl_->line_mutex);
  close_fd(impl_->line_fd);
}

bool Port::has_data() {
  if (!impl_->ring.empty()) return true;
  // An empty ring clears the wakeup, so that a caller polling wakeup_fd() next sleeps until the
  // reader pushes again; the second look catches a push that came before the clear.
  impl_->clear_wakeup();
  return !impl_->ring.empty();
}

int Port::get_byte() {
  const int b = impl_->ring.pop();
  if (b >= 0) {
    ++impl_->taken;
    // Pairs with the fence in wait_for_space().
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (impl_->want_space.load(std::memory_order_relaxed) &&
        impl_->want_space.exchange(false, std::memory_order_relaxed)) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(impl_->space_fd, &one, sizeof one);
    }
  }
  return b;
}

bool Port::take_line_break() {
  uint64_t at = impl_->break_at.load(std::memory_order_acquire);
  if (at == 0 || impl_->taken + 1 < at) return false;
  // A later break recorded meanwhile lies further on and stays pending.
  impl_->break_at.compare_exchange_strong(at, 0, std::memory_order_acq_rel);
  return true;
}

void Port::wait(int timeout_ms) {
  if (!impl_->ring.empty()) return;
  pollfd p{impl_->wake_fd, POLLIN, 0};
  // Cleared after the wake-up and before the caller looks at the ring again: a byte pushed
  // after the clear signals anew, so none is missed.
  if (::poll(&p, 1, timeout_ms) > 0) impl_->clear_wakeup();
}

int Port::wakeup_fd() const { return impl_->wake_fd; }

bool Port::link_up() const { return impl_->up.load(std::memory_order_acquire); }

void Port::put_byte(uint8_t byte) {
  // The TCP line only ever receives.
  if (impl_->spec.kind != PortSpec::Kind::serial) return;
  std::lock_guard<std::mutex> lock(impl_->line_mutex);
  const int fd = impl_->line_fd;
  if (fd < 0) return;
  for (;;) {
    const ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {impl_->stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      continue;
    }
    return;
  }
}

uint64_t Port::dropped() const { return impl_->ring.dropped(); }

}  // namespace satcon
