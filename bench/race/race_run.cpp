// The race's client runs, the console's replay of a large capture and the pty burst.
#include "race_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "interop/peer.h"

#ifndef SATCON_BENCH_CONSOLE
#error "SATCON_BENCH_CONSOLE must name the console benchmarks' binary"
#endif

namespace satcon::race {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the output file is looked at: the resolution of the timing.
constexpr auto kPollInterval = 1ms;
// After the last byte went out, an output that stops growing this long has lost frames.
constexpr auto kStall = 3s;
// No run of the default size comes near this; it only bounds a client that hangs.
constexpr auto kRunDeadline = 10min;

// A result that carries only why the run failed.
struct Failed {
  std::string why;
  template <typename Result>
  operator Result() const {
    Result r;
    r.error = why;
    return r;
  }
};
Failed failed(std::string why) { return {std::move(why)}; }

std::string cal_dir() { return std::string(e2e::source_dir()) + "/examples"; }

std::vector<std::string> peer_env(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "HOME=" + home};
}

// User + system time of the children reaped so far.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The read and write calls a process made so far, all its threads together; -1 if unknown.
IoCalls io_calls_of(pid_t pid) {
  IoCalls c;
  if (pid < 0) return c;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  if (f == nullptr) return c;
  char name[32];
  long long value = 0;
  while (std::fscanf(f, "%31s %lld", name, &value) == 2) {
    if (std::string_view(name) == "syscr:") c.reads = value;
    if (std::string_view(name) == "syscw:") c.writes = value;
  }
  std::fclose(f);
  return c;
}

// The first child of a process (strace's tracee), or the process itself when it has none.
pid_t first_child(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
  if (f == nullptr) return pid;
  long child = 0;
  const bool found = std::fscanf(f, "%ld", &child) == 1 && child > 0;
  std::fclose(f);
  return found ? static_cast<pid_t>(child) : pid;
}

// strace's summary (-c -U name,calls): calls by name, without the total line.
std::map<std::string, int64_t> read_strace_summary(const std::string& path) {
  std::map<std::string, int64_t> calls;
  auto text = e2e::read_file(path);
  if (!text) return calls;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    long long n = 0;
    if (!(fields >> name >> n) || name == "total" || name == "syscall") continue;
    calls[name] += n;
  }
  return calls;
}

