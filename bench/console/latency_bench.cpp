// Latency of one frame: from the closing FEND written to the TNC line to the frame's text on the
// console's terminal, as a real terminal emulator (libvterm) shows it. The rest of each frame is
// written first, so the clock covers the console's part: the reader thread, the wakeup, the
// frame read, the text and the repaint.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

#include "console_bench.h"
#include "interop/peer.h"

namespace {

using namespace satcon;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 1000;

// Sends kFrames frames through `write`, timing each; false with a reason on the first failure.
// `make` builds the KISS bytes of a frame showing `info`.
bool time_frames(benchmark::State& state, e2e::Process& console, const std::function<bool(std::string_view)>& write,
                 const std::function<std::string(const std::string&)>& make = bench::kiss_ui) {
  std::vector<double> ms;
  ms.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    char info[32];
    std::snprintf(info, sizeof info, "latency %05d", i);
    const std::string frame = make(info);
    if (!write(std::string_view(frame).substr(0, frame.size() - 1))) {
      state.SkipWithError("cannot write to the TNC line");
      return false;
    }
    auto t0 = Clock::now();
    if (!write("\xC0") || !console.wait_for_text(info)) {
      state.SkipWithError("a frame did not show");
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double total = 0;
  for (double v : ms) total += v;
  state.SetIterationTime(total / 1e3);
  state.counters["median_ms"] = bench::percentile(ms, 50);
  state.counters["p99_ms"] = bench::percentile(ms, 99);
  state.counters["max_ms"] = bench::percentile(ms, 100);
  state.counters["frames"] = static_cast<double>(ms.size());
  return true;
}

void BM_LatencyTncPty(benchmark::State& state) {
  for (auto _ : state) {
    e2e::ConsoleRun run;
    if (!run.start({"D"})) {
      state.SkipWithError("the console did not draw its menu line");
      return;
    }
    if (time_frames(state, run.console(), [&](std::string_view b) { return run.feed(b); })) {
      run.console().send("Q");
      run.console().wait_exit();
    }
  }
}
BENCHMARK(BM_LatencyTncPty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with DOVE telemetry frames (their pairs within the text), without and with the
// archive keeping each one: the archive's writer must not slow the screen.
void latency_telemetry(benchmark::State& state, bool archive) {
  for (auto _ : state) {
    e2e::ConsoleRun run;
    const auto dove = e2e::read_file(std::string(e2e::source_dir()) + "/examples/DOVE");
    if (!dove || !e2e::write_file(run.dir().file("DOVE"), *dove)) {
      state.SkipWithError("cannot write the calibration file");
      return;
    }
    std::vector<std::string> args = {"D"};
    if (archive) args = {"D", "--archive", run.dir().file("latency.sqlite")};
    if (!run.start(args)) {
      state.SkipWithError("the console did not draw its menu line");
      return;
    }
    const auto tlm = [](const std::string& info) { return e2e::kiss(e2e::ui_frame("DOVE", 1, "TLM", 0, info)); };
    if (time_frames(state, run.console(), [&](std::string_view b) { return run.feed(b); }, tlm)) {
      run.console().send("Q");
      run.console().wait_exit();
    }
  }
}
void BM_LatencyTelemetry(benchmark::State& state) { latency_telemetry(state, false); }
void BM_LatencyTelemetryArchive(benchmark::State& state) { latency_telemetry(state, true); }
BENCHMARK(BM_LatencyTelemetry)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyTelemetryArchive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LatencyKissTcp(benchmark::State& state) {
  for (auto _ : state) {
    e2e::TempDir dir;
    interop::KissServer server;
    auto console = e2e::start_satcon(dir.path(), {"--kiss-tcp", "127.0.0.1:" + std::to_string(server.port()), "D"});
    if (!server.accept_client() || !console->wait_for_text_at(25, 10, e2e::kMenuText) ||
        !console->wait_for_text_at(25, 69, "    ")) {
      state.SkipWithError("the console did not connect and draw its menu line");
      return;
    }
    if (time_frames(state, *console, [&](std::string_view b) { return server.send(b); })) {
      console->send("Q");
      console->wait_exit();
    }
  }
}
BENCHMARK(BM_LatencyKissTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
