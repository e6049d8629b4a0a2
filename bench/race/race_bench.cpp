// The KISS TCP race: the same stream to Dire Wolf's kissutil and to the console (and to
// satcon-decode where it is built), in interleaved runs, both stream shapes; then the console's
// pty burst and its replay of a large capture. Exits 1 if any client lost a frame.
//
// A station's CPU is shared with its software TNC: --load N keeps N cores busy, --cpus LIST
// keeps the clients and the load on LIST (the sender on a CPU of its own), and builds from
// before a change (--console-bin, --decode-bin) race in the same turns. --syscalls N counts
// each client's system calls a frame under strace.
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interop/peer.h"
#include "race_run.h"
#include "race_stream.h"

namespace {

using namespace satcon::race;

struct Options {
  int frames = 200000;
  int pairs = 10;
  std::vector<std::string> clients;  // empty: every client of the table that is here
  bool burst = true, replay = true;
  double replay_mb = 50;
  int load = 0;                      // processes that keep a core busy each
  std::optional<cpu_set_t> cpus;     // where the clients and the load run
  std::string console_before, decode_before;  // binaries from before a change, raced too
  int web_clients = -1;              // the web view's streams of satcon-decode+http; -1: the table's
  int syscall_frames = 0;            // frames of the strace runs; 0: none
  std::vector<Shape> shapes = {Shape::alternating, Shape::one_satellite, Shape::half_broadcast};
};

const char kUsage[] =
    "usage: bench_race [--frames N] [--pairs P] [--clients kissutil,satcon,...] [--replay-mb M]\n"
    "                  [--no-burst] [--no-replay] [--load N] [--cpus LIST]\n"
    "                  [--console-bin PATH] [--decode-bin PATH] [--syscalls N] [--web-clients N]\n"
    "                  [--shapes alternating,one-satellite,half-broadcast]\n";

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// "0-3,6" as a CPU set; nullopt when it names none or is not such a list.
std::optional<cpu_set_t> parse_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const std::string& item : split(list)) {
    char* end = nullptr;
    const long first = std::strtol(item.c_str(), &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (last > c) out += "-" + std::to_string(last);
    c = last;
  }
  return out;
}

bool parse_options(int argc, char** argv, Options& o) {
  enum { kFrames = 1, kPairs, kClients, kReplayMb, kNoBurst, kNoReplay, kLoad, kCpus, kConsoleBin, kDecodeBin, kSyscalls, kShapes, kWebClients };
  static const option longs[] = {{"frames", required_argument, nullptr, kFrames},
                                 {"pairs", required_argument, nullptr, kPairs},
                                 {"clients", required_argument, nullptr, kClients},
                                 {"replay-mb", required_argument, nullptr, kReplayMb},
                                 {"no-burst", no_argument, nullptr, kNoBurst},
                                 {"no-replay", no_argument, nullptr, kNoReplay},
                                 {"load", required_argument, nullptr, kLoad},
                                 {"cpus", required_argument, nullptr, kCpus},
                                 {"console-bin", required_argument, nullptr, kConsoleBin},
                                 {"decode-bin", required_argument, nullptr, kDecodeBin},
                                 {"syscalls", required_argument, nullptr, kSyscalls},
                                 {"shapes", required_argument, nullptr, kShapes},
                                 {"web-clients", required_argument, nullptr, kWebClients},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = ::getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (c) {
      case kFrames: o.frames = std::atoi(optarg); break;
      case kPairs: o.pairs = std::atoi(optarg); break;
      case kClients: o.clients = split(optarg); break;
      case kReplayMb: o.replay_mb = std::atof(optarg); break;
      case kNoBurst: o.burst = false; break;
      case kNoReplay: o.replay = false; break;
      case kLoad: o.load = std::atoi(optarg); break;
      case kCpus:
        o.cpus = parse_cpus(optarg);
        if (!o.cpus) return false;
        break;
      case kConsoleBin: o.console_before = optarg; break;
      case kDecodeBin: o.decode_before = optarg; break;
      case kSyscalls: o.syscall_frames = std::atoi(optarg); break;
      case kWebClients: o.web_clients = std::atoi(optarg); break;
      case kShapes:
        o.shapes.clear();
        for (const std::string& name : split(optarg)) {
          bool known = false;
          for (Shape sh : {Shape::alternating, Shape::one_satellite, Shape::half_broadcast})
            if (name == shape_name(sh)) {
              o.shapes.push_back(sh);
              known = true;
            }
          if (!known) return false;
        }
        if (o.shapes.empty()) return false;
        break;
      default: return false;
    }
  }
  return optind == argc && o.frames >= 2 && o.pairs >= 1 && o.replay_mb > 0 && o.load >= 0 &&
         o.syscall_frames >= 0 && (o.syscall_frames == 0 || o.syscall_frames >= 20) && o.web_clients >= -1;
}

