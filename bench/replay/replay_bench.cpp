// Replay of a 64 MiB raw capture (telemetry, uptime and other traffic, no status frames, so it
// never pauses) through CaptureReader::next_frame, format_frame and the decoders into the screen model.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/frames.h"
#include "console/console.h"
#include "console/forwarding.h"
#include "console/recorder.h"
#include "console/state.h"
#include "support/calibration.h"
#include "support/files.h"
#include "support/frames.h"

namespace {

using namespace satcon;
using support::Bytes;

// A frame between two stations of SSID 0, in KISS.
void append_kiss(std::string& out, const char* src, const char* dst, uint8_t control, const Bytes& info) {
  out += support::as_string(support::kiss(support::ax25(src, 0, dst, 0, control, info)));
}

struct Capture {
  support::TempDir dir;
  std::string path;
  std::size_t bytes = 0;
  long frames = 0;
  std::string calibration;

  // `tlm_tenths`: how many of every ten frames are 80-channel telemetry frames; the rest are
  // uptime beacons, I frames and RR frames in the ratio 2:1:1.
  explicit Capture(int tlm_tenths) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      calibration += support::cal_line(ch, "Chan " + std::to_string(ch), -1.0, 0.02, 0.0001, "V");
    }
    std::string data;
    constexpr std::size_t kSize = 64u << 20;
    data.reserve(kSize + 512);
    uint32_t seed = 12345;
    auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
    const char* sats[] = {"PACSAT", "DOVE", "WEBER", "LUSAT"};
    for (long n = 0; data.size() < kSize; ++n) {
      Bytes info;
      const int slot = static_cast<int>(n % 10);
      const int kind = slot < tlm_tenths ? 0 : 1 + (slot - tlm_tenths) % 4;
      switch (kind) {
        case 0: {  // telemetry: all 80 channels
          info = {'T', 'L', 'M', ' '};
          for (int ch = 0; ch < kChannelCount; ++ch) {
            info.push_back(static_cast<uint8_t>(ch));
            info.push_back(rnd());
          }
          append_kiss(data, sats[(n / 1000) % 4], "TLM", 0x03, info);
          break;
        }
        case 1: case 2: {
          const std::string t = "uptime is " + std::to_string(n) + " seconds, all systems nominal\r";
          append_kiss(data, sats[(n / 1000) % 4], "BEACON", 0x03, support::text_bytes(t));
          break;
        }
        case 3: {
          const std::string t = "hello from the ground, frame " + std::to_string(n) + "\r";
          append_kiss(data, "N1XYZ", "W1AW", 0x54, support::text_bytes(t));
          break;
        }
        default: append_kiss(data, "K2ABC", "N0CALL", 0x41, {}); break;
      }
      ++frames;
    }
    bytes = data.size();
    path = dir.file("capture.kiss");
    if (!dir.write("capture.kiss", data)) std::abort();
  }
};

class NoKeys final : public Keyboard, public Events {
 public:
  bool key_waiting() override { return false; }
  int read_key() override { return -1; }
  void wait(int64_t) override {}
  void poll() override {}
  int exit_signal() override { return 0; }
};
class NoPort final : public PortReader {
 public:
  bool has_data() override { return false; }
  std::size_t take(uint8_t*, std::size_t) override { return 0; }
};
class NoDisplay final : public Display {
 public:
  void present() override {}
  void suspend() override {}
  void resume() override {}
  void run_shell() override {}
};
// One table for every satellite, parsed once, as a cache serves an unchanged file.
class OneCalibration final : public CalibrationSource {
 public:
  explicit OneCalibration(const std::string& text) : table_(std::make_unique<ChannelTable>()) {
    parse_calibration(text, *table_);
  }
  ChannelTable* load_calibration(int) override { return table_.get(); }
  const std::string& failure() const override { return failure_; }

 private:
  std::unique_ptr<ChannelTable> table_;
  std::string failure_;
};

// Arg: telemetry frames in every ten.
void BM_ReplayCapture(benchmark::State& bs) {
  static std::map<int, Capture> captures;
  const int tenths = static_cast<int>(bs.range(0));
  const Capture& capture = captures.try_emplace(tenths, tenths).first->second;
  static ConsoleState state;
  TextScreen screen;
  NoKeys keys;
  NoPort port;
  FixedClock clock(1000000000);
  OneCalibration calibration(capture.calibration);
  NoDisplay display;
  LineFrames rx(port, clock);
  Recorder recorder(nullptr);
  Forwarding forwarding(nullptr);
  Console c{state, screen, keys, port, rx, clock, calibration, display, keys, recorder, forwarding};
  ConsoleFrames replayed(c);
  screen.window(1, 1, 25, 80);
  long frames = 0;
  for (auto _ : bs) {
    CaptureReader reader;
    const int fd = ::open(capture.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !reader.open_fd(fd)) {
      bs.SkipWithError("cannot open the capture");
      return;
    }
    long n = 0;
    for (;;) {
      const ReplayEvent e = replayed.replay_frame(reader);
      if (e == ReplayEvent::end_of_file) break;
      ++n;
    }
    if (n != capture.frames) {
      bs.SkipWithError("frames lost in the replay");
      return;
    }
    frames += n;
    benchmark::DoNotOptimize(screen.cell(2, 1));
  }
  bs.SetBytesProcessed(static_cast<int64_t>(bs.iterations() * capture.bytes));
  bs.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayCapture)->Arg(0)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
