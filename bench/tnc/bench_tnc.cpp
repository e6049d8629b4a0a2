// The KISS file reader alone and with the frame formatter over a 64 MiB synthetic capture in
// memory and through a file in the page cache, memcpy of the same bytes for scale, and the
// latency of the port path from a write on a pty master to the frame from kiss_read_port_frame.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "event/event_loop.h"
#include "kiss/kiss.h"
#include "support/files.h"
#include "support/frames.h"
#include "tnc/port.h"

namespace {

namespace support = satcon::support;
using support::Bytes;

// One KISS-framed UI frame: telemetry-like text, or binary with a few bytes to escape.
Bytes make_frame(uint32_t& seed) {
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const char* dst = next() % 2 ? "TLM" : "STATUS";
  const std::size_t info = 20 + next() % 230;
  const bool binary = next() % 4 == 0;
  Bytes bytes;
  for (std::size_t i = 0; i < info; ++i) {
    bytes.push_back(binary ? static_cast<uint8_t>(next()) : static_cast<uint8_t>("0123456789ABCDEF \r"[next() % 18]));
  }
  return support::kiss(support::ax25("DOVE", 1, dst, 0, support::kUi, bytes));
}

const Bytes& capture() {
  static const Bytes bytes = [] {
    Bytes out;
    out.reserve((64u << 20) + 1024);
    uint32_t seed = 1;
    while (out.size() < (64u << 20)) {
      const Bytes f = make_frame(seed);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }();
  return bytes;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& in = capture();
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_KissFileReader(benchmark::State& state) {
  const Bytes& in = capture();
  satcon::FrameBuffer buffer;
  int64_t frames = 0;
  for (auto _ : state) {
    satcon::CaptureReader reader(in.data(), in.size());
    while (reader.next_frame(buffer) >= 0) ++frames;
    benchmark::DoNotOptimize(buffer.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KissFileReader)->Unit(benchmark::kMillisecond);

void BM_KissFileReaderFormatFrame(benchmark::State& state) {
  const Bytes& in = capture();
  satcon::FrameBuffer buffer;
  satcon::FrameText text;
  int info_ptr = -1;
  int64_t frames = 0;
  for (auto _ : state) {
    satcon::CaptureReader reader(in.data(), in.size());
    for (int len; (len = reader.next_frame(buffer)) >= 0; ++frames) {
      satcon::format_frame(buffer, len, text, info_ptr, 0);
      benchmark::DoNotOptimize(text.text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KissFileReaderFormatFrame)->Unit(benchmark::kMillisecond);

// The same bytes as a file in the page cache, read through the reader's own buffer.
void BM_KissFileReaderFromFile(benchmark::State& state) {
  const Bytes& in = capture();
  const satcon::support::TempDir dir;
  const std::string path = dir.file("capture.kiss");
  if (!dir.write("capture.kiss", satcon::support::as_string(in))) {
    state.SkipWithError("cannot write the capture file");
    return;
  }
  satcon::FrameBuffer buffer;
  satcon::CaptureReader reader;
  int64_t frames = 0;
  for (auto _ : state) {
    const int in_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || !reader.open_fd(in_fd)) {
      state.SkipWithError("cannot open the capture file");
      break;
    }
    while (reader.next_frame(buffer) >= 0) ++frames;
    reader.close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KissFileReaderFromFile)->Unit(benchmark::kMillisecond);

// Write one frame to the pty master, time until the line path gives it back: the event loop's
// wait on the port's wakeup, then the frames of what the ring holds, as the console takes them.
void BM_PortFrameLatency(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  satcon::PortSpec spec;
  spec.kind = satcon::PortSpec::Kind::serial;
  spec.device = name;
  char settings[] = "COM1:9600,N,8,1";
  satcon::check_com_settings(settings, spec.line);
  satcon::Started<satcon::Port> port = satcon::Port::open(spec);
  close(slave);
  if (!port) {
    state.SkipWithError(port.reason().c_str());
    close(master);
    return;
  }
  uint32_t seed = 7;
  const Bytes frame = make_frame(seed);
  satcon::SystemClock clock;
  satcon::EventLoop loop(clock, {SIGTERM});
  loop.add_fd(port->wakeup_fd(), [] {});
  satcon::LineFrames rx(*port, clock);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (write(master, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("write failed");
      break;
    }
    int len = -1;
    for (int tries = 0; len < 0 && tries < 1000; ++tries) {
      len = rx.next();
      if (len < 0) loop.wait(clock.steady_ms() + 5000);
    }
    if (len < 0) {
      state.SkipWithError("frame lost");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e6);
  }
  port->close(satcon::kPortCloseTimeout);
  close(master);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_PortFrameLatency)->UseManualTime()->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
