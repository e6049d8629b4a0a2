// The console on the simulated TNC's full traffic at 9600 baud, with idle release: CPU in % of
// a core over the window and the peak resident memory.
#include <benchmark/benchmark.h>

#include "console_bench.h"
#include "interop/peer.h"

namespace {

using namespace satcon;

constexpr double kWindowSeconds = 20.0;

void BM_Sim9600(benchmark::State& state) {
  for (auto _ : state) {
    // Locals are destroyed in reverse order: the console goes first, then the simulator whose pty
    // it reads, then the directory.
    e2e::TempDir dir;
    interop::Child sim({e2e::sim_binary(), "--pty", "--baud", "9600"}, dir.path(),
                       {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
    // The simulator prints the path of its pty, which the console is given as its device below.
    auto pty = sim.wait_for_line("");
    if (!pty || pty->empty()) {
      state.SkipWithError("the simulator gave no pty path");
      return;
    }
    const std::string cal_dir = std::string(e2e::source_dir()) + "/examples";
    auto run = e2e::start_satcon(dir.path(), {"--device", *pty, "--cal-dir", cal_dir, "D"});
    e2e::Process& console = *run;
    // Waiting for the menu line keeps start-up out of the CPU figure.
    if (!console.wait_for_text_at(25, 10, e2e::kMenuText)) {
      state.SkipWithError("the console did not draw its menu line");
      return;
    }
    auto before = bench::cpu_seconds(console.pid());
    auto t0 = std::chrono::steady_clock::now();
    // Output so far is subtracted later, so the first painting does not count towards the rate.
    const std::size_t output_before = console.output().size();
    bench::watch_for(console, kWindowSeconds);
    auto after = bench::cpu_seconds(console.pid());
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    // Read while the console still runs, as its /proc entry goes with it. The peak covers its
    // whole life, start-up included.
    auto hwm = bench::peak_rss_kib(console.pid());
    if (!before || !after || !hwm) {
      state.SkipWithError("the console ended during the window");
      return;
    }
    state.SetIterationTime(wall.count());
    // Half a second of CPU over 20 s gives 2.5 %; several busy threads together can pass 100 %.
    state.counters["cpu_pct_core"] = (*after - *before) / wall.count() * 100.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(*hwm) / 1024.0;
    state.counters["terminal_bytes_per_s"] =
        static_cast<double>(console.output().size() - output_before) / wall.count();
    // Without this check, a console that received nothing would report flattering figures.
    if (!console.screen().contains(">TLM-0 ")) state.SkipWithError("no telemetry frame showed in the window");
    console.send("Q");
    console.wait_exit();
  }
}
BENCHMARK(BM_Sim9600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
