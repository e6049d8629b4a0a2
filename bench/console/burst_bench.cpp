// A burst: 10,000 frames written back to back to the TNC pty as fast as it takes them, with the
// capture on. Frames per second through the monitor, and whether the text capture holds every
// frame in order (a lost or reordered frame is an error, not a figure).
#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "console_bench.h"

namespace {

using namespace satcon;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 10000;

std::string burst_info(int i) {
  char info[32];
  std::snprintf(info, sizeof info, "burst %05d", i);
  return info;
}

// How many frames of the burst the text capture holds, counting in order from the first.
int frames_in_order(const std::string& text) {
  int n = 0;
  std::size_t at = 0;
  while (n < kFrames && (at = text.find(burst_info(n), at)) != std::string::npos) ++n;
  return n;
}

void BM_BurstTncPty(benchmark::State& state) {
  for (auto _ : state) {
    e2e::ConsoleRun run;
    if (!run.start({"D"}) || !e2e::start_capture(run.console(), "burst.raw", "burst.txt")) {
      state.SkipWithError("the console did not start its capture");
      return;
    }
    std::string stream;
    for (int i = 0; i < kFrames; ++i) stream += bench::kiss_ui(burst_info(i));

    const std::string last = burst_info(kFrames - 1);
    std::atomic<bool> finished{false};
    bool written = false;
    const int done_fd = ::eventfd(0, EFD_CLOEXEC);
    auto t0 = Clock::now();
    std::thread writer([&] {
      written = run.tnc().write(stream, std::chrono::minutes(5));
      finished = true;
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(done_fd, &one, sizeof one);
    });
    // The console's terminal is read all along, or its painting would hold it back.
    bool shown = run.console().wait_until(
        [&] { return finished.load() && run.screen().contains(last); }, std::chrono::minutes(5), done_fd);
    std::chrono::duration<double> elapsed = Clock::now() - t0;
    writer.join();
    ::close(done_fd);
    // A lost last frame shows as a timeout here, after everything was written.
    if (!shown && written) shown = run.console().wait_for_text(last);

    run.console().send("D");  // capture off: both files flushed and closed
    run.console().wait_for_text_at(25, 75, "    ");
    auto text = e2e::read_file(run.dir().file("burst.txt"));
    const int in_order = text ? frames_in_order(*text) : 0;
    state.counters["frames_in_capture_in_order"] = in_order;
    state.counters["stream_bytes"] = static_cast<double>(stream.size());
    if (!written || !shown) {
      state.SkipWithError("the burst did not get through to the screen");
      return;
    }
    state.SetIterationTime(elapsed.count());
    state.counters["frames_per_s"] = kFrames / elapsed.count();
    if (in_order != kFrames) state.SkipWithError("the text capture lost frames of the burst");
    run.console().send("Q");
    run.console().wait_exit();
  }
}
BENCHMARK(BM_BurstTncPty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
