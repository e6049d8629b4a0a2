// Decoding speed of a full telemetry frame: 80 channels into the screen model.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "telemetry/telemetry.h"

namespace {

void BM_DecodeFullTlmFrame(benchmark::State& state) {
  satcon::ChannelTable table;
  table.clear();
  for (int ch = 0; ch < satcon::kChannelCount; ++ch) {
    satcon::ChannelRecord& r = table.records[ch];
    std::snprintf(r.name, sizeof r.name, "Channel %02X", ch);
    std::snprintf(r.units, sizeof r.units, "mA");
    r.a = -10.0f + static_cast<float>(ch);
    r.b = 0.25f;
    r.c = 0.001f;
    r.loaded = 1;
  }
  satcon::FrameBuffer buffer;
  // Channels in order, so 23h comes before the array channels and the totals line is written.
  const int len = 20 + 2 * satcon::kChannelCount;
  for (int ch = 0; ch < satcon::kChannelCount; ++ch) {
    buffer.bytes[20 + 2 * ch] = static_cast<uint8_t>(ch);
    buffer.bytes[21 + 2 * ch] = static_cast<uint8_t>(ch * 3 + 7);
  }
  satcon::CurrentTotals totals;
  satcon::TextScreen screen;
  for (auto _ : state) {
    satcon::decode_tlm_frame(buffer, len, table, totals, screen);
    benchmark::DoNotOptimize(screen);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFullTlmFrame);

}  // namespace