// Child processes started while this lives run on the setup's CPUs (a new process inherits the
// mask of the thread that forks it); the thread's own mask comes back after.
class ClientCpus {
 public:
  explicit ClientCpus(const RunSetup& setup) {
    if (!setup.client_cpus || ::sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    set_ = ::sched_setaffinity(0, sizeof *setup.client_cpus, &*setup.client_cpus) == 0;
  }
  ~ClientCpus() {
    if (set_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  ClientCpus(const ClientCpus&) = delete;
  ClientCpus& operator=(const ClientCpus&) = delete;

 private:
  cpu_set_t old_{};
  bool set_ = false;
};

// The client's command line, under strace when the setup asks for it.
std::vector<std::string> client_argv(const Client& client, int port, const RunSetup& setup, const std::string& dir) {
  std::vector<std::string> argv;
  if (!setup.strace.empty()) argv = {setup.strace, "-f", "-c", "-U", "name,calls", "-o", dir + "/strace.txt"};
  argv.push_back(client.binary);
  for (auto& a : client.args(port)) argv.push_back(a);
  return argv;
}

// A periodic timer on a descriptor, to wake the waits that watch the output file.
class Ticker {
 public:
  Ticker() {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const auto ns = std::chrono::nanoseconds(kPollInterval).count();
    itimerspec spec{};
    spec.it_interval.tv_nsec = spec.it_value.tv_nsec = ns;
    if (fd_ >= 0) ::timerfd_settime(fd_, 0, &spec, nullptr);
  }
  ~Ticker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  int fd() const { return fd_; }
  // Whether it ticked since the last call (which takes the tick).
  bool ticked() {
    uint64_t n = 0;
    return ::read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
  }
  // Waits for the next tick.
  void wait() {
    pollfd p = {fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }

 private:
  int fd_ = -1;
};

// Reads what a client appends to its output file and hands it to the counter.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // The bytes added since the last call (0 while the file does not exist yet).
  std::size_t read_new(OutputCounter& counter) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return 0;
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n <= 0) return total;
      counter.feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// The server's side: the whole stream sent from a thread of its own, the clock started at its
// first byte.
class Sender {
 public:
  Sender(interop::KissServer& server, const std::string& bytes)
      : thread_([this, &server, &bytes] {
          start_ = Clock::now();
          ok_ = server.send(bytes);
          end_ = Clock::now();
          done_ = true;
        }) {}
  ~Sender() { join(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join():
  bool ok() const { return ok_; }
  Clock::time_point start() const { return start_; }
  Clock::time_point end() const { return end_; }

 private:
  std::atomic<bool> done_{false};
  bool ok_ = false;
  Clock::time_point start_, end_;
  std::thread thread_;
};

// Watches the output until it holds every frame, stops growing after the last byte was sent,
// or the deadline passes; `step` is called on every tick and says when to stop.
struct Watch {
  const Stream& stream;
  OutputFile& file;
  OutputCounter& counter;
  const Sender& sender;
  Ticker& ticker;
  Clock::time_point last_growth = Clock::now(), deadline = Clock::now() + kRunDeadline;
  pid_t pid = -1;  // the client, whose calls are counted; -1: none
  Clock::time_point done_at{};
  bool complete = false, stalled = false;
  IoCalls io_at_start = {}, io_at_end = {};

  IoCalls io_calls() const {
    if (io_at_start.reads < 0 || io_at_end.reads < 0 || io_at_start.writes < 0 || io_at_end.writes < 0) return {};
    return {io_at_end.reads - io_at_start.reads, io_at_end.writes - io_at_start.writes};
  }

  bool step() {
    if (!ticker.ticked()) return false;
    const auto now = Clock::now();
    if (file.read_new(counter) > 0) last_growth = now;
    if (static_cast<std::size_t>(counter.frames()) >= stream.frames.size()) {
      done_at = now;
      complete = true;
      io_at_end = io_calls_of(pid);
      return true;
    }
    // Until the last byte is sent the client is still being fed, however slowly.
    if (!sender.done()) last_growth = now;
    if (now - last_growth > kStall || now > deadline) {
      stalled = true;
      return true;
    }
    return false;
  }
};

// A connection to the web view on 127.0.0.1, with a request sent; -1 when it cannot be made.
int web_request(int port, const std::string& target, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// /api/station's JSON, or a discarded value.
nlohmann::json web_station(int port) {
  const int fd = web_request(port, "/api/station");
  std::string all;
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  const std::size_t body = all.find("\r\n\r\n");
  return nlohmann::json::parse(body == std::string::npos ? "" : all.substr(body + 4), nullptr, false);
}

// Live streams of the web view read as fast as they come, each noting the newest frame it was
// given and the gaps it was told of; and one client that asks for a stream and never reads.
class WebReaders {
 public:
  // The stalled one's small socket fills within the run, as a browser's much larger one would
  // in a longer one.
  WebReaders(int port, int n)
      : stalled_(web_request(port, "/api/events", 4096)), lasts_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) readers_.emplace_back([this, port, i] { read_stream(port, lasts_[static_cast<std::size_t>(i)]); });
  }
  ~WebReaders() { stop(); }
  WebReaders(const WebReaders&) = delete;
  WebReaders& operator=(const WebReaders&) = delete;
  void stop() {
    stop_ = true;
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    if (stalled_ >= 0) ::close(stalled_);
    stalled_ = -1;
  }
  // The fewest frames any stream had reached.
  uint64_t least() const { return least_.load(); }
  uint64_t gaps() const { return gaps_.load(); }
  int failed() const { return failed_.load(); }
  int count() const { return static_cast<int>(readers_.size()); }

 private:
  void read_stream(int port, std::atomic<uint64_t>& last) {
    const int fd = web_request(port, "/api/events");
    if (fd < 0) {
      ++failed_;
      return;
    }
    std::string tail;
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      // Only the id lines matter: the newest frame of each batch.
      tail.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t done = 0;
      for (std::size_t at; (at = tail.find("\nid: ", done)) != std::string::npos;) {
        const std::size_t end = tail.find('\n', at + 1);
        if (end == std::string::npos) break;
        last = std::strtoull(tail.c_str() + at + 5, nullptr, 10);
        done = end;
      }
      for (std::size_t at = 0; (at = tail.find("event: gap", at)) != std::string::npos && at < done; ++at) ++gaps_;
      tail.erase(0, done > 16 ? done - 16 : 0);
      update();
    }
    ::close(fd);
  }
  void update() {
    uint64_t least = UINT64_MAX;
    for (const auto& l : lasts_) least = std::min(least, l.load());
    least_ = least;
  }

  int stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> least_{0}, gaps_{0};
  std::atomic<int> failed_{0};
  std::vector<std::atomic<uint64_t>> lasts_;  // each stream's newest frame
  std::vector<std::thread> readers_;
};

std::string describe_loss(const RunResult& r, std::size_t n) {
  std::string e;
  if (static_cast<std::size_t>(r.frames) != n)
    e = std::to_string(r.frames) + " of " + std::to_string(n) + " frames in the output";
  else if (r.in_order != r.frames)
    e = "frames out of order or altered from frame " + std::to_string(r.in_order);
  return e;
}

// An archive kept by the console must hold every telemetry frame of the stream with all its
// values once the console has quit: falling behind is allowed, losing is not.
std::string check_archive(const std::string& path, const Stream& stream) {
  std::size_t telemetry = 0;
  for (const FrameExpect& f : stream.frames) telemetry += f.header == 0 ? 1 : 0;
  sqlite3* db = nullptr;
  int64_t frames = -1, values = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto one = [db](const char* sql) {
      sqlite3_stmt* q = nullptr;
      int64_t v = -1;
      if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        v = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
      return v;
    };
    frames = one("SELECT count(*) FROM frames WHERE kind = 'telemetry'");
    values = one("SELECT coalesce(sum(count), 0) FROM samples");
  }
  sqlite3_close(db);
  const auto want_values = static_cast<int64_t>(telemetry) * kTelemetryPairs;
  if (frames == static_cast<int64_t>(telemetry) && values == want_values) return "";
  return "the archive holds " + std::to_string(frames) + " telemetry frames and " + std::to_string(values) +
         " values, not " + std::to_string(telemetry) + " and " + std::to_string(want_values);
}

// A process's peak resident memory in MB (VmHWM), 0 when it cannot be read.
double peak_rss_mb(pid_t pid) {
  auto status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const std::size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

bool start_capture(e2e::Process& console) {
  return console.send("D") && console.wait_for_text("Input raw data dump file: ") && console.send("race.raw\r") &&
         console.wait_for_text("Input ascii dump file: ") && console.send("race.txt\r") &&
         console.wait_for_text_at(25, 75, "DUMP");
}

RunResult run_console(const Client& client, const Stream& stream, const RunSetup& setup) {
  RunResult r;
  e2e::TempDir dir;
  interop::KissServer server;
  if (!server.listening()) return failed("cannot listen on 127.0.0.1");
  const std::vector<std::string> argv = client_argv(client, server.port(), setup, dir.path());
  e2e::SpawnOptions opts;
  opts.dir = dir.path();
  const double cpu_before = children_cpu_seconds();
  {
    std::optional<e2e::Process> spawned;
    {
      const ClientCpus cpus(setup);
      spawned.emplace(argv, opts);
    }
    e2e::Process& console = *spawned;
    if (!console.started() || !server.accept_client() || !console.wait_for_text_at(25, 10, e2e::kMenuText))
      return failed("the console did not connect and draw its menu line");
    if (!start_capture(console)) return failed("the console did not start its capture");

    OutputFile text(dir.file("race.txt"));
    OutputCounter counter(stream, client.form);
    Ticker ticker;
    const pid_t counted = setup.strace.empty() ? console.pid() : -1;
    const IoCalls io_at_start = io_calls_of(counted);
    Sender sender(server, stream.bytes);
    Watch watch{stream, text, counter, sender, ticker};
    watch.pid = counted;
    watch.io_at_start = io_at_start;
    // The console's terminal is read all along, or its painting would hold it back.
    const bool alive = console.wait_until([&] { return watch.step(); }, kRunDeadline + 1min, ticker.fd());
    sender.join();
    r.frames = counter.frames();
    r.in_order = counter.in_order();
    r.io_calls = watch.io_calls();
    if (watch.complete) r.seconds = std::chrono::duration<double>(watch.done_at - sender.start()).count();
    if (!alive) r.error = "the console ended during the run";
    else if (!sender.ok()) r.error = "the server could not send the whole stream";

    r.peak_rss_mb = peak_rss_mb(console.pid());
    // Q closes both captures, flushing them.
    if (!console.send("Q") || console.wait_exit() != 0) {
      if (r.error.empty()) r.error = "the console did not quit cleanly";
      return r;
    }
  }
  r.cpu_seconds = children_cpu_seconds() - cpu_before;
  if (!setup.strace.empty()) r.syscalls = read_strace_summary(dir.file("strace.txt"));
  auto raw = e2e::read_file(dir.file("race.raw"));
  r.raw_complete = raw && *raw == stream.bytes;
  if (r.error.empty()) r.error = describe_loss(r, stream.frames.size());
  if (r.error.empty() && !*r.raw_complete)
    r.error = "the raw capture holds " + std::to_string(raw ? raw->size() : 0) + " bytes, not the " +
              std::to_string(stream.bytes.size()) + " sent";
  if (r.error.empty() && std::filesystem::exists(dir.file("race.sqlite")))
    r.error = check_archive(dir.file("race.sqlite"), stream);
  // The broadcasts went to the collector's default folder under the console's HOME.
  if (r.error.empty() && stream.shape == Shape::half_broadcast) {
    std::error_code ec;
    const std::filesystem::path weber = dir.file(".local/share/satcon/pacsat/WEBER");
    if (!std::filesystem::is_directory(weber, ec) || std::filesystem::is_empty(weber, ec))
      r.error = "the console kept none of the broadcasts";
  }
  return r;
}

RunResult run_stdout_client(const Client& client, const Stream& stream, const RunSetup& setup) {
  RunResult r;
  e2e::TempDir dir;
  interop::KissServer server;
  if (!server.listening()) return failed("cannot listen on 127.0.0.1");
  // The shell only sends standard output to the file; the client runs in its place.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > out.txt", "sh"};
  for (auto& a : client_argv(client, server.port(), setup, dir.path())) argv.push_back(a);
  const double cpu_before = children_cpu_seconds();
  {
    // Its standard input stays open: kissutil ends at the end of its input.
    std::optional<interop::Child> spawned;
    {
      const ClientCpus cpus(setup);
      spawned.emplace(argv, dir.path(), peer_env(dir.path()));
    }
    interop::Child& child = *spawned;
    if (!child.started() || !server.accept_client()) return failed(client.name + " did not connect");
    std::unique_ptr<WebReaders> readers;
    int web_port = 0;
    if (client.web_clients > 0) {
      const auto address = child.wait_for_line("satcon-decode: web view on http://127.0.0.1:");
      if (!address) return failed(client.name + " did not say where its web view is: " + child.output());
      web_port = std::atoi(address->c_str());
      readers = std::make_unique<WebReaders>(web_port, client.web_clients);
    }

    OutputFile out(dir.file("out.txt"));
    OutputCounter counter(stream, client.form);
    Ticker ticker;
    const pid_t counted = setup.strace.empty() ? child.pid() : -1;
    const IoCalls io_at_start = io_calls_of(counted);
    Sender sender(server, stream.bytes);
    Watch watch{stream, out, counter, sender, ticker};
    watch.pid = counted;
    watch.io_at_start = io_at_start;
    while (!watch.step()) ticker.wait();
    sender.join();
    r.frames = counter.frames();
    r.in_order = counter.in_order();
    r.io_calls = watch.io_calls();
    if (watch.complete) r.seconds = std::chrono::duration<double>(watch.done_at - sender.start()).count();
    if (!sender.ok()) r.error = "the server could not send the whole stream";
    if (readers) {
      // The view may still be turning the last frames into texts: done once every frame is
      // shown or counted lost and every stream has the last one.
      const auto until = Clock::now() + 30s;
      nlohmann::json st;
      uint64_t shown = 0;
      for (int tick = 0;; ++tick) {
        ticker.wait();
        if (!ticker.ticked() || tick % 100 != 0) continue;  // asked about every 100 ms
        st = web_station(web_port);
        if (st.is_discarded()) break;
        shown = st["frames"]["next"].get<uint64_t>() - 1;
        const bool all = shown + st["frames"]["lost"].get<uint64_t>() >= stream.frames.size();
        if ((all && readers->least() >= shown) || Clock::now() > until) break;
      }
      const uint64_t least = readers->least();
      // The client that stopped reading fills its socket only with more batches than one run
      // gives it: the stream again (untimed) until the server drops it at its write timeout.
      const auto drop_until = Clock::now() + 60s;
      bool dropped = false;
      while (!st.is_discarded() && Clock::now() < drop_until) {
        dropped = st["streams"]["dropped"].get<uint64_t>() >= 1;
        if (dropped || !server.send(stream.bytes)) break;
        st = web_station(web_port);
      }
      char line[256];
      std::snprintf(line, sizeof line,
                    "web: %d streams, each to frame %llu of %llu shown (%llu lost to the view), %llu gaps; "
                    "the client that stopped reading %s",
                    readers->count() - readers->failed(), static_cast<unsigned long long>(least),
                    static_cast<unsigned long long>(shown),
                    static_cast<unsigned long long>(stream.frames.size() - shown),
                    static_cast<unsigned long long>(readers->gaps()), dropped ? "was dropped" : "WAS NOT DROPPED");
      r.web = line;
      if (r.error.empty() && (readers->failed() > 0 || least < shown || !dropped))
        r.error = "the web view's streams: " + r.web;
      readers->stop();
    }
    r.peak_rss_mb = peak_rss_mb(child.pid());

    server.shut_down();
    // strace outlives a signal of its own; its tracee is the one told to end.
    ::kill(setup.strace.empty() ? child.pid() : first_child(child.pid()), SIGTERM);
    if (!child.wait_exit()) {
      if (r.error.empty()) r.error = client.name + " did not end: " + child.output();
      return r;
    }
  }
  r.cpu_seconds = children_cpu_seconds() - cpu_before;
  if (!setup.strace.empty()) r.syscalls = read_strace_summary(dir.file("strace.txt"));
  if (r.error.empty()) r.error = describe_loss(r, stream.frames.size());
  return r;
}

}  // namespace

std::vector<Client> client_table() {
  const auto decode = std::filesystem::path(e2e::satcon_binary()).parent_path() / "satcon-decode";
  return {
      {"kissutil", interop::find_program("kissutil"), Launch::stdout_file, OutputForm::tnc2_lines,
       [](int port) { return std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port)}; }},
      {"satcon", e2e::satcon_binary(), Launch::console_pty, OutputForm::monitor_text,
       [](int port) {
         return std::vector<std::string>{"--kiss-tcp", "127.0.0.1:" + std::to_string(port), "--cal-dir", cal_dir(),
                                         "D"};
       }},
      // The same console keeping every value in its archive: the archive's writer thread must
      // leave the console nearly its whole speed.
      {"satcon+archive", e2e::satcon_binary(), Launch::console_pty, OutputForm::monitor_text,
       [](int port) {
         return std::vector<std::string>{"--kiss-tcp", "127.0.0.1:" + std::to_string(port), "--cal-dir", cal_dir(),
                                         "--archive", "race.sqlite", "D"};
       }},
      {"satcon-decode", ::access(decode.c_str(), X_OK) == 0 ? decode.string() : "", Launch::stdout_file,
       OutputForm::monitor_text,
       [](int port) {
         return std::vector<std::string>{"--kiss-tcp", "127.0.0.1:" + std::to_string(port), "--cal-dir", cal_dir()};
       }},
      // The same with its web view and 50 browsers following the monitor live: the receive path
      // must keep nearly its whole speed and lose nothing.
      {"satcon-decode+http", ::access(decode.c_str(), X_OK) == 0 ? decode.string() : "", Launch::stdout_file,
       OutputForm::monitor_text,
       [](int port) {
         return std::vector<std::string>{"--kiss-tcp", "127.0.0.1:" + std::to_string(port), "--cal-dir", cal_dir(),
                                         "--http", "127.0.0.1:0"};
       },
       50},
  };
}

