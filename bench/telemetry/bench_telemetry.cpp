// Telemetry speed: a full 80-channel frame into the screen model and into values, making a
// table from a calibration file, and a satellite change that finds its file unchanged.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/calibration.h"
#include "telemetry/telemetry.h"

namespace {

using namespace satcon;

// 80 lines with names, units and quadratic coefficients.
std::string calibration_file() {
  std::string file;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    file += support::cal_line(ch, "Channel " + std::to_string(ch), -10.0 + ch, 0.25, 0.001, "mA");
  }
  return file;
}

// Channels in order, so 23h comes before the array channels and the totals line is written.
struct FullFrame {
  FrameBuffer buffer;
  int len = 20 + 2 * kChannelCount;
  FullFrame() {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      buffer.bytes[20 + 2 * ch] = static_cast<uint8_t>(ch);
      buffer.bytes[21 + 2 * ch] = static_cast<uint8_t>(ch * 3 + 7);
    }
  }
};

void BM_DecodeFullTlmFrame(benchmark::State& state) {
  auto table = std::make_unique<ChannelTable>();
  parse_calibration(calibration_file(), *table);
  const FullFrame frame;
  CurrentTotals totals;
  TextScreen screen;
  for (auto _ : state) {
    decode_tlm_frame(frame.buffer, frame.len, *table, totals, screen);
    benchmark::DoNotOptimize(screen);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFullTlmFrame);

void BM_TlmFrameValues(benchmark::State& state) {
  auto table = std::make_unique<ChannelTable>();
  parse_calibration(calibration_file(), *table);
  const FullFrame frame;
  TlmValue values[kMaxTlmPairs];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlm_frame_values(frame.buffer, frame.len, *table, values, kMaxTlmPairs));
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlmFrameValues);

// What reading a changed file costs beyond the read: 80 records, 256 cells each.
void BM_ParseCalibration(benchmark::State& state) {
  const std::string file = calibration_file();
  auto table = std::make_unique<ChannelTable>();
  for (auto _ : state) {
    parse_calibration(file, *table);
    benchmark::DoNotOptimize(table->cells[kChannelCount - 1].cell_len[255]);
  }
}
BENCHMARK(BM_ParseCalibration)->Unit(benchmark::kMicrosecond);

// Two satellites taking turns, both files unchanged: what a satellite change costs.
void BM_SatelliteChangeUnchangedFiles(benchmark::State& state) {
  char tmpl[] = "/tmp/satcon-bench-cal-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  for (const char* name : {"DOVE", "WEBER"}) std::ofstream(dir + "/" + name, std::ios::binary) << calibration_file();
  CalibrationDir source(dir);
  int index = kDove;
  for (auto _ : state) {
    ChannelTable* table = source.load_calibration(index);
    if (table == nullptr) {
      state.SkipWithError(source.failure().c_str());
      break;
    }
    benchmark::DoNotOptimize(table);
    index = index == kDove ? kWeber : kDove;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SatelliteChangeUnchangedFiles);

}  // namespace
