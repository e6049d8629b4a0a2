// Drawing speed of a trend chart over long series, as the console redraws it on each new value.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "chart/chart.h"

namespace {

// `n` values ten seconds apart in passes of 15 minutes every 100 minutes, like a channel
// heard pass after pass.
std::vector<satcon::ChartPoint> passes(int64_t n) {
  std::vector<satcon::ChartPoint> p;
  p.reserve(static_cast<std::size_t>(n));
  constexpr int64_t kStep = 10'000, kPerPass = 90, kPassEvery = 100 * 60'000;
  for (int64_t i = 0; i < n; ++i) {
    // Division comes first, so i / kPerPass is the pass number and i % kPerPass the place in it.
    // Value 95 is pass 1, place 5: 6,000,000 + 50,000 ms after the start. The last value of a pass
    // lies 890 s after its first, which leaves a gap of over 85 minutes.
    const int64_t t = 1'797'850'560'000 + i / kPerPass * kPassEvery + i % kPerPass * kStep;
    p.push_back({t, 12.0 + std::sin(static_cast<double>(i) / 500.0)});
  }
  return p;
}

void BM_DrawChart(benchmark::State& state) {
  const std::vector<satcon::ChartPoint> points = passes(state.range(0));
  const satcon::ChartSeries series{"DOVE", 35, "Bat Volt", "V", points};
  const auto window = static_cast<satcon::ChartWindow>(state.range(1));
  satcon::TextScreen screen;
  // One screen is drawn over in each iteration, so building it stays out of the timing.
  for (auto _ : state) {
    satcon::draw_chart(screen, series, window);
    benchmark::DoNotOptimize(screen);
  }
  state.SetLabel(satcon::window_name(window));
  // Counts the whole series even where the window shows only part of it, so rates compare by
  // series length.
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
// Nine runs. 1,000 points span about 18 hours, 1,000,000 about 771 days, so a window's share of
// the series varies widely.
BENCHMARK(BM_DrawChart)
    ->ArgsProduct({{1'000, 100'000, 1'000'000},
                   {static_cast<int64_t>(satcon::ChartWindow::last_pass), static_cast<int64_t>(satcon::ChartWindow::week),
                    static_cast<int64_t>(satcon::ChartWindow::all)}})
    ->Unit(benchmark::kMicrosecond);

void BM_ChartText(benchmark::State& state) {
  const std::vector<satcon::ChartPoint> points = passes(state.range(0));
  const satcon::ChartSeries series{"DOVE", 35, "Bat Volt", "V", points};
  // The returned text is otherwise unused; DoNotOptimize keeps the work from being removed.
  for (auto _ : state) benchmark::DoNotOptimize(satcon::chart_text(series, satcon::ChartWindow::all));
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChartText)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
