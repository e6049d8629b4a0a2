// satcon-sim: a simulated KISS TNC hearing passes of the four satellites.
//
// With --pty it creates a pseudo-terminal and keeps its slave side open itself: writes to the
// master then never fail with EIO while no console has the slave open, and a console that opens
// it later reads the stream from then on. When nobody reads, the slave's input queue fills; it is
// flushed then, as bytes on a serial line that nobody reads are lost, rather than the
// simulator stalling (except with --fast, which waits for the reader).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <random>

#include "kiss/kiss.h"
#include "pacsat_store.h"
#include "sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "Usage: satcon-sim [--pty | --kiss-tcp-server PORT | --out FILE] [--baud N | --fast] [--frames N]\n"
    "                  [--seed N] [--sats LIST] [--timestamps [--start SECONDS]] [--broadcasts]\n"
    "                  [--loss PERCENT] [--uplink-log FILE] [--drop-at N]\n"
    "Writes the KISS byte stream of a simulated TNC hearing passes of PACSAT, DOVE, WEBER and LUSAT.\n"
    "  --pty         create a pseudo-terminal and print its path (for satcon --device) as the\n"
    "                first line of standard output\n"
    "  --kiss-tcp-server PORT  serve the stream to one KISS TCP client at a time on 127.0.0.1:PORT\n"
    "                (0: any free port); the port is printed as the first line of standard output\n"
    "  --out FILE    write the stream to FILE, a raw capture (default: standard output)\n"
    "  --baud N      pace the stream as a serial line of N baud, 10 bits a byte (default 4800)\n"
    "  --fast        write as fast as the reader takes it\n"
    "  --frames N    stop after N frames, 0 for never (default: never with --pty, else 200)\n"
    "  --seed N      seed of the simulated passes; the same seed gives the same bytes (default 1)\n"
    "  --sats LIST   satellites in the order of their passes, e.g. PACSAT,DOVE (default all four)\n"
    "  --timestamps  write a KISS timestamp frame (command 09h, milliseconds since 1970 UTC,\n"
    "                8 bytes big-endian) before each frame, with the simulated time it was heard\n"
    "  --start S     simulated time of the start, in seconds since 1970 UTC\n"
    "                (default 1766311200, 2025-12-21 10:00:00)\n"
    "  --broadcasts  PACSAT, WEBER and LUSAT also broadcast their stores during their passes: two\n"
    "                frames of file pieces and directory entries (PIDs BBh, BDh) after each other\n"
    "                frame, round-robin through four files (text, message, binary, and one larger\n"
    "                than a pass carries)\n"
    "  --loss P      drop P percent of the frames (0-100), as a weak signal would; repeatable by seed\n"
    "  With --pty or --kiss-tcp-server and --broadcasts the satellites also answer the file and\n"
    "  directory requests a station sends them (OK, or NO -2 for a file not in the store), keep a\n"
    "  queue of stations announced in PB status frames, and send the pieces asked for.\n"
    "  --uplink-log FILE  write a line for each frame a station sent: the line time (seconds of\n"
    "                the stream written so far at the --baud rate) and its bytes in hex; at the end\n"
    "                a line \"end SECONDS\"\n"
    "  --drop-at N   with --kiss-tcp-server: hang up on the client after N frames, once, and wait\n"
    "                for it to connect again\n"
    "  -h, --help    show this help\n";

struct Options {
  bool pty = false;
  std::string out;
  unsigned long baud = 4800;
  bool fast = false;
  long long frames = -1;  // -1: the default for the output
  unsigned long seed = 1;
  std::vector<int> sats;
  bool timestamps = false;
  long long start = 1766311200;  // 2025-12-21 10:00:00 UTC: the same seed gives the same bytes
  bool broadcasts = false;
  unsigned loss = 0;  // percent
  long tcp_port = -1;  // --kiss-tcp-server
  std::string uplink_log;
  long long drop_at = 0;
};

