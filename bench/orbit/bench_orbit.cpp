// The cost of prediction: one SGP4 state (near-Earth and deep-space), and a week of passes
// of the four satellites over a station, which the passes view and satcon-decode compute.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "orbit/orbit.h"

using namespace satcon::orbit;

namespace {

TleText read(const char* name) {
  std::ifstream in(std::string(SATCON_ORBIT_DATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return read_tles(text.str());
}

void BM_Sgp4NearEarth(benchmark::State& state) {
  const Orbit orbit(read("satellites.tle").sets.at(0));
  double t = 0;
  State s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orbit.propagate(t, s));
    t += 1.0;
  }
}
BENCHMARK(BM_Sgp4NearEarth);

void BM_Sgp4DeepSpaceResonant(benchmark::State& state) {
  // A 12-hour Molniya orbit, whose resonance terms are integrated from epoch on each call.
  for (const ElementSet& set : read("oracle.tle").sets) {
    if (set.catalog_number != 8195) continue;
    const Orbit orbit(set);
    State s;
    for (auto _ : state) benchmark::DoNotOptimize(orbit.propagate(1440.0, s));
    return;
  }
  state.SkipWithError("no set 08195 in oracle.tle");
}
BENCHMARK(BM_Sgp4DeepSpaceResonant);

void BM_WeekOfPassesFourSatellites(benchmark::State& state) {
  const TleText text = read("satellites.tle");
  const Station station{52.01, 4.35, 30};
  const double from = 1797811200;  // 2026-12-21
  std::size_t passes = 0;
  for (auto _ : state) {
    passes = 0;
    for (const ElementSet& set : text.sets)
      passes += find_passes(Orbit(set), station, from, from + 7 * 86400.0).size();
    benchmark::DoNotOptimize(passes);
  }
  state.counters["passes"] = static_cast<double>(passes);
}
BENCHMARK(BM_WeekOfPassesFourSatellites)->Unit(benchmark::kMillisecond);

}  // namespace
