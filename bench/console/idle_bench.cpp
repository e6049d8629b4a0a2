// An idle console with idle release (D): what it costs to wait for frames on a quiet TNC pty,
// and to keep retrying a KISS TCP port that does not answer.
#include <benchmark/benchmark.h>

#include "console_bench.h"
#include "interop/peer.h"

namespace {

using namespace satcon;

constexpr double kWindowSeconds = 10.0;

// Measures the console's CPU over the idle window; the menu line must be up first.
void measure_idle(benchmark::State& state, e2e::Process& console) {
  if (!console.wait_for_text_at(25, 10, e2e::kMenuText)) {
    state.SkipWithError("the console did not draw its menu line");
    return;
  }
  auto before = bench::cpu_seconds(console.pid());
  auto t0 = std::chrono::steady_clock::now();
  bench::watch_for(console, kWindowSeconds);
  auto after = bench::cpu_seconds(console.pid());
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  if (!before || !after) {
    state.SkipWithError("the console ended during the window");
    return;
  }
  state.SetIterationTime(wall.count());
  state.counters["cpu_ms"] = (*after - *before) * 1e3;
  state.counters["cpu_pct_core"] = (*after - *before) / wall.count() * 100.0;
  console.send("Q");
  console.wait_exit();
}

void BM_IdleTncPty(benchmark::State& state) {
  for (auto _ : state) {
    e2e::ConsoleRun run;
    if (!run.start({"D"}, false)) {
      state.SkipWithError("cannot start the console");
      return;
    }
    measure_idle(state, run.console());
  }
}
BENCHMARK(BM_IdleTncPty)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Nothing listens on the port: the console retries with a growing backoff all along.
void BM_IdleKissTcpDown(benchmark::State& state) {
  for (auto _ : state) {
    e2e::TempDir dir;
    const int port = interop::free_tcp_port();
    auto console = e2e::start_satcon(dir.path(), {"--kiss-tcp", "127.0.0.1:" + std::to_string(port), "D"});
    measure_idle(state, *console);
  }
}
BENCHMARK(BM_IdleKissTcpDown)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
