// The KISS TCP race: the same stream to Dire Wolf's kissutil and to the console (and to
// satcon-decode where it is built), in interleaved runs, both stream shapes; then the console's
// pty burst and its replay of a large capture. Exits 1 if any client lost a frame.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "race_run.h"
#include "race_stream.h"

namespace {

using namespace satcon::race;

struct Options {
  int frames = 200000;
  int pairs = 3;
  std::vector<std::string> clients;  // empty: every client of the table that is here
  bool burst = true, replay = true;
  double replay_mb = 50;
};

const char kUsage[] =
    "usage: bench_race [--frames N] [--pairs P] [--clients kissutil,satcon,...] [--replay-mb M]\n"
    "                  [--no-burst] [--no-replay]\n";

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

bool parse_options(int argc, char** argv, Options& o) {
  enum { kFrames = 1, kPairs, kClients, kReplayMb, kNoBurst, kNoReplay };
  static const option longs[] = {{"frames", required_argument, nullptr, kFrames},
                                 {"pairs", required_argument, nullptr, kPairs},
                                 {"clients", required_argument, nullptr, kClients},
                                 {"replay-mb", required_argument, nullptr, kReplayMb},
                                 {"no-burst", no_argument, nullptr, kNoBurst},
                                 {"no-replay", no_argument, nullptr, kNoReplay},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = ::getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (c) {
      case kFrames: o.frames = std::atoi(optarg); break;
      case kPairs: o.pairs = std::atoi(optarg); break;
      case kClients: o.clients = split(optarg); break;
      case kReplayMb: o.replay_mb = std::atof(optarg); break;
      case kNoBurst: o.burst = false; break;
      case kNoReplay: o.replay = false; break;
      default: return false;
    }
  }
  return optind == argc && o.frames >= 2 && o.pairs >= 1 && o.replay_mb > 0;
}

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

// The samples of one client in one shape, a run per pair.
struct Samples {
  std::vector<double> fps, cpu;
  std::vector<bool> ok;
};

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
    if (c.binary.empty()) {
      std::printf("%s: not here, left out\n", c.name.c_str());
      if (!opt.clients.empty()) return 2;
      continue;
    }
    clients.push_back(std::move(c));
  }
  if (clients.empty()) {
    std::fputs("no client to race\n", stderr);
    return 2;
  }
  const std::string reference = clients.front().name;
  const auto n = static_cast<std::size_t>(opt.frames);
  bool failed = false;

  const Shape shapes[] = {Shape::alternating, Shape::one_satellite};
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
      for (const Client& c : clients) {
        const RunResult r = run_client(c, stream);
        Samples& s = results[shape][c.name];
        s.fps.push_back(r.frames_per_s(n));
        s.cpu.push_back(r.cpu_seconds);
        s.ok.push_back(r.error.empty());
        char rss[32] = "";
        if (r.peak_rss_mb > 0) std::snprintf(rss, sizeof rss, "  peak RSS %.0f MB", r.peak_rss_mb);
        std::printf("%-13s pair %d %-14s %9.0f frames/s  %6.3f s  CPU %6.3f s  frames %d/%zu%s%s%s%s\n",
                    shape_name(shape), pair, c.name.c_str(), r.frames_per_s(n), r.seconds, r.cpu_seconds, r.frames,
                    n, rss, r.raw_complete ? (*r.raw_complete ? "  raw capture complete" : "  raw capture INCOMPLETE") : "",
                    r.error.empty() ? "" : "  FAIL: ", r.error.c_str());
        std::fflush(stdout);
        if (!r.error.empty()) failed = true;
      }
    }
  }

  std::printf("\n%-14s %-14s %30s %18s %14s\n", "shape", "client", "frames/s min / median / max", "CPU s median",
              "CPU us/frame");
  for (Shape shape : shapes) {
    for (const Client& c : clients) {
      // A failed run has no rate to speak of; its line above says why.
      const Samples& s = results[shape][c.name];
      std::vector<double> fps, cpu_s;
      for (std::size_t p = 0; p < s.fps.size(); ++p) {
        if (!s.ok[p]) continue;
        fps.push_back(s.fps[p]);
        cpu_s.push_back(s.cpu[p]);
      }
      const Stats f = stats(fps), cpu = stats(cpu_s);
      std::printf("%-14s %-14s %9.0f / %9.0f / %9.0f %18.3f %14.2f   (%zu of %zu runs)\n", shape_name(shape),
                  c.name.c_str(), f.min, f.median, f.max, cpu.median, cpu.median / static_cast<double>(n) * 1e6,
                  fps.size(), s.fps.size());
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
      std::printf("%-14s %s/%s frames/s ratio over %zu pairs: min %.2f  median %.2f  max %.2f;"
                  "  CPU ratio median %.2f\n",
                  shape_name(shape), c.name.c_str(), reference.c_str(), ratio.size(), r.min, r.median, r.max, cr.median);
    }
  }
  std::fflush(stdout);

  const bool console_in = std::any_of(clients.begin(), clients.end(), [](const Client& c) { return c.name == "satcon"; });
  if (opt.burst && console_in) {
    const BurstResult b = run_burst();
    if (b.error.empty()) std::printf("\nconsole pty burst of 10,000 frames: %.0f frames/s\n", b.frames_per_s);
    else std::printf("\nconsole pty burst: FAIL: %s\n", b.error.c_str());
    failed |= !b.error.empty();
    std::fflush(stdout);
  }
  if (opt.replay && console_in) {
    const ReplayResult r = run_replay(streams.at(Shape::alternating), static_cast<std::size_t>(opt.replay_mb * 1e6));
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
