// The archive under a flood: satcon-sim's frames (1,000,000 by default, --frames N) sent as fast
// as a loopback KISS TCP port takes them into `satcon --kiss-tcp ... --archive`. Once the raw
// capture holds every byte the console quits (Q), and its archive must hold every telemetry and
// status frame and value that satcon-decode's import of the same capture holds. Reports the
// console's peak resident memory (VmHWM) and its rate. Exits 1 on any loss.
#include <getopt.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "interop/peer.h"

namespace {

using namespace satcon;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Counts {
  int64_t frames = -1, values = -1;
};

Counts archive_counts(const std::string& path) {
  Counts c;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto one = [db](const char* sql) {
      sqlite3_stmt* q = nullptr;
      int64_t v = -1;
      if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        v = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
      return v;
    };
    c.frames = one("SELECT count(*) FROM frames");
    c.values = one("SELECT coalesce(sum(count), 0) FROM samples");
  }
  sqlite3_close(db);
  return c;
}

double peak_rss_mb(pid_t pid) {
  auto status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const std::size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool run_program(const std::vector<std::string>& argv, const std::string& dir, std::string& output) {
  interop::Child child(argv, dir, {"PATH=/usr/bin:/bin", "LANG=C", "HOME=" + dir});
  const auto status = child.wait_exit(10min);
  output = child.output();
  return status && *status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 1000000;
  static const option longs[] = {{"frames", required_argument, nullptr, 'f'}, {nullptr, 0, nullptr, 0}};
  for (int c; (c = ::getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    if (c != 'f' || (frames = std::atol(optarg)) < 1) {
      std::fputs("usage: bench_flood [--frames N]\n", stderr);
      return 2;
    }
  }
  const std::string bin = std::filesystem::path(e2e::satcon_binary()).parent_path().string();
  const std::string cal = std::string(e2e::source_dir()) + "/examples";
  e2e::TempDir dir;
  std::string out;
  if (!run_program({e2e::sim_binary(), "--out", dir.file("flood.kiss"), "--fast", "--frames", std::to_string(frames)},
                   dir.path(), out)) {
    std::printf("FAIL: satcon-sim: %s\n", out.c_str());
    return 1;
  }
  if (!run_program({bin + "/satcon-decode", "--quiet", "--format", "none", "--cal-dir", cal, "--archive",
                    dir.file("decode.sqlite"), dir.file("flood.kiss")},
                   dir.path(), out)) {
    std::printf("FAIL: satcon-decode: %s\n", out.c_str());
    return 1;
  }
  const auto bytes = e2e::read_file(dir.file("flood.kiss"));
  const Counts want = archive_counts(dir.file("decode.sqlite"));
  std::printf("%ld frames, %.1f MB; satcon-decode archived %lld frames and %lld values\n", frames,
              static_cast<double>(bytes->size()) / 1e6, static_cast<long long>(want.frames),
              static_cast<long long>(want.values));
  std::fflush(stdout);

  interop::KissServer server;
  e2e::SpawnOptions opts;
  opts.dir = dir.path();
  double rss = 0, seconds = 0;
  std::string stderr_text;
  {
    e2e::Process console({e2e::satcon_binary(), "--kiss-tcp", "127.0.0.1:" + std::to_string(server.port()),
                          "--cal-dir", cal, "--archive", "flood.sqlite", "D"},
                         opts);
    if (!console.started() || !server.accept_client() || !console.wait_for_text_at(25, 10, e2e::kMenuText) ||
        !e2e::start_capture(console, "flood.raw", "flood.txt")) {
      std::printf("FAIL: the console did not start\n%s\n", console.screen().dump().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    bool sent = false;
    std::thread sender([&] { sent = server.send(*bytes); });
    // The console's terminal is read all along, or its painting would hold it back; the raw
    // capture holds every byte once the console has taken them all.
    const auto want_size = static_cast<off_t>(bytes->size());
    const bool all = console.wait_until([&] { return file_size(dir.file("flood.raw")) >= want_size; }, 10min);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sender.join();
    rss = peak_rss_mb(console.pid());
    if (!all || !sent) {
      std::printf("FAIL: the console took %lld of %zu bytes\n", static_cast<long long>(file_size(dir.file("flood.raw"))),
                  bytes->size());
      return 1;
    }
    if (!console.send("Q") || console.wait_exit(10min) != 0) {
      std::printf("FAIL: the console did not quit cleanly\n");
      return 1;
    }
    // What the console wrote after leaving the terminal: the alternate screen's end on.
    const std::string& o = console.output();
    const std::size_t end = o.rfind("\x1b[?1049l");
    const std::size_t said = o.find("satcon:", end == std::string::npos ? 0 : end);
    stderr_text = said == std::string::npos ? "" : o.substr(said);
  }
  const Counts got = archive_counts(dir.file("flood.sqlite"));
  std::printf("console: %.2f s, %.0f frames/s, peak RSS %.0f MB; archived %lld frames and %lld values\n", seconds,
              static_cast<double>(frames) / seconds, rss, static_cast<long long>(got.frames),
              static_cast<long long>(got.values));
  if (!stderr_text.empty()) std::printf("console said: %s\n", stderr_text.c_str());
  if (got.frames != want.frames || got.values != want.values) {
    std::puts("FAIL: the console's archive lacks frames or values");
    return 1;
  }
  return 0;
}
