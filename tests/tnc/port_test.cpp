#include "tnc/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kiss/kiss.h"
#include "support/threads.h"
#include "tnc/serial_line.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;

ComSettings settings(const char* text) {
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  ComSettings s;
  EXPECT_EQ(check_com_settings(copy.data(), s), nullptr) << text;
  return s;
}

// Waits on the port's wakeup (which fires on bytes and on link changes) until `done` holds;
// false after a generous time.
bool wait_for(Port& port, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    pollfd p{port.wakeup_fd(), POLLIN, 0};
    if (!port.has_data()) ::poll(&p, 1, 200);
  }
  return true;
}

// The next n bytes from the port, or fewer if they do not come; a break of the line between
// them is passed over.
Bytes receive(Port& port, std::size_t n) {
  Bytes got;
  wait_for(port, [&] {
    uint8_t buf[RxRing::kSize];
    while (got.size() < n) {
      const std::size_t k = port.take(buf, std::min(sizeof buf, n - got.size()));
      if (k == 0 && !port.take_line_break()) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got.size() == n;
  });
  return got;
}

void write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    ASSERT_GT(w, 0) << std::strerror(errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void write_all(int fd, const Bytes& b) { write_all(fd, b.data(), b.size()); }

Bytes pattern(std::size_t n, uint32_t seed) {
  Bytes v(n);
  for (uint8_t& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Writes `data` to fd in lockstep chunks that never overfill the ring, of sizes that wrap it at
// every offset, and checks that each chunk comes out of the port unchanged.
bool stream(Port& port, int fd, const Bytes& data) {
  std::size_t sent = 0, step = 1;
  while (sent < data.size()) {
    const std::size_t n = std::min({step, data.size() - sent, std::size_t{3000}});
    write_all(fd, data.data() + sent, n);
    const Bytes got = receive(port, n);
    if (got.size() != n) {
      ADD_FAILURE() << "only " << got.size() << " of " << n << " bytes after " << sent;
      return false;
    }
    if (!std::equal(got.begin(), got.end(), data.begin() + static_cast<std::ptrdiff_t>(sent))) {
      ADD_FAILURE() << "bytes changed after " << sent;
      return false;
    }
    sent += n;
    step = step * 7 % 2999 + 1;
  }
  return true;
}

struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256];
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  ~Pty() {
    close_slave();
    close_master();
  }
  void close_slave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

std::unique_ptr<Port> open_serial(const std::string& path, const char* line, std::string& error) {
  PortSpec spec;
  spec.kind = PortSpec::Kind::serial;
  spec.device = path;
  spec.line = settings(line);
  Started<Port> port = Port::open(spec);
  error = port.reason();
  return port.take();
}

TEST(KissTcpEndpoint, Forms) {
  struct Case {
    const char* arg;
    const char* host;  // nullptr: rejected with `error`
    const char* service;
    const char* error;
  };
  const Case cases[] = {
      {"localhost:8100", "localhost", "8100", nullptr},
      {"10.0.0.5", "10.0.0.5", "8001", nullptr},
      {"[::1]:9000", "::1", "9000", nullptr},
      {"[fe80::1%eth0]", "fe80::1%eth0", "8001", nullptr},
      {"tnc:65535", "tnc", "65535", nullptr},
      {"tnc:abc", nullptr, nullptr, "--kiss-tcp \"tnc:abc\": port \"abc\" is not a number"},
      {"tnc:-1", nullptr, nullptr, "--kiss-tcp \"tnc:-1\": port \"-1\" is not a number"},
      {"tnc:0", nullptr, nullptr, "--kiss-tcp \"tnc:0\": port 0 is out of range (1-65535)"},
      {"tnc:65536", nullptr, nullptr, "--kiss-tcp \"tnc:65536\": port 65536 is out of range (1-65535)"},
      {"tnc:99999999999999999999", nullptr, nullptr,
       "--kiss-tcp \"tnc:99999999999999999999\": port 99999999999999999999 is out of range (1-65535)"},
      {"tnc:", nullptr, nullptr, "--kiss-tcp \"tnc:\": no port number"},
      {":8001", nullptr, nullptr, "--kiss-tcp \":8001\": no host"},
      {"[]:8001", nullptr, nullptr, "--kiss-tcp \"[]:8001\": no host"},
      {"[::1", nullptr, nullptr, "--kiss-tcp \"[::1\": no ']' after the IPv6 address"},
      {"[::1]8001", nullptr, nullptr, "--kiss-tcp \"[::1]8001\": expected ':' and a port after ']'"},
      {"::1:8001", nullptr, nullptr, "--kiss-tcp \"::1:8001\": put an IPv6 address in brackets, e.g. [::1]:8001"},
      {"", nullptr, nullptr, "--kiss-tcp needs HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string host = "old", service = "old", error;
    const bool ok = parse_kiss_tcp_endpoint(c.arg, host, service, error);
    if (c.host != nullptr) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(service, c.service);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(host, "old");  // left alone on failure
    }
  }
}

TEST(LineTermios, FromTheSettingsCodes) {
  struct Case {
    const char* settings;
    speed_t speed;
    tcflag_t size, parity;  // CSIZE bits; PARENB | PARODD bits
    bool two_stop;
  };
  const Case cases[] = {
      {"COM1:4800,N,8,1", B4800, CS8, 0, false},
      {"COM1:9600,E,7,2", B9600, CS7, PARENB, true},
      {"COM1:110,O,8,1", B110, CS8, PARENB | PARODD, false},
      {"COM1:150,N,7,1", B150, CS7, 0, false},
      {"COM1:300,N,8,1", B300, CS8, 0, false},
      {"COM1:600,N,8,1", B600, CS8, 0, false},
      {"COM1:1200,N,8,1", B1200, CS8, 0, false},
      {"COM1:2400,N,8,1", B2400, CS8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    termios t;
    std::memset(&t, 0xFF, sizeof t);  // every flag on: the settings must clear what they do not want
    set_line_termios(settings(c.settings), t);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    // Receiver on, modem lines and flow control ignored, raw input, and every byte the UART
    // flags dropped, with or without parity (framing errors and overruns happen without).
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | CRTSCTS), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(t.c_iflag & (INPCK | IGNBRK | IGNPAR | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF),
              tcflag_t{INPCK | IGNBRK | IGNPAR});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

// The longest frame must fit its deadline at every accepted speed; fast lines keep 3 s.
TEST(FrameDeadline, FollowsTheLineSpeed) {
  struct Case {
    const char* settings;
    int ms;
  };
  const Case cases[] = {
      {"COM1:9600,N,8,1", 3000},  {"COM1:4800,N,8,1", 3000},   {"COM1:2400,N,8,1", 3756},
      {"COM1:1200,N,8,1", 7512},  {"COM1:300,N,8,1", 30049},   {"COM1:300,E,7,2", 33054},
      {"COM1:110,O,8,2", 98344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const int ms = frame_deadline_ms_for(settings(c.settings));
    EXPECT_EQ(ms, c.ms);
    // 601 bytes on the line at the speed's bytes a second, with room to spare.
    const ComSettings s = settings(c.settings);
    const int bits = 1 + (s.word_code == 2 ? 7 : 8) + (s.parity_code ? 1 : 0) + (s.stop_code ? 2 : 1);
    EXPECT_GT(ms, 601 * bits * 1000 / baud_rate_for_code(s.baud_code));
  }
}

TEST(SerialPort, OpenFailuresSayWhatToDo) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/nonexistent/ttyS0",
       "cannot open /nonexistent/ttyS0: No such file or directory (name the TNC's device with --device PATH)"},
      {"/dev/null", "cannot use /dev/null: it is not a terminal (name the TNC's device with --device PATH)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(open_serial(c.path, "COM1:4800,N,8,1", error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(SerialPort, BytesArriveInOrderThroughTheRing) {
  Pty pty;
  std::string error;
  auto port = open_serial(pty.path, "COM1:9600,N,8,2", error);
  ASSERT_NE(port, nullptr) << error;
  EXPECT_TRUE(port->link_up());

  // The settings as the device has them (a pty keeps speed, stop bits and the flags, though
  // it forces 8 bits without parity).
  termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), speed_t{B9600});
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | IGNPAR | IGNBRK), tcflag_t{IGNPAR | IGNBRK});
  pty.close_slave();

  EXPECT_TRUE(stream(*port, pty.master, pattern(3 << 20, 5)));
  EXPECT_FALSE(port->has_data());
}

// The reader blocks the main thread's signals itself: its caller has none blocked here.
TEST(SerialPort, TheReaderThreadLeavesSignalsToTheMainThread) {
  Pty pty;
  const std::set<int> before = support::thread_ids();
  std::unique_ptr<Port> port;
  {
    const support::SignalsUnblocked unblocked;
    std::string error;
    port = open_serial(pty.path, "COM1:9600,N,8,1", error);
    ASSERT_NE(port, nullptr) << error;
  }
  int started = 0;
  EXPECT_EQ(support::threads_taking_signals(before, started), 0);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(port->close(kPortCloseTimeout));
}

// A writer far ahead of the console: the ring fills, the reader stops taking bytes from the
// line and the kernel's buffer holds the rest, so the burst arrives whole once it is read.
TEST(SerialPort, AFullRingHoldsTheLineBackInsteadOfDroppingBytes) {
  Pty pty;
  std::string error;
  auto port = open_serial(pty.path, "COM1:9600,N,8,1", error);
  ASSERT_NE(port, nullptr) << error;
  pty.close_slave();

  const Bytes data = pattern(256 << 10, 11);
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t w = ::write(pty.master, data.data() + off, std::min<std::size_t>(1024, data.size() - off));
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
      written.store(off);
    }
  });
  // Nothing is taken until the writer is several rings ahead (or is held back by the kernel).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  pollfd quiet{-1, 0, 0};
  while (written.load() < 4 * RxRing::kSize && std::chrono::steady_clock::now() < give_up) ::poll(&quiet, 0, 50);
  ASSERT_GT(written.load(), RxRing::kSize) << "the writer never got ahead of the ring";

  const Bytes got = receive(*port, data.size());
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(SerialPort, WakeupFiresForNewBytesAndClearsWhenTheRingIsEmpty) {
  Pty pty;
  std::string error;
  auto port = open_serial(pty.path, "COM1:4800,N,8,1", error);
  ASSERT_NE(port, nullptr) << error;
  pty.close_slave();
  pollfd p{port->wakeup_fd(), POLLIN, 0};
  for (const uint8_t b : {uint8_t{0x11}, uint8_t{0x22}}) {
    write_all(pty.master, &b, 1);
    ASSERT_EQ(poll(&p, 1, 30000), 1);  // a caller that polls is woken
    ASSERT_TRUE(wait_for(*port, [&] { return port->has_data(); }));
    uint8_t got[4];
    ASSERT_EQ(port->take(got, sizeof got), 1u);
    EXPECT_EQ(got[0], b);
    // Once the ring is found empty the descriptor is quiet again, so that a poll on it sleeps.
    EXPECT_FALSE(port->has_data());
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
}

TEST(SerialPort, BytesThatComeWhileTheCallerIsBusyWakeItOnce) {
  Pty pty;
  std::string error;
  auto port = open_serial(pty.path, "COM1:4800,N,8,1", error);
  ASSERT_NE(port, nullptr) << error;
  pty.close_slave();
  pollfd p{port->wakeup_fd(), POLLIN, 0};
  const uint8_t first = 0x11;
  write_all(pty.master, &first, 1);
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  // Busy with the first byte (the ring not found empty): later pushes add no wake-up.
  for (const uint8_t b : {uint8_t{0x22}, uint8_t{0x33}}) write_all(pty.master, &b, 1);
  std::size_t taken = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken < 3 && std::chrono::steady_clock::now() < give_up) {
    uint8_t got[4];
    taken += port->take(got, sizeof got);
    if (taken < 3) ::poll(nullptr, 0, 1);
  }
  ASSERT_EQ(taken, 3u);
  uint64_t wakeups = 0;
  ASSERT_EQ(::read(port->wakeup_fd(), &wakeups, sizeof wakeups), static_cast<ssize_t>(sizeof wakeups));
  EXPECT_EQ(wakeups, 1u);
}