Client client_from(const Client& like, const std::string& binary) {
  Client c = like;
  c.name = "before:" + like.name;
  c.binary = binary;
  return c;
}

RunResult run_client(const Client& client, const Stream& stream, const RunSetup& setup) {
  if (client.binary.empty()) return failed(client.name + " is not on this machine");
  return client.launch == Launch::console_pty ? run_console(client, stream, setup)
                                              : run_stdout_client(client, stream, setup);
}

ReplayResult run_replay(const Stream& stream, std::size_t min_bytes) {
  ReplayResult r;
  e2e::TempDir dir;
  {
    std::string capture;
    capture.reserve(min_bytes + stream.bytes.size());
    while (capture.size() + stream.bytes.size() <= min_bytes && !stream.bytes.empty()) capture += stream.bytes;
    if (capture.size() < min_bytes) {
      // The rest from the stream's start, up to the closing FEND of the frame that reaches the size.
      const std::size_t end = stream.bytes.find("\xC0\xC0", min_bytes - capture.size() - 1);
      capture.append(stream.bytes, 0, end == std::string::npos ? std::string::npos : end + 1);
    }
    r.bytes = capture.size();
    if (!e2e::write_file(dir.file("replay.kiss"), capture)) return failed("cannot write the capture");
  }
  e2e::TncPty tnc;
  e2e::SpawnOptions opts;
  opts.dir = dir.path();
  const double cpu_before = children_cpu_seconds();
  {
    e2e::Process console({e2e::satcon_binary(), "--device", tnc.path(), "--cal-dir", cal_dir(), "D"}, opts);
    if (!console.wait_for_text_at(25, 10, e2e::kMenuText) || !console.send("F") ||
        !console.wait_for_text("Input raw data file to read: ") || !console.send("replay.kiss"))
      return failed("the console did not ask for the file to replay");
    const auto t0 = Clock::now();
    if (!console.send("\r") || !console.wait_for_text("File end, strike a key", kRunDeadline))
      return failed("the replay did not reach the end of the file");
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!console.send(" ") || !console.wait_for_text_at(25, 10, e2e::kMenuText) || !console.send("Q") ||
        console.wait_exit() != 0)
      return failed("the console did not quit cleanly after the replay");
  }
  r.cpu_seconds = children_cpu_seconds() - cpu_before;
  return r;
}

BurstResult run_burst() {
  e2e::TempDir dir;
  const std::string out = dir.file("burst.json");
  interop::Child bench({SATCON_BENCH_CONSOLE, "--benchmark_filter=^BM_BurstTncPty/", "--benchmark_out=" + out,
                        "--benchmark_out_format=json"},
                       dir.path(), peer_env(dir.path()));
  const auto status = bench.wait_exit(5min);
  auto text = e2e::read_file(out);
  if (!status || *status != 0 || !text) return failed("bench_console failed: " + bench.output());
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.contains("benchmarks") || json["benchmarks"].empty())
    return failed("bench_console wrote no burst result");
  const auto& b = json["benchmarks"][0];
  if (b.value("error_occurred", false)) return failed(b.value("error_message", std::string("burst failed")));
  BurstResult r;
  r.frames_per_s = b.value("frames_per_s", 0.0);
  return r;
}

}  // namespace satcon::race