bool parse_number(const char* s, unsigned long long max, unsigned long long& out) {
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

int usage_error(const char* what, const char* arg) {
  std::fprintf(stderr, "satcon-sim: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
  return 1;
}

// Returns -1 when the options are fine, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    auto take = [&]() -> const char* {
      if (has_value) return value.c_str();
      if (i + 1 < argc) return argv[++i];
      return nullptr;
    };
    unsigned long long n = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--pty") {
      o.pty = true;
    } else if (arg == "--fast") {
      o.fast = true;
    } else if (arg == "--timestamps") {
      o.timestamps = true;
    } else if (arg == "--broadcasts") {
      o.broadcasts = true;
    } else if (arg == "--loss") {
      const char* v = take();
      if (!parse_number(v, 100, n)) return usage_error("--loss needs a percentage from 0 to 100", v);
      o.loss = static_cast<unsigned>(n);
    } else if (arg == "--kiss-tcp-server") {
      const char* v = take();
      if (!parse_number(v, 65535, n)) return usage_error("--kiss-tcp-server needs a port from 0 to 65535", v);
      o.tcp_port = static_cast<long>(n);
    } else if (arg == "--uplink-log") {
      const char* v = take();
      if (v == nullptr || *v == '\0') return usage_error("--uplink-log needs a file name", nullptr);
      o.uplink_log = v;
    } else if (arg == "--drop-at") {
      const char* v = take();
      if (!parse_number(v, 1ull << 62, n)) return usage_error("--drop-at needs a number", v);
      o.drop_at = static_cast<long long>(n);
    } else if (arg == "--start") {
      const char* v = take();
      if (!parse_number(v, 1ull << 42, n)) return usage_error("--start needs seconds since 1970", v);
      o.start = static_cast<long long>(n);
    } else if (arg == "--out") {
      const char* v = take();
      if (v == nullptr || *v == '\0') return usage_error("--out needs a file name", nullptr);
      o.out = v;
    } else if (arg == "--baud") {
      const char* v = take();
      if (!parse_number(v, 100000000, n) || n < 50) return usage_error("--baud needs a rate of 50 or more", v);
      o.baud = static_cast<unsigned long>(n);
    } else if (arg == "--frames") {
      const char* v = take();
      if (!parse_number(v, 1ull << 62, n)) return usage_error("--frames needs a number", v);
      o.frames = static_cast<long long>(n);
    } else if (arg == "--seed") {
      const char* v = take();
      if (!parse_number(v, 0xFFFFFFFFull, n)) return usage_error("--seed needs a number up to 4294967295", v);
      o.seed = static_cast<unsigned long>(n);
    } else if (arg == "--sats") {
      const char* v = take();
      if (v == nullptr || !satcon::sim::parse_satellites(v, o.sats))
        return usage_error("--sats needs names from PACSAT, DOVE, WEBER, LUSAT", v);
    } else {
      return usage_error("unknown option", argv[i]);
    }
  }
  if ((o.pty ? 1 : 0) + (o.tcp_port >= 0 ? 1 : 0) + (o.out.empty() ? 0 : 1) > 1)
    return usage_error("--pty, --kiss-tcp-server and --out exclude each other", nullptr);
  if (o.frames < 0) o.frames = o.pty || o.tcp_port >= 0 ? 0 : 200;
  return -1;
}

// The output: a pty master (with our own slave kept open), a file or standard output.
struct Output {
  int fd = -1;
  int slave = -1;
  bool pty = false;
  int listener = -1;  // --kiss-tcp-server: fd is the client's socket
};

int listen_tcp(long port, uint16_t& chosen) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  chosen = ntohs(a.sin_port);
  return fd;
}

// Waits for the next client; false when stopped.
bool accept_client(Output& out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  while (!g_stop) {
    pollfd p{out.listener, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const int c = accept4(out.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      out.fd = c;
      return true;
    }
  }
  return false;
}

bool open_pty(Output& out, std::string& path) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return false;
  char name[256];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    close(m);
    errno = e;
    return false;
  }
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s < 0) {
    int e = errno;
    close(m);
    errno = e;
    return false;
  }
  // Raw, so the KISS bytes pass unchanged (and nothing is echoed back) until the console sets
  // the line up itself.
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  out.fd = m;
  out.slave = s;
  out.pty = true;
  path = name;
  return true;
}