struct Stats {
  double min = 0, p20 = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // The 20th percentile by linear interpolation between the closest ranks.
  const double rank = 0.2 * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const std::size_t hi = std::min(lo + 1, n - 1);
  const double p20 = v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
  return {v.front(), p20, median, v.back()};
}

// The samples of one client in one shape, a run per pair.
struct Samples {
  std::vector<double> fps, cpu, reads, writes;  // read and write calls a frame, -1 unknown
  std::vector<bool> ok;
};

// Processes that each keep a core busy, on the clients' CPUs, for as long as this lives; they
// die with the race, however it ends.
class Load {
 public:
  Load(int n, const std::optional<cpu_set_t>& cpus) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
        for (unsigned long spin = 0;; ++spin) asm volatile("" : "+r"(spin));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Puts this process's threads (the sender, the watch) on a CPU of their own, outside the
// clients' set; the CPU chosen, or -1 when none is left.
int pin_sender(const cpu_set_t& clients) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (!CPU_ISSET(c, &allowed) || CPU_ISSET(c, &clients)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 ? c : -1;
  }
  return -1;
}

// A run's system calls a frame, each name and all together, from two strace runs of different
// lengths: the difference leaves out what starting and ending cost.
void print_syscalls(const char* shape, const std::string& client, const RunResult& shorter, const RunResult& longer,
                    std::size_t frames) {
  std::vector<std::pair<double, std::string>> per_frame;
  double total = 0;
  for (const auto& [name, calls] : longer.syscalls) {
    const auto it = shorter.syscalls.find(name);
    const double d = static_cast<double>(calls - (it == shorter.syscalls.end() ? 0 : it->second)) /
                     static_cast<double>(frames);
    total += d;
    if (d >= 0.0005) per_frame.emplace_back(d, name);
  }
  std::sort(per_frame.rbegin(), per_frame.rend());
  std::printf("%-13s %-21s %6.3f system calls a frame:", shape, client.c_str(), total);
  for (std::size_t i = 0; i < per_frame.size() && i < 8; ++i)
    std::printf(" %s %.3f", per_frame[i].second.c_str(), per_frame[i].first);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Client> clients;
  for (auto& c : client_table()) {
    const bool asked = opt.clients.empty() || std::find(opt.clients.begin(), opt.clients.end(), c.name) != opt.clients.end();
    if (!asked) continue;
    if (c.web_clients > 0 && opt.web_clients >= 0) c.web_clients = opt.web_clients;
    if (c.binary.empty()) {
      std::printf("%s: not here, left out\n", c.name.c_str());
      if (!opt.clients.empty()) return 2;
      continue;
    }
    // A build from before a change races beside the one it is compared with.
    const std::string& before = c.name == "satcon-decode" ? opt.decode_before
                                : c.name == "kissutil"    ? std::string()
                                                          : opt.console_before;
    std::optional<Client> earlier;
    if (!before.empty()) earlier = client_from(c, before);
    clients.push_back(std::move(c));
    if (earlier) clients.push_back(std::move(*earlier));
  }
  if (clients.empty()) {
    std::fputs("no client to race\n", stderr);
    return 2;
  }
  // The load starts before any thread, so that its processes copy nothing but this one.
  const Load load(opt.load, opt.cpus);
  RunSetup setup;
  setup.client_cpus = opt.cpus;
  if (opt.cpus) {
    const int sender = pin_sender(*opt.cpus);
    std::printf("clients and load on CPUs %s, sender %s%s\n", cpu_list(*opt.cpus).c_str(),
                sender >= 0 ? "on CPU " : "anywhere (no CPU left)", sender >= 0 ? std::to_string(sender).c_str() : "");
  }
  std::printf("%ld CPUs online, %zu load processes, %d pairs\n", ::sysconf(_SC_NPROCESSORS_ONLN), load.size(),
              opt.pairs);
  const std::string reference = clients.front().name;
  const auto n = static_cast<std::size_t>(opt.frames);
  bool failed = false;

  const std::vector<Shape>& shapes = opt.shapes;
  std::map<Shape, Stream> streams;
  for (Shape shape : shapes) {
    const Stream& s = streams.emplace(shape, build_stream(shape, opt.frames)).first->second;
    std::printf("stream %s: %zu frames, %.1f MB, %zu-%zu bytes a frame on the line\n", shape_name(shape), n,
                static_cast<double>(s.bytes.size()) / 1e6, s.shortest, s.longest);
  }
  std::fflush(stdout);

  std::map<Shape, std::map<std::string, Samples>> results;
  for (Shape shape : shapes) {
    const Stream& stream = streams.at(shape);
    for (int pair = 1; pair <= opt.pairs; ++pair) {
      // Every other pair in the reverse order, so that no client always runs first.
      std::vector<const Client*> order;
      for (const Client& c : clients) order.push_back(&c);
      if (pair % 2 == 0) std::reverse(order.begin(), order.end());
      for (const Client* c : order) {
        const RunResult r = run_client(*c, stream, setup);
        Samples& s = results[shape][c->name];
        s.fps.push_back(r.frames_per_s(n));
        s.cpu.push_back(r.cpu_seconds);
        auto per_frame = [n](int64_t calls) { return calls >= 0 ? static_cast<double>(calls) / static_cast<double>(n) : -1.0; };
        s.reads.push_back(per_frame(r.io_calls.reads));
        s.writes.push_back(per_frame(r.io_calls.writes));
        s.ok.push_back(r.error.empty());
        char rss[32] = "";
        if (r.peak_rss_mb > 0) std::snprintf(rss, sizeof rss, "  peak RSS %.0f MB", r.peak_rss_mb);
        std::printf("%-13s pair %2d %-21s %9.0f frames/s  %6.3f s  CPU %6.3f s  reads %5.3f writes %5.3f a frame"
                    "  frames %d/%zu%s%s%s%s\n",
                    shape_name(shape), pair, c->name.c_str(), r.frames_per_s(n), r.seconds, r.cpu_seconds,
                    s.reads.back(), s.writes.back(), r.frames, n, rss,
                    r.raw_complete ? (*r.raw_complete ? "  raw capture complete" : "  raw capture INCOMPLETE") : "",
                    r.error.empty() ? "" : "  FAIL: ", r.error.c_str());
        if (!r.web.empty()) std::printf("%-13s        %s\n", "", r.web.c_str());
        std::fflush(stdout);
        if (!r.error.empty()) failed = true;
      }
    }
  }

  std::printf("\n%-13s %-21s %41s %13s %12s %14s\n", "shape", "client", "frames/s min / p20 / median / max",
              "CPU s median", "CPU us/frame", "reads/writes/f");
  for (Shape shape : shapes) {
    for (const Client& c : clients) {
      // A failed run has no rate to speak of; its line above says why.
      const Samples& s = results[shape][c.name];
      std::vector<double> fps, cpu_s, reads, writes;
      for (std::size_t p = 0; p < s.fps.size(); ++p) {
        if (!s.ok[p]) continue;
        fps.push_back(s.fps[p]);
        cpu_s.push_back(s.cpu[p]);
        if (s.reads[p] >= 0) reads.push_back(s.reads[p]);
        if (s.writes[p] >= 0) writes.push_back(s.writes[p]);
      }
      const Stats f = stats(fps), cpu = stats(cpu_s), r = stats(reads), w = stats(writes);
      std::printf("%-13s %-21s %8.0f / %8.0f / %8.0f / %8.0f %13.3f %12.2f  %6.3f/%6.3f   (%zu of %zu runs)\n",
                  shape_name(shape), c.name.c_str(), f.min, f.p20, f.median, f.max, cpu.median,
                  cpu.median / static_cast<double>(n) * 1e6, reads.empty() ? -1.0 : r.median,
                  writes.empty() ? -1.0 : w.median, fps.size(), s.fps.size());
    }
    const Samples& ref = results[shape][reference];
    for (const Client& c : clients) {
      if (c.name == reference) continue;
      const Samples& s = results[shape][c.name];
      std::vector<double> ratio, cpu_ratio;
      for (std::size_t p = 0; p < s.fps.size(); ++p) {
        if (!s.ok[p] || !ref.ok[p] || ref.fps[p] <= 0 || ref.cpu[p] <= 0) continue;
        ratio.push_back(s.fps[p] / ref.fps[p]);
        cpu_ratio.push_back(s.cpu[p] / ref.cpu[p]);
      }
      const Stats r = stats(ratio), cr = stats(cpu_ratio);
      std::printf("%-13s %s/%s frames/s ratio over %zu pairs: median %.2f  p20 %.2f  (min %.2f  max %.2f);"
                  "  CPU ratio median %.2f\n",
                  shape_name(shape), c.name.c_str(), reference.c_str(), ratio.size(), r.median, r.p20, r.min, r.max,
                  cr.median);
    }
    // The web view's cost: the same program with and without it, pair by pair.
    if (results[shape].count("satcon-decode") && results[shape].count("satcon-decode+http")) {
      const Samples& a = results[shape]["satcon-decode"];
      const Samples& b = results[shape]["satcon-decode+http"];
      std::vector<double> ratio;
      for (std::size_t p = 0; p < a.fps.size() && p < b.fps.size(); ++p) {
        if (a.ok[p] && b.ok[p] && a.fps[p] > 0) ratio.push_back(b.fps[p] / a.fps[p]);
      }
      const Stats r = stats(ratio);
      std::printf("%-13s satcon-decode+http/satcon-decode frames/s ratio over %zu pairs: median %.2f  p20 %.2f  "
                  "(min %.2f  max %.2f)\n",
                  shape_name(shape), ratio.size(), r.median, r.p20, r.min, r.max);
    }
  }
  std::fflush(stdout);

  if (opt.syscall_frames > 0) {
    const std::string strace = satcon::interop::find_program("strace");
    if (strace.empty()) {
      std::puts("\nstrace is not here: no count of system calls");
    } else {
      // Two lengths, so that the difference is the frames' own cost.
      const int longer_frames = opt.syscall_frames, shorter_frames = opt.syscall_frames / 10;
      std::printf("\nsystem calls a frame under strace -f -c (%d frames less %d):\n", longer_frames, shorter_frames);
      RunSetup traced = setup;
      traced.strace = strace;
      for (Shape shape : shapes) {
        const Stream longer = build_stream(shape, longer_frames), shorter = build_stream(shape, shorter_frames);
        for (const Client& c : clients) {
          const RunResult l = run_client(c, longer, traced), s = run_client(c, shorter, traced);
          if (!l.error.empty() || !s.error.empty() || l.syscalls.empty() || s.syscalls.empty()) {
            std::printf("%-13s %-21s FAIL: %s\n", shape_name(shape), c.name.c_str(),
                        !l.error.empty() ? l.error.c_str() : !s.error.empty() ? s.error.c_str() : "no strace summary");
            failed = true;
            continue;
          }
          print_syscalls(shape_name(shape), c.name, s, l, static_cast<std::size_t>(longer_frames - shorter_frames));
          std::fflush(stdout);
        }
      }
    }
  }

  const bool console_in = std::any_of(clients.begin(), clients.end(), [](const Client& c) { return c.name == "satcon"; });
  if (opt.burst && console_in) {
    const BurstResult b = run_burst();
    if (b.error.empty()) std::printf("\nconsole pty burst of 10,000 frames: %.0f frames/s\n", b.frames_per_s);
    else std::printf("\nconsole pty burst: FAIL: %s\n", b.error.c_str());
    failed |= !b.error.empty();
    std::fflush(stdout);
  }
  if (opt.replay && console_in) {
    const ReplayResult r = run_replay(build_stream(Shape::alternating, opt.frames), static_cast<std::size_t>(opt.replay_mb * 1e6));
    if (r.error.empty())
      std::printf("console replay (F) of a %.1f MB capture: %.3f s, %.1f MB/s, CPU %.3f s\n",
                  static_cast<double>(r.bytes) / 1e6, r.seconds, static_cast<double>(r.bytes) / 1e6 / r.seconds,
                  r.cpu_seconds);
    else std::printf("console replay: FAIL: %s\n", r.error.c_str());
    failed |= !r.error.empty();
  }
  if (failed) std::puts("\nFAILED: see the FAIL lines above");
  return failed ? 1 : 0;
}
