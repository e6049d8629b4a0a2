// The PACSAT collector's pace: frames a second on a stream of broadcast pieces, as the
// simulator's stores send them (three satellites, file pieces and directory entries), placed
// into a download folder on disk; and the byte-level reading of one frame alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "pacsat/collector.h"
#include "pacsat_store.h"
#include "support/files.h"

namespace {

using namespace satcon;

// The AX.25 bytes of `n` broadcast frames, round-robin over the stores of PACSAT, WEBER, LUSAT.
std::vector<std::vector<uint8_t>> stream(std::size_t n) {
  std::vector<sim::Broadcaster> stores;
  for (int sat : {0, 2, 3}) stores.emplace_back(sat, sim::demo_store(sat));
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(n);
  for (std::size_t i = 0; i < n; ++i) frames.push_back(sim::build_frame(stores[i % stores.size()].next()));
  return frames;
}

// Each round a fresh folder: every file is collected from nothing, completed, checked and
// written, so the figure holds the whole work and not only duplicates of complete files.
void BM_CollectorFramesPerSecond(benchmark::State& state) {
  const auto frames = stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    support::TempDir dir;
    PacsatCollector c(dir.file("dl"), {});
    std::string error;
    if (!c.open(error)) state.SkipWithError(error.c_str());
    state.ResumeTiming();
    for (const auto& f : frames) c.offer_frame(f.data(), static_cast<int>(f.size()), 0);
    c.flush();
    benchmark::DoNotOptimize(c.counts().completed);
    state.PauseTiming();
    if (c.counts().completed != 12) state.SkipWithError("not every file completed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectorFramesPerSecond)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseFileBroadcast(benchmark::State& state) {
  const auto frames = stream(64);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ % frames.size()];
    FileBroadcast fb;
    // The information field starts after two addresses, control and PID.
    benchmark::DoNotOptimize(parse_file_broadcast(f.data() + 16, static_cast<int>(f.size()) - 16, fb));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseFileBroadcast);

}  // namespace