// Writes all of `bytes`. False with errno set on a failure, or with errno 0 when stopped.
bool write_all(Output& out, const std::vector<uint8_t>& bytes, bool fast) {
  std::size_t done = 0;
  bool flushed = false;
  while (done < bytes.size()) {
    if (g_stop) {
      errno = 0;
      return false;
    }
    ssize_t n = out.listener >= 0 ? send(out.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                  : write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && out.pty) {
      if (!fast && !flushed) {
        // Nobody is reading: drop what waits in the slave's queue, as a serial line would.
        tcflush(out.slave, TCIFLUSH);
        flushed = true;
        continue;
      }
      pollfd p{out.fd, POLLOUT, 0};
      poll(&p, 1, 1000);  // a signal or a reader wakes it; the timeout only rechecks g_stop
      continue;
    }
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

timespec add_seconds(timespec t, double s) {
  auto whole = static_cast<time_t>(s);
  long nanos = static_cast<long>((s - static_cast<double>(whole)) * 1e9);
  t.tv_sec += whole;
  t.tv_nsec += nanos;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = parse_options(argc, argv, opt); rc >= 0) return rc;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal ends the pacing sleep and a blocked poll at once
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A shell starts background commands with SIGINT ignored; keep it so, or a Ctrl-C meant for
  // the console in the foreground (which ignores it) would stop the simulator behind it.
  struct sigaction old_int {};
  if (sigaction(SIGINT, nullptr, &old_int) == 0 && old_int.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE from write

  Output out;
  if (opt.pty) {
    std::string path;
    if (!open_pty(out, path)) {
      std::fprintf(stderr, "satcon-sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
  } else if (opt.tcp_port >= 0) {
    uint16_t chosen = 0;
    out.listener = listen_tcp(opt.tcp_port, chosen);
    if (out.listener < 0) {
      std::fprintf(stderr, "satcon-sim: cannot listen on 127.0.0.1:%ld: %s\n", opt.tcp_port, std::strerror(errno));
      return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(chosen));
    std::fflush(stdout);
    if (!accept_client(out)) return 0;
  } else if (!opt.out.empty()) {
    out.fd = open(opt.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) {
      std::fprintf(stderr, "satcon-sim: cannot write %s: %s\n", opt.out.c_str(), std::strerror(errno));
      return 1;
    }
  } else {
    out.fd = STDOUT_FILENO;
  }

  satcon::sim::PassGenerator gen(static_cast<uint32_t>(opt.seed), opt.sats);
  std::vector<uint8_t> bytes;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  double sent = 0;  // bytes so far, for the pacing schedule
  int status = 0;
  std::vector<satcon::sim::Broadcaster> stores;
  for (int sat = 0; sat < satcon::sim::kSatellites; ++sat)
    stores.emplace_back(sat, sat == 1 ? std::vector<satcon::sim::StoreFile>{} : satcon::sim::demo_store(sat));
  // Losses drawn apart from the passes, so the same seed gives the same passes at any loss.
  std::mt19937 loss_rng(static_cast<uint32_t>(opt.seed) ^ 0x5EED1055u);
  std::vector<satcon::sim::SimFrame> due_frames;
  // The satellites' side of requests, on a line that can carry them.
  const bool uplink = out.pty || out.listener >= 0;
  std::vector<satcon::sim::PacsatServer> servers;
  for (int sat = 0; sat < satcon::sim::kSatellites; ++sat)
    servers.emplace_back(sat, stores[static_cast<std::size_t>(sat)].files());
  satcon::KissDeframer up_deframer;
  std::FILE* uplink_log = nullptr;
  if (!opt.uplink_log.empty()) {
    uplink_log = std::fopen(opt.uplink_log.c_str(), "w");
    if (uplink_log == nullptr) {
      std::fprintf(stderr, "satcon-sim: cannot write %s: %s\n", opt.uplink_log.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const auto line_time = [&] { return sent * 10.0 / static_cast<double>(opt.baud); };
  // What stations sent: logged, and handed to the satellite in its pass.
  const auto read_uplink = [&](int sat) {
    if (!uplink || out.fd < 0) return;
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = out.listener >= 0 ? recv(out.fd, buf, sizeof buf, MSG_DONTWAIT) : read(out.fd, buf, sizeof buf);
      if (n <= 0) return;
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(n)) {
        at += up_deframer.feed(buf + at, static_cast<std::size_t>(n) - at);
        const int len = up_deframer.frame_len();
        if (len < 0) continue;
        const uint8_t* f = up_deframer.frame().bytes;
        if (uplink_log != nullptr) {
          std::fprintf(uplink_log, "%.3f", line_time());
          for (int k = 0; k < len; ++k) std::fprintf(uplink_log, " %02X", f[k]);
          std::fputc('\n', uplink_log);
          std::fflush(uplink_log);
        }
        if (opt.broadcasts) servers[static_cast<std::size_t>(sat)].uplink(f, static_cast<std::size_t>(len));
      }
    }
  };
  long long i = 0;
  bool dropped = false;
  while (!g_stop && (opt.frames == 0 || i < opt.frames)) {
    due_frames.clear();
    due_frames.push_back(gen.next());
    const int sat = due_frames.front().satellite;
    // DOVE has no store.
    if (opt.broadcasts && !stores[static_cast<std::size_t>(sat)].files().empty()) {
      for (int k = 0; k < 2; ++k) {
        satcon::sim::SimFrame b;
        b.satellite = sat;
        b.time_s = due_frames.front().time_s;
        if (!uplink || !servers[static_cast<std::size_t>(sat)].next(b.frame))
          b.frame = stores[static_cast<std::size_t>(sat)].next();
        due_frames.push_back(std::move(b));
      }
    }
    bool stopped = false;
    for (const satcon::sim::SimFrame& f : due_frames) {
      if (opt.frames != 0 && i >= opt.frames) break;
      ++i;
      if (opt.loss > 0 && loss_rng() % 100 < opt.loss) continue;
      bytes.clear();
      if (opt.timestamps) {
        uint8_t ts[satcon::kiss_encoded_max(satcon::kKissTimestampBytes)];
        const auto ms = static_cast<int64_t>(opt.start) * 1000 + static_cast<int64_t>(f.time_s * 1000.0);
        bytes.insert(bytes.end(), ts, ts + satcon::kiss_encode_timestamp(ms, ts));
      }
      satcon::sim::kiss_encode(satcon::sim::build_frame(f.frame), bytes);
      bool written = write_all(out, bytes, opt.fast);
      if (!written && out.listener >= 0 && errno != 0) {
        // The client went away: the next one takes the stream from here.
        written = accept_client(out);
        if (!written) errno = 0;
      }
      if (!written) {
        stopped = true;
        if (errno == EPIPE || errno == 0) break;  // reader gone, or stopped by a signal
        std::fprintf(stderr, "satcon-sim: write failed: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
      sent += static_cast<double>(bytes.size());
      if (!opt.fast) {
        // Absolute schedule, so the rate does not drift with the time spent writing.
        timespec due = add_seconds(start, sent * 10.0 / static_cast<double>(opt.baud));
        while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
      }
      read_uplink(sat);
      if (opt.drop_at > 0 && i >= opt.drop_at && !dropped && out.listener >= 0) {
        dropped = true;
        if (uplink_log != nullptr) std::fprintf(uplink_log, "drop %.3f\n", line_time());
        if (!accept_client(out)) {
          stopped = true;
          break;
        }
      }
    }
    if (stopped) break;
  }
  if (out.fd != STDOUT_FILENO && close(out.fd) != 0 && !opt.pty) {
    std::fprintf(stderr, "satcon-sim: cannot write %s: %s\n", opt.out.c_str(), std::strerror(errno));
    status = 1;
  }
  if (out.slave >= 0) close(out.slave);
  if (out.listener >= 0) close(out.listener);
  if (uplink_log != nullptr) {
    std::fprintf(uplink_log, "end %.3f\n", line_time());
    std::fclose(uplink_log);
  }
  return status;
}