// A pty named by its own path is gone for good once its master closes, and its number is soon
// another terminal's: only paths that can lead to a new device are opened again.
TEST(SerialPort, OnlyPathsThatCanComeBackAreReopened) {
  char dir_template[] = "/tmp/satcon-port-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, link = dir + "/tnc";
  Pty pty;
  ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    bool may_return;
  } cases[] = {
      {pty.path, false},          // /dev/pts/N itself
      {link, true},               // a link that a TNC may point at its next pty
      {"/dev/null", true},        // a character device that is no pty
      {dir + "/missing", true},   // a device not plugged in yet
  };
  for (const Case& c : cases) EXPECT_EQ(line_may_return(c.path), c.may_return) << c.path;
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(SerialPort, ReopensTheSamePathWhenTheDeviceComesBack) {
  char dir_template[] = "/tmp/satcon-port-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, link = dir + "/tnc", next = dir + "/next";

  auto first = std::make_unique<Pty>();
  ASSERT_EQ(symlink(first->path.c_str(), link.c_str()), 0);
  std::string error;
  auto port = open_serial(link, "COM1:4800,N,8,1", error);
  ASSERT_NE(port, nullptr) << error;
  first->close_slave();
  write_all(first->master, Bytes{1, 2, 3});
  EXPECT_EQ(receive(*port, 3), (Bytes{1, 2, 3}));

  first.reset();  // the other end goes away
  ASSERT_TRUE(wait_for(*port, [&] { return !port->link_up(); }));

  Pty second;
  ASSERT_EQ(symlink(second.path.c_str(), next.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
  ASSERT_TRUE(wait_for(*port, [&] { return port->link_up(); }));
  second.close_slave();
  write_all(second.master, Bytes{4, 5, 6, 7});
  EXPECT_EQ(receive(*port, 4), (Bytes{4, 5, 6, 7}));
  EXPECT_FALSE(port->has_data());

  port->close(kPortCloseTimeout);
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(SerialPort, PortReaderTakesFramesAfterAnOversizedOne) {
  Pty pty;
  std::string error;
  auto port = open_serial(pty.path, "COM1:4800,N,8,1", error);
  ASSERT_NE(port, nullptr) << error;
  pty.close_slave();

  Bytes frame(40);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0x30 + i);
  Bytes input = {0xC0};
  input.insert(input.end(), 2047, 0x55);
  input.insert(input.end(), {0xC0, 0xC0, 0x00});
  input.insert(input.end(), frame.begin(), frame.end());
  input.push_back(0xC0);
  write_all(pty.master, input);

  SystemClock clock;
  LineFrames rx(*port, clock);
  int len = -1;
  ASSERT_TRUE(wait_for(*port, [&] { return (len = rx.next()) >= 0; }));
  ASSERT_EQ(len, 40);
  EXPECT_EQ(Bytes(rx.deframer().frame().bytes, rx.deframer().frame().bytes + len), frame);
}

// A listening socket on 127.0.0.1 (port 0: the system's choice).
int listen_on(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Accepts the reader's connection, or -1 if none comes in a generous time.
int accept_reader(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::unique_ptr<Port> open_tcp(const std::string& host, const std::string& service, std::string& error) {
  PortSpec spec;
  spec.kind = PortSpec::Kind::tcp;
  spec.host = host;
  spec.service = service;
  Started<Port> port = Port::open(spec);
  error = port.reason();
  return port.take();
}

TEST(TcpPort, ReconnectsWhenTheServerComesBack) {
  int listener = listen_on(0);
  ASSERT_GE(listener, 0);
  const uint16_t tcp_port = port_of(listener);
  std::string error;
  auto port = open_tcp("127.0.0.1", std::to_string(tcp_port), error);
  ASSERT_NE(port, nullptr) << error;

  int conn = accept_reader(listener);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_for(*port, [&] { return port->link_up(); }));
  EXPECT_TRUE(stream(*port, conn, pattern(200000, 1)));

  // The transmit path writes to the same connection, and names it.
  const uint8_t out[3] = {0xC0, 0x00, 0xC0};
  uint64_t first_line = 0, line = 0;
  int werr = 0;
  ASSERT_EQ(port->write_some(out, sizeof out, first_line, werr), 3);
  uint8_t got[3];
  ASSERT_EQ(recv(conn, got, sizeof got, MSG_WAITALL), 3);
  EXPECT_EQ(0, memcmp(got, out, sizeof out));

  close(conn);
  close(listener);
  ASSERT_TRUE(wait_for(*port, [&] { return !port->link_up(); }));
  // Down: the write is refused, never lost silently.
  EXPECT_EQ(port->write_some(out, sizeof out, line, werr), -1);
  EXPECT_EQ(werr, ENOTCONN);

  listener = listen_on(tcp_port);
  ASSERT_GE(listener, 0);
  EXPECT_FALSE(port->link_up());
  conn = accept_reader(listener);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_for(*port, [&] { return port->link_up(); }));
  write_all(conn, Bytes{0xC0, 0x00, 0x42});
  EXPECT_EQ(receive(*port, 3), (Bytes{0xC0, 0x00, 0x42}));
  ASSERT_EQ(port->write_some(out, sizeof out, line, werr), 3);
  EXPECT_NE(line, first_line);

  port->close(kPortCloseTimeout);
  close(conn);
  close(listener);
}

TEST(TcpPort, AFrameCutByADropIsLostAndTheNextIsRead) {
  const int listener = listen_on(0);
  ASSERT_GE(listener, 0);
  std::string error;
  auto port = open_tcp("127.0.0.1", std::to_string(port_of(listener)), error);
  ASSERT_NE(port, nullptr) << error;
  int conn = accept_reader(listener);
  ASSERT_GE(conn, 0);

  Bytes a(20, 0x41), b(30, 0x42);
  Bytes first = {0xC0, 0x00};
  first.insert(first.end(), a.begin(), a.end());
  first.insert(first.end(), {0xC0, 0xC0, 0x00});
  first.insert(first.end(), 25, 0x43);  // a frame the drop cuts off
  write_all(conn, first);

  SystemClock clock;
  LineFrames rx(*port, clock);
  int len = -1;
  ASSERT_TRUE(wait_for(*port, [&] { return (len = rx.next()) >= 0; }));
  ASSERT_EQ(len, 20);

  // The peer drops and, on the reader's retry a second later (well inside the frame's
  // deadline), answers again with the next frame.
  std::thread server([&] {
    close(conn);
    conn = accept_reader(listener);
    Bytes next = {0xC0, 0x00};
    next.insert(next.end(), b.begin(), b.end());
    next.push_back(0xC0);
    if (conn >= 0) write_all(conn, next);
  });
  // The cut frame's 25 bytes and the next frame's would make one frame of 55 bytes if the
  // break were not seen; the break ends the cut one, so the next comes whole.
  len = -1;
  ASSERT_TRUE(wait_for(*port, [&] { return (len = rx.next()) >= 0; }));
  server.join();
  ASSERT_EQ(len, 30);
  EXPECT_EQ(Bytes(rx.deframer().frame().bytes, rx.deframer().frame().bytes + len), b);

  port->close(kPortCloseTimeout);
  close(conn);
  close(listener);
}

TEST(TcpPort, NoServerMeansLinkDownAndCloseStillReturns) {
  // A port that was just free: connections are refused.
  const int probe = listen_on(0);
  ASSERT_GE(probe, 0);
  const uint16_t tcp_port = port_of(probe);
  close(probe);

  std::string error;
  auto port = open_tcp("127.0.0.1", std::to_string(tcp_port), error);
  ASSERT_NE(port, nullptr) << error;
  EXPECT_FALSE(port->link_up());
  EXPECT_FALSE(port->has_data());
  EXPECT_TRUE(port->close(kPortCloseTimeout));  // interrupts the backoff
  EXPECT_FALSE(port->link_up());
}

TEST(TcpPort, OpenFailures) {
  struct Case {
    const char* host;
    const char* service;
    const char* error;  // the whole line, or its start when the system's reason follows
    bool reason_follows;
  };
  const Case cases[] = {
      {"127.0.0.1", "80a", "KISS TCP port \"80a\" is not a number", false},
      {"127.0.0.1", "70000", "KISS TCP port 70000 is out of range (1-65535)", false},
      {"no-such-host.invalid", "8001", "cannot resolve KISS TCP host no-such-host.invalid: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string error;
    EXPECT_EQ(open_tcp(c.host, c.service, error), nullptr);
    if (c.reason_follows) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), std::strlen(c.error));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Waits on the line as satcon-decode's loop does, until done() holds (true) or a generous time
// passes (false).
bool wait_inline(InlinePort& port, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (port.has_data() || !port.link_up()) continue;
    pollfd p{port.wakeup_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) port.readable();
  }
  return true;
}

TEST(InlinePort, ReadsOnTheCallersThreadAndConnectsAgainAfterADrop) {
  const int listener = listen_on(0);
  ASSERT_GE(listener, 0);
  PortSpec spec;
  spec.kind = PortSpec::Kind::tcp;
  spec.host = "127.0.0.1";
  spec.service = std::to_string(port_of(listener));
  SystemClock clock;
  std::string error;
  auto port = InlinePort::open(spec, clock, error);
  ASSERT_NE(port, nullptr) << error;
  // Down until the first try, which is due at once.
  EXPECT_FALSE(port->link_up());
  EXPECT_EQ(port->wakeup_fd(), -1);
  ASSERT_GE(port->retry_at(), 0);
  EXPECT_LE(port->retry_at(), clock.steady_ms());
  port->retry(-1);
  ASSERT_TRUE(port->link_up());
  EXPECT_EQ(port->retry_at(), -1);
  int conn = accept_reader(listener);
  ASSERT_GE(conn, 0);

  Bytes a(20, 0x41), b(30, 0x42);
  Bytes first = {0xC0, 0x00};
  first.insert(first.end(), a.begin(), a.end());
  first.insert(first.end(), {0xC0, 0xC0, 0x00});
  first.insert(first.end(), 25, 0x43);  // a frame the drop cuts off
  write_all(conn, first);
  LineFrames rx(*port, clock);
  int len = -1;
  ASSERT_TRUE(wait_inline(*port, [&] { return (len = rx.next()) >= 0; }));
  ASSERT_EQ(len, 20);
  // The rest of what came is taken; then the line is found empty and a wake-up is awaited.
  EXPECT_EQ(rx.next(), -1);
  EXPECT_FALSE(port->has_data());

  close(conn);
  ASSERT_TRUE(wait_inline(*port, [&] { return rx.next() < 0 && !port->link_up(); }));
  // The next try a second on, as the threaded port waits between tries.
  EXPECT_GE(port->retry_at(), clock.steady_ms() + 500);
  port->retry(-1);
  ASSERT_TRUE(port->link_up());
  conn = accept_reader(listener);
  ASSERT_GE(conn, 0);
  Bytes next = {0xC0, 0x00};
  next.insert(next.end(), b.begin(), b.end());
  next.push_back(0xC0);
  write_all(conn, next);
  // The cut frame is lost at the break, so the next comes whole (not 55 bytes).
  len = -1;
  ASSERT_TRUE(wait_inline(*port, [&] { return (len = rx.next()) >= 0; }));
  ASSERT_EQ(len, 30);
  EXPECT_EQ(Bytes(rx.deframer().frame().bytes, rx.deframer().frame().bytes + len), b);
  close(conn);
  close(listener);
}

TEST(InlinePort, APseudoTerminalThatHangsUpStaysDown) {
  Pty pty;
  PortSpec spec;
  spec.kind = PortSpec::Kind::serial;
  spec.device = pty.path;
  spec.line = settings("COM1:9600,N,8,1");
  SystemClock clock;
  std::string error;
  auto port = InlinePort::open(spec, clock, error);
  ASSERT_NE(port, nullptr) << error;
  EXPECT_EQ(port->frame_deadline_ms(), frame_deadline_ms_for(spec.line));
  pty.close_slave();
  const Bytes data = pattern(10000, 3);
  std::thread writer([&] { write_all(pty.master, data); });
  Bytes got;
  ASSERT_TRUE(wait_inline(*port, [&] {
    uint8_t buf[4096];
    while (port->has_data()) {
      const std::size_t n = port->take(buf, sizeof buf);
      got.insert(got.end(), buf, buf + n);
    }
    return got.size() >= data.size();
  }));
  writer.join();
  EXPECT_EQ(got, data);
  pty.close_master();
  ASSERT_TRUE(wait_inline(*port, [&] {
    uint8_t buf[16];
    if (port->has_data()) port->take(buf, sizeof buf);
    return !port->link_up();
  }));
  EXPECT_TRUE(port->take_line_break());
  EXPECT_FALSE(port->take_line_break());
  // Its number will be another terminal's: never opened again.
  EXPECT_EQ(port->retry_at(), -1);
}

TEST(NoPort, NeverHasDataAndNeverWakes) {
  PortSpec spec;  // Kind::none: COM3-COM8 without a device
  Started<Port> port = Port::open(spec);
  ASSERT_TRUE(port) << port.reason();
  EXPECT_FALSE(port->has_data());
  uint8_t none[4];
  EXPECT_EQ(port->take(none, sizeof none), 0u);
  EXPECT_TRUE(port->link_up());
  ASSERT_GE(port->wakeup_fd(), 0);
  pollfd p{port->wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  uint64_t line = 0;
  int werr = 0;
  const uint8_t b = 1;
  EXPECT_EQ(port->write_some(&b, 1, line, werr), -1);
  port->close(kPortCloseTimeout);
}

}  // namespace
}  // namespace satcon
